// The program's JSON conventions on top of nlohmann-json.
//
// Writing: objects built as maps (Value) list their keys in ascending byte order;
// objects built from records (Record) keep their insertion order. Inside strings,
// <, > and & are written as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and bytes that are not valid UTF-8 as \ufffd.
//
// Reading: input is first repaired (ill-formed UTF-8 becomes U+FFFD, and so does
// an escaped surrogate that is not half of a pair); a leading byte-order mark is
// refused. A number too large for a double is read as a number that is not an
// integer, so it refuses a record only where a field reads it. Members are
// found by exact key or, failing that, by a key that differs only in ASCII case.
// Strict readers fail on a member of the wrong type; lenient ones skip it.
// Error messages quote at most a short excerpt of the input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace quenvar::json {

using Value = nlohmann::json;          // objects are maps: keys sorted
using Record = nlohmann::ordered_json;  // objects are records: fields in order

std::string WriteCompact(const Value& v);
std::string WriteCompact(const Record& v);
// Append the compact text of v, or of the string s, to *out.
void AppendCompact(const Record& v, std::string* out);
void AppendString(std::string_view s, std::string* out);
// Two spaces per level, no prefix, no line feed at the end.
std::string WriteIndented(const Value& v);
std::string WriteIndented(const Record& v);

// Parses text that must be exactly one JSON value (white space around it allowed;
// anything else after it, a NUL byte included, is an error).
Result<Value> ParseStrict(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// Finds the member for key: the exact key if present, otherwise the last member
// whose key matches when ASCII case is ignored. Returns nullptr when there is none.
const Value* FindMember(const Value& object, std::string_view key);

// Reads members of one JSON object into fields. In strict mode the first member of
// the wrong type makes status() an error (and later reads do nothing); in lenient
// mode such a member is skipped. Absent or null members leave the field untouched.
class ObjectReader {
 public:
  ObjectReader(const Value& object, bool strict) : object_(object), strict_(strict) {}

  void String(std::string_view key, std::string* out);
  void Int(std::string_view key, int64_t* out);
  void Bool(std::string_view key, bool* out);
  // A list of strings; null elements read as empty strings.
  void StringList(std::string_view key, std::optional<std::vector<std::string>>* out);
  // A map from string to string; null values read as empty strings.
  void StringMap(std::string_view key, std::optional<std::map<std::string, std::string>>* out);
  // A nested object, handed to read (with the same strictness) when present.
  void Object(std::string_view key, const std::function<Status(const Value&)>& read);
  // An object of nested objects, each handed to read with its key.
  void ObjectMap(std::string_view key, bool* present,
                 const std::function<Status(const std::string&, const Value*)>& read);

  const Status& status() const { return status_; }

 private:
  // Returns the member to read, or nullptr when there is nothing to do.
  const Value* Member(std::string_view key);
  void TypeError(std::string_view key, const char* want);

  const Value& object_;
  const bool strict_;
  Status status_;
};

// The error for a value that is not an object where one is required.
Status NotAnObject(std::string_view what);

}  // namespace quenvar::json
