// The command line: NUL-separated arguments. Parsing never fails to decide,
// and an accepted port re-parses from its decimal form.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  std::vector<std::string> args = {"quenvar"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  FlagParse p = ParseFlags(args, "https://api.example");
  if (p.outcome == FlagParse::Outcome::kRun) {
    if (!p.message.empty()) std::abort();
    int64_t again = 0;
    std::string err;
    if (!ParseGoInt(std::to_string(p.flags.port), &again, &err) || again != p.flags.port) {
      std::abort();
    }
  } else if (p.message.find("Usage of quenvar:\n") == std::string::npos) {
    std::abort();
  }
  return 0;
}
