#include "json/json.h"

#include <array>
#include <charconv>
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

std::string CleanWhat(const std::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes its messages with "[json.exception.kind.N] ".
  if (!what.empty() && what[0] == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  return "json: " + what;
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
  std::string repaired = ToValidUtf8(text);
  try {
    return Value::parse(repaired);
  } catch (const std::exception& e) {
    return Status::Error(CleanWhat(e));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  std::istringstream in(ToValidUtf8(text));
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
