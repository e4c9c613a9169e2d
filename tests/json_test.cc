#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace quenvar {
namespace {

using json::Record;
using json::Value;

TEST(JSONWrite, EscapesStrings) {
  static const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>&amp;</b>", "\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u2028para\\u2029\""},
      {"quote\" back\\", "\"quote\\\" back\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},          // truncated sequence: per byte
      {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
      {"overlong\xc0\xaf", "\"overlong\\ufffd\\ufffd\""},
      {"кириллица €", "\"кириллица €\""},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, json::WriteCompact(Value(c.in))) << c.in;
  }
}

// One character at a time, as the escaping rules read.
std::string ReferenceEscape(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeUtf8(s, i, &len);
    char buf[8];
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

TEST(JSONWrite, EscapingMatchesTheRulesOnRandomText) {
  // Runs of plain text broken by every kind of byte that needs care, at every
  // position, including the very start and end.
  const std::vector<std::string> pieces = {
      "a", "plain text ", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "\xc3\xa9", "д",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
      "\xc0\xaf", "\xed\xa0\x80", "\x80", ""};
  std::mt19937 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    std::string out;
    json::AppendString(s, &out);
    ASSERT_EQ(ReferenceEscape(s), out) << round;
    ASSERT_EQ(out, json::WriteCompact(Value(s)));
  }
}

TEST(JSONWrite, MapsSortRecordsKeepOrder) {
  Value map = {{"b", 1}, {"a", true}, {"B", nullptr}, {"\xc3\xa9", "x"}};
  EXPECT_EQ("{\"B\":null,\"a\":true,\"b\":1,\"\xc3\xa9\":\"x\"}", json::WriteCompact(map));
  Record rec = Record::object();
  rec["z"] = 1;
  rec["a"] = Record::array({"x", int64_t{-5}});
  EXPECT_EQ("{\"z\":1,\"a\":[\"x\",-5]}", json::WriteCompact(rec));
}

TEST(JSONWrite, IndentedLayout) {
  Record rec = Record::object();
  rec["s"] = "v";
  rec["empty_list"] = Record::array();
  rec["empty_map"] = Record::object();
  rec["list"] = Record::array({1, 2});
  rec["obj"] = Record{{"k", false}};
  EXPECT_EQ(
      "{\n"
      "  \"s\": \"v\",\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"obj\": {\n"
      "    \"k\": false\n"
      "  }\n"
      "}",
      json::WriteIndented(rec));
}

TEST(JSONRead, StrictAndFirstValue) {
  EXPECT_TRUE(json::ParseStrict(" {\"a\":1} \n").ok());
  EXPECT_FALSE(json::ParseStrict("{\"a\":1} x").ok());
  EXPECT_FALSE(json::ParseStrict("").ok());
  EXPECT_FALSE(json::ParseStrict("{\"a\":").ok());

  Result<Value> first = json::ParseFirst("{\"a\":1}{\"b\":2} trailing");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(1, (*first)["a"]);
  EXPECT_FALSE(first->contains("b"));
  EXPECT_FALSE(json::ParseFirst("").ok());
}

TEST(JSONRead, InvalidUtf8BecomesReplacement) {
  Result<Value> v = json::ParseStrict("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ("a\xef\xbf\xbd", (*v)["k"].get<std::string>());
}

TEST(JSONRead, MemberLookupPrefersExactKey) {
  Value v = Value::parse(R"({"Device":1,"device":2,"DEVICE":3,"Other":4})");
  EXPECT_EQ(2, *json::FindMember(v, "device"));
  EXPECT_EQ(4, *json::FindMember(v, "other"));
  EXPECT_EQ(nullptr, json::FindMember(v, "missing"));
}

TEST(JSONRead, StrictReaderFailsOnWrongType) {
  static const struct {
    const char* input;
    bool ok;
  } cases[] = {
      {R"({"s":"x","i":5,"b":true})", true},
      {R"({"s":null,"i":null,"b":null})", true},
      {R"({"s":5})", false},
      {R"({"i":"5"})", false},
      {R"({"i":12.5})", false},
      {R"({"i":1e3})", false},
      {R"({"i":12.0})", false},
      {R"({"i":9223372036854775807})", true},
      {R"({"i":9223372036854775808})", false},
      {R"({"i":-9223372036854775808})", true},
      {R"({"b":"true"})", false},
      {R"({"l":["a",null]})", true},
      {R"({"l":["a",1]})", false},
      {R"({"l":{"a":"b"}})", false},
      {R"({"m":{"a":"b","c":null}})", true},
      {R"({"m":["a"]})", false},
      {R"({"m":{"a":1}})", false},
  };
  for (const auto& c : cases) {
    Value v = Value::parse(c.input);
    json::ObjectReader r(v, true);
    std::string s;
    int64_t i = 0;
    bool b = false;
    std::optional<std::vector<std::string>> l;
    std::optional<std::map<std::string, std::string>> m;
    r.String("s", &s);
    r.Int("i", &i);
    r.Bool("b", &b);
    r.StringList("l", &l);
    r.StringMap("m", &m);
    EXPECT_EQ(c.ok, r.status().ok()) << c.input << " " << r.status().message();
  }
}

TEST(JSONRead, LenientReaderSkipsWrongTypes) {
  Value v = Value::parse(R"({"s":5,"I":7,"b":"yes"})");
  json::ObjectReader r(v, false);
  std::string s = "kept";
  int64_t i = 0;
  bool b = true;
  r.String("s", &s);
  r.Int("i", &i);
  r.Bool("b", &b);
  EXPECT_TRUE(r.status().ok());
  EXPECT_EQ("kept", s);
  EXPECT_EQ(7, i);
  EXPECT_TRUE(b);
}

TEST(Text, TrimSpaceUnicode) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xe2\x80\x83 y \xc2\x85", "y"},          // em space, next line
      {" \xff ", "\xff"},                        // invalid bytes are not space
      {"\t\v\f\r", ""},
      {"", ""},
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},        // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, TrimSpace(c.in)) << c.in;
}

TEST(Text, StripTerminalEscapes) {
  EXPECT_EQ("FATAL[0000] initialize outbound[0]: missing tags",
            StripTerminalEscapes("\x1b[31mFATAL\x1b[0m[0000] initialize outbound[0]: missing tags"));
  EXPECT_EQ("a b 100% [x]", StripTerminalEscapes("a\x1b[1;33m b\x1b(B 100% [x]\x1b[K"));
  EXPECT_EQ("cut", StripTerminalEscapes("cut\x1b[31"));
  EXPECT_EQ("кириллица", StripTerminalEscapes("кириллица"));
}

TEST(Text, UnicodeLowerHandlesCyrillic) {
  EXPECT_EQ("лимит устройств ёж http 403", UnicodeLower("ЛИМИТ Устройств ЁЖ HTTP 403"));
  EXPECT_EQ("докупите", UnicodeLower("ДОКУПИТЕ"));
  EXPECT_EQ("bad\xff", UnicodeLower("BAD\xff"));
}

}  // namespace
}  // namespace quenvar
