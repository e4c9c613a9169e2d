#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "util/text.h"

namespace quenvar::json {
namespace {

// Bytes that are written as they are inside a string: printable ASCII other
// than " \\ < > &. Everything else needs a look of its own. 1 or 0 rather than
// bool, so that eight of them are joined with & (no branch per byte).
constexpr auto kPlain = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 0;
  return t;
}();

void WriteEscape(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    default: {
      // <, >, & and the other control characters.
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(u, sizeof u);
    }
  }
}

// Copies runs of bytes that need no escape in one go.
void WriteString(std::string_view s, std::string* out) {
  out->push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  for (;;) {
    // Eight plain bytes at a time, then one at a time up to the next other one.
    while (i + 8 <= n && (kPlain[p[i]] & kPlain[p[i + 1]] & kPlain[p[i + 2]] & kPlain[p[i + 3]] &
                          kPlain[p[i + 4]] & kPlain[p[i + 5]] & kPlain[p[i + 6]] & kPlain[p[i + 7]])) {
      i += 8;
    }
    while (i < n && kPlain[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    // A two-byte character (Cyrillic among them) is always kept as it is.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out->append(s.data() + run, i - run);
      WriteEscape(c, out);
      run = ++i;
      continue;
    }
    size_t len;
    int r = DecodeUtf8(s, i, &len);
    if (r >= 0 && r != 0x2028 && r != 0x2029) {
      i += len;
      continue;
    }
    out->append(s.data() + run, i - run);
    *out += r < 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
    i += len;
    run = i;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

template <typename Int>
void WriteInteger(Int n, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, static_cast<size_t>(end - buf));
}

void Newline(std::string* out, int indent, int depth) {
  if (indent < 0) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(indent * depth), ' ');
}

template <typename J>
void Write(const J& v, std::string* out, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        *out += "{}";
        return;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        WriteString(it.key(), out);
        out->push_back(':');
        if (indent >= 0) out->push_back(' ');
        Write(it.value(), out, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out->push_back('}');
      return;
    }
    case nlohmann::detail::value_t::array: {
      if (v.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        Write(e, out, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out->push_back(']');
      return;
    }
    case nlohmann::detail::value_t::string:
      WriteString(v.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::detail::value_t::boolean:
      *out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      WriteInteger(v.template get<int64_t>(), out);
      return;
    case nlohmann::detail::value_t::number_unsigned:
      WriteInteger(v.template get<uint64_t>(), out);
      return;
    case nlohmann::detail::value_t::number_float:
      *out += v.dump();
      return;
    default:
      *out += "null";
      return;
  }
}

// The longest piece of the input that an error message quotes.
constexpr size_t kMaxQuotedBytes = 40;
// The longest error message, whatever the parser put into it.
constexpr size_t kMaxMessageBytes = 400;

// nlohmann's messages start with "[json.exception.kind.N] " and give the line and
// column; a syntax error quotes the token it stopped in, which for a string cut
// short is the whole rest of the input. The quote is cut to a short excerpt so
// that the message stays readable wherever it is shown.
std::string CleanWhat(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  static constexpr std::string_view kQuoteStart = "; last read: '";
  static constexpr std::string_view kQuoteEnd = "'; expected ";
  size_t start = what.find(kQuoteStart);
  if (start != std::string::npos) {
    start += kQuoteStart.size();
    size_t end = what.rfind(kQuoteEnd);
    if (end == std::string::npos || end < start) end = what.size() - 1;
    if (end >= start) {
      what = what.substr(0, start) + Excerpt(std::string_view(what).substr(start, end - start),
                                             kMaxQuotedBytes) + what.substr(end);
    }
  }
  return "json: " + Excerpt(what, kMaxMessageBytes);
}

// Line and column (both from 1) of the byte at offset, for messages.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The grammar of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Brings valid JSON into the form the parser accepts without changing what it
// means to the readers, and without moving any byte (so that positions in
// messages stay true):
// - an escaped UTF-16 surrogate that is not half of a pair stands for U+FFFD
//   (as in Go's reader), where the parser would refuse the whole text;
// - a number too large for a double becomes 0e0...0 of the same length: the
//   parser would refuse the whole text, while a reader only needs to know that
//   it is a number that is not an integer (a type error where a field is read,
//   nothing at all in a member that no field reads).
// Anything that is not valid JSON is left for the parser to report.
void Normalize(std::string* text) {
  std::string& s = *text;
  const size_t n = s.size();
  bool in_string = false;
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (i + 1 < n && s[i + 1] == 'u') {
        const int unit = Hex4(s, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 8 <= n && s[i + 6] == '\\' &&
            s[i + 7] == 'u') {
          const int low = Hex4(s, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += unit < 0 ? 2 : 6;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && IsNumberByte(s[end])) ++end;
    const std::string_view number = std::string_view(s).substr(i, end - i);
    if (IsJSONNumber(number)) {
      const std::string copy(number);
      if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
        s[i] = '0';
        s[i + 1] = 'e';
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                  s.begin() + static_cast<std::ptrdiff_t>(end), '0');
      }
    }
    i = end;
  }
}

// The text the parser is given: a leading byte-order mark is refused (JSON text
// has none, and Go's reader refuses it too), ill-formed UTF-8 becomes U+FFFD.
Result<std::string> Prepare(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Status::Error("json: syntax error at line 1, column 1: a byte-order mark is not JSON");
  }
  std::string prepared = ToValidUtf8(text);
  Normalize(&prepared);
  return prepared;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string WriteCompact(const Value& v) {
  std::string out;
  Write(v, &out, -1, 0);
  return out;
}
std::string WriteCompact(const Record& v) {
  std::string out;
  Write(v, &out, -1, 0);
  return out;
}
void AppendCompact(const Record& v, std::string* out) { Write(v, out, -1, 0); }
void AppendString(std::string_view s, std::string* out) { WriteString(s, out); }

std::string WriteIndented(const Value& v) {
  std::string out;
  Write(v, &out, 2, 0);
  return out;
}
std::string WriteIndented(const Record& v) {
  std::string out;
  Write(v, &out, 2, 0);
  return out;
}

Result<Value> ParseStrict(std::string_view text) {
  Result<std::string> prepared = Prepare(text);
  if (!prepared.ok()) return prepared.status();
  Value v;
  try {
    v = Value::parse(*prepared);
  } catch (const std::exception& e) {
    return Status::Error(CleanWhat(e));
  }
  // The parser takes a NUL byte for the end of the input. Anywhere inside the
  // value it has failed on it already, so one that is left follows the value.
  const size_t nul = prepared->find('\0');
  if (nul != std::string::npos) {
    return Status::Error("json: syntax error at " + Position(*prepared, nul) +
                         ": invalid character NUL after the top-level value");
  }
  return v;
}

Result<Value> ParseFirst(std::string_view text) {
  Result<std::string> prepared = Prepare(text);
  if (!prepared.ok()) return prepared.status();
  std::istringstream in(std::move(prepared).value());
  try {
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Status::Error(CleanWhat(e));
  }
}

const Value* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  const Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

Status NotAnObject(std::string_view what) {
  return Status::Error("json: cannot read " + std::string(what) + ": not a JSON object");
}

const Value* ObjectReader::Member(std::string_view key) {
  if (strict_ && !status_.ok()) return nullptr;
  const Value* v = FindMember(object_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void ObjectReader::TypeError(std::string_view key, const char* want) {
  if (strict_ && status_.ok()) {
    status_ = Status::Error("json: cannot read \"" + std::string(key) + "\": expected " + want);
  }
}

void ObjectReader::String(std::string_view key, std::string* out) {
  const Value* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return TypeError(key, "a string");
  *out = v->get<std::string>();
}

void ObjectReader::Int(std::string_view key, int64_t* out) {
  const Value* v = Member(key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, "a 64-bit integer");
    *out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return TypeError(key, "an integer");
  *out = v->get<int64_t>();
}

void ObjectReader::Bool(std::string_view key, bool* out) {
  const Value* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return TypeError(key, "a boolean");
  *out = v->get<bool>();
}

void ObjectReader::StringList(std::string_view key,
                              std::optional<std::vector<std::string>>* out) {
  const Value* found = FindMember(object_, key);
  if (strict_ && !status_.ok()) return;
  if (found == nullptr) return;
  if (found->is_null()) {
    out->reset();
    return;
  }
  if (!found->is_array()) return TypeError(key, "a list of strings");
  std::vector<std::string> list;
  list.reserve(found->size());
  for (const auto& e : *found) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return TypeError(key, "a list of strings");
    }
  }
  *out = std::move(list);
}

void ObjectReader::StringMap(std::string_view key,
                             std::optional<std::map<std::string, std::string>>* out) {
  const Value* found = FindMember(object_, key);
  if (strict_ && !status_.ok()) return;
  if (found == nullptr) return;
  if (found->is_null()) {
    out->reset();
    return;
  }
  if (!found->is_object()) return TypeError(key, "an object of strings");
  std::map<std::string, std::string> map;
  for (auto it = found->begin(); it != found->end(); ++it) {
    if (it.value().is_null()) {
      map[it.key()];
    } else if (it.value().is_string()) {
      map[it.key()] = it.value().get<std::string>();
    } else {
      return TypeError(key, "an object of strings");
    }
  }
  *out = std::move(map);
}

void ObjectReader::Object(std::string_view key, const std::function<Status(const Value&)>& read) {
  const Value* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return TypeError(key, "an object");
  Status s = read(*v);
  if (!s.ok() && strict_ && status_.ok()) status_ = s;
}

void ObjectReader::ObjectMap(std::string_view key, bool* present,
                             const std::function<Status(const std::string&, const Value*)>& read) {
  const Value* found = FindMember(object_, key);
  if (strict_ && !status_.ok()) return;
  if (found == nullptr) return;
  if (found->is_null()) {
    *present = false;
    return;
  }
  if (!found->is_object()) return TypeError(key, "an object");
  *present = true;
  for (auto it = found->begin(); it != found->end(); ++it) {
    const Value* element = &it.value();
    if (element->is_null()) {
      element = nullptr;
    } else if (!element->is_object()) {
      return TypeError(key, "an object of objects");
    }
    Status s = read(it.key(), element);
    if (!s.ok()) {
      if (strict_ && status_.ok()) status_ = s;
      return;
    }
  }
}

}  // namespace quenvar::json
