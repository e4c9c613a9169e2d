// state.json is read leniently: any bytes give a state, and what is written
// back reads as the same state.
#include <cstdlib>

#include "client/desktop_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  AppState s;
  ReadAppStateInto(std::string_view(reinterpret_cast<const char*>(data), size), &s);
  std::string text = WriteAppState(s);
  AppState back;
  back.AIOn = !s.AIOn;  // every key is written, so nothing of the defaults may survive
  ReadAppStateInto(text, &back);
  if (!(back == s)) std::abort();
  return 0;
}
