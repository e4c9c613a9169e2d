#include "app/flags.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <variant>

#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

// One flag: its name, its help, and its field in Flags with the default it
// starts from. The field's type is the flag's type, so a value can reach no
// field but its own flag's.
template <typename T>
struct Field {
  T Flags::*member;
  T byDefault;
};
struct FlagDef {
  const char* name;
  const char* help;
  std::variant<Field<bool>, Field<int64_t>, Field<std::string>> field;
};

// Every flag, once. The api default is the caller's (the build's service URL).
std::vector<FlagDef> FlagTable(const std::string& defaultApi) {
  std::vector<FlagDef> flags = {
      {"api", "backend API base URL", Field<std::string>{&Flags::api, defaultApi}},
      {"connect", "connect automatically if logged in", Field<bool>{&Flags::connect, false}},
      {"headless", "do not open browser window", Field<bool>{&Flags::headless, false}},
      {"no-browser", "do not open browser window", Field<bool>{&Flags::noBrowser, false}},
      {"port", "local web UI port", Field<int64_t>{&Flags::port, settings::kDefaultPort}},
      {"unblock", "remove the block that keeps traffic inside the VPN, and exit (root)",
       Field<bool>{&Flags::unblock, false}},
      {"version", "print version and exit", Field<bool>{&Flags::version, false}},
  };
  // Left out of the usage text too: the launchers' question, who owns the
  // listener on a port (app/opener.h).
  flags.push_back({"check-port", nullptr, Field<int64_t>{&Flags::checkPort, 0}});
  // A test build's switches, left out of the usage text: everything as usual,
  // but the block's rules stay in memory and never reach the system, and the
  // exit address probe and the network check may leave by any route (a
  // scripted core makes no tunnel to tie them to).
  if (settings::kTestSwitches) {
    flags.push_back({"test-dry-firewall", nullptr, Field<bool>{&Flags::testDryFirewall, false}});
    flags.push_back(
        {"test-probes-any-route", nullptr, Field<bool>{&Flags::testProbesAnyRoute, false}});
    // Where the exit address probe (BASE) and the network check
    // (BASE + "generate_204") ask, in place of the build's addresses: each
    // test's own stand-in.
    flags.push_back(
        {"test-probe-base", nullptr, Field<std::string>{&Flags::testProbeBase, std::string()}});
  }
  return flags;
}

const FlagDef* Find(const std::vector<FlagDef>& table, const std::string& name) {
  for (const FlagDef& f : table) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Go's quoting of a string (%q) for the error line and the default.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeUtf8(s, i, &len);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out + "\"";
}

bool UnderscoreOK(const std::string& s) {
  // As Go's strconv: underscores only between digits, or between a base prefix
  // and a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char c = static_cast<char>(s[i + 1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

bool ParseGoBool(const std::string& t, bool* out) {
  static const std::map<std::string, bool> kValues = {
      {"1", true},     {"t", true},      {"T", true},     {"TRUE", true},  {"true", true},
      {"True", true},  {"0", false},     {"f", false},    {"F", false},    {"FALSE", false},
      {"false", false}, {"False", false}};
  auto it = kValues.find(t);
  if (it == kValues.end()) return false;
  *out = it->second;
  return true;
}

bool ParseGoInt(const std::string& text, int64_t* out, std::string* error) {
  *error = "parse error";
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    if (i + 1 < text.size()) {
      char c = static_cast<char>(text[i + 1] | 0x20);
      if (c == 'x') { base = 16; i += 2; }
      else if (c == 'o') { base = 8; i += 2; }
      else if (c == 'b') { base = 2; i += 2; }
      else { base = 8; i += 1; }
    }
  }
  if (i >= text.size()) return false;  // "-", "0x" and the like: no digits
  // As Go's strconv.ParseInt: the digits are gathered as an unsigned 64-bit
  // number, and an overflow there ends the scan at once ("value out of range"),
  // before any later junk is seen; the signed range is checked at the end.
  bool underscores = false;
  uint64_t value = 0;
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (value >= cutoff) {
      *error = "value out of range";
      return false;
    }
    const uint64_t next = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (next < value * static_cast<uint64_t>(base)) {
      *error = "value out of range";
      return false;
    }
    value = next;
  }
  if (underscores && !UnderscoreOK(text)) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) {
    *error = "value out of range";
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

std::string UsageText(const std::string& program, const std::string& defaultApi) {
  std::vector<FlagDef> table = FlagTable(defaultApi);
  std::sort(table.begin(), table.end(), [](const FlagDef& a, const FlagDef& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : table) {
    if (f.help == nullptr) continue;
    out += "  -";
    out += f.name;
    // The type word, and the default unless it is the type's zero value.
    std::string type, shown;
    if (const auto* d = std::get_if<Field<int64_t>>(&f.field)) {
      type = " int";
      if (d->byDefault != 0) shown = std::to_string(d->byDefault);
    } else if (const auto* d = std::get_if<Field<std::string>>(&f.field)) {
      type = " string";
      if (!d->byDefault.empty()) shown = Quote(d->byDefault);
    } else if (std::get<Field<bool>>(f.field).byDefault) {
      shown = "true";
    }
    out += type;
    out += "\n    \t";
    out += f.help;
    if (!shown.empty()) out += " (default " + shown + ")";
    out += "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, const std::string& defaultApi) {
  const std::vector<FlagDef> table = FlagTable(defaultApi);
  FlagParse p;
  for (const FlagDef& f : table) {
    std::visit([&](const auto& d) { p.flags.*d.member = d.byDefault; }, f.field);
  }
  const std::string program = args.empty() ? "quenvar" : args[0];
  auto fail = [&](const std::string& line) {
    p.outcome = FlagParse::Outcome::kError;
    p.message = line + "\n" + UsageText(program, defaultApi);
    return p;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* f = Find(table, name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        p.outcome = FlagParse::Outcome::kHelp;
        p.message = UsageText(program, defaultApi);
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const auto invalid = [&](const std::string& why) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
    };
    if (const auto* d = std::get_if<Field<bool>>(&f->field)) {
      // A bool takes no separate value: only "-name=value" gives one.
      bool b = true;
      if (has_value && !ParseGoBool(value, &b)) return invalid("parse error");
      p.flags.*d->member = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (const auto* d = std::get_if<Field<int64_t>>(&f->field)) {
      std::string err;
      if (!ParseGoInt(value, &(p.flags.*d->member), &err)) return invalid(err);
    } else {
      p.flags.*std::get<Field<std::string>>(f->field).member = value;
    }
  }
  return p;
}

}  // namespace quenvar
