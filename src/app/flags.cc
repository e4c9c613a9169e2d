#include "app/flags.h"

#include <map>

#include "util/text.h"

namespace quenvar {
namespace {

enum class Kind { kBool, kInt, kString };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
};

// Alphabetical, as the usage text lists them.
const FlagDef kFlags[] = {
    {"api", Kind::kString, "backend API base URL"},
    {"connect", Kind::kBool, "connect automatically if logged in"},
    {"headless", Kind::kBool, "do not open browser window"},
    {"no-browser", Kind::kBool, "do not open browser window"},
    {"port", Kind::kInt, "local web UI port"},
    {"version", Kind::kBool, "print version and exit"},
};

const FlagDef* Find(const std::string& name) {
  for (const FlagDef& f : kFlags) {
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
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += f.help;
    if (f.kind == Kind::kString && !defaultApi.empty()) out += " (default " + Quote(defaultApi) + ")";
    if (f.kind == Kind::kInt) out += " (default 18923)";
    out += "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, const std::string& defaultApi) {
  FlagParse p;
  p.flags.api = defaultApi;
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
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        p.outcome = FlagParse::Outcome::kHelp;
        p.message = UsageText(program, defaultApi);
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      bool b = true;
      if (has_value && !ParseGoBool(value, &b)) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
      }
      if (name == "version") p.flags.version = b;
      if (name == "connect") p.flags.connect = b;
      if (name == "headless") p.flags.headless = b;
      if (name == "no-browser") p.flags.noBrowser = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (f->kind == Kind::kInt) {
      std::string err;
      if (!ParseGoInt(value, &p.flags.port, &err)) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      }
    } else {
      p.flags.api = value;
    }
  }
  return p;
}

}  // namespace quenvar
