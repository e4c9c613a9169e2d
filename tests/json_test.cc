/*
 * Pins down the exact bytes the JSON writer produces, what the two parsers accept and report, how
 * ObjectReader fills typed fields, and how the text helpers trim, shorten, lower-case and strip
 * terminal codes. Expected results are mostly literals; the random escaping test instead compares
 * json::AppendString with ReferenceEscape, a slow model that decodes one character at a time.
 * Parser tests go through ParseStrict or ParseFirst, while the lookup test and the two field-type
 * tests build their input with Value::parse, so that only the reading of members is at stake. The
 * tests share no state and can run in any order.
 */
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
    // A negative result marks bytes that are not UTF-8, and len is then the step past them. It has
    // to be 1 there for e2 82 to give two replacements, as the table above expects, and a zero
    // would keep the loop from ending.
    int r = DecodeUtf8(s, i, &len);
    char buf[16];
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
      // The source bytes are copied as they stand, 0x7f among them, since it is not one of the
      // escaped control characters.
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
  // The fixed seed gives the same strings on each run, so the round number printed on failure is
  // enough to find the string again.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    // Neighbouring pieces can join into a new character: e2 82 followed by 80 is the valid U+2080,
    // while either piece alone is broken. Zero to eleven pieces are drawn, so the empty string
    // turns up as well.
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    std::string out;
    json::AppendString(s, &out);
    ASSERT_EQ(ReferenceEscape(s), out) << round;
    ASSERT_EQ(out, json::WriteCompact(Value(s)));
  }
}

// Value orders its keys by byte, so B (0x42) comes before a (0x61) and the two-byte é comes last.
// Record keeps the order of insertion, which is why z stays ahead of a.
TEST(JSONWrite, MapsSortRecordsKeepOrder) {
  Value map = {{"b", 1}, {"a", true}, {"B", nullptr}, {"\xc3\xa9", "x"}};
  EXPECT_EQ("{\"B\":null,\"a\":true,\"b\":1,\"\xc3\xa9\":\"x\"}", json::WriteCompact(map));
  Record rec = Record::object();
  rec["z"] = 1;
  rec["a"] = Record::array({"x", int64_t{-5}});
  EXPECT_EQ("{\"z\":1,\"a\":[\"x\",-5]}", json::WriteCompact(rec));
}

// Each level indents by two spaces, empty lists and maps stay on one line, and no newline follows
// the last brace.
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

  // ParseFirst stops at the end of the first value, so the second object and the bare word after
  // it are neither merged nor reported.
  Result<Value> first = json::ParseFirst("{\"a\":1}{\"b\":2} trailing");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(1, (*first)["a"]);
  EXPECT_FALSE(first->contains("b"));
  EXPECT_FALSE(json::ParseFirst("").ok());
}

// The s suffix matters: it builds strings that keep their NUL bytes. A plain literal would end at
// the first NUL, and the first case would then be an ordinary valid document.
TEST(JSONRead, WhatFollowsTheValue) {
  using namespace std::string_literals;
  static const struct {
    std::string input;
    bool strict_ok;  // ParseStrict
    bool first_ok;   // ParseFirst
  } cases[] = {
      {"{\"brand\":\"Q\"}\0"s, false, true},
      {"{\"brand\":\"Q\"}\0{\"brand\":\"R\"}"s, false, true},
      {"{\"brand\":\"Q\"} \n\0xyz"s, false, true},
      {"5\0"s, false, true},
      {"\0{}"s, false, false},
      {"{\"a\":\"x\0y\"}"s, false, false},
      {"{\"a\":\"x\\u0000y\"}"s, true, true},  // an escaped NUL is text
      // A byte-order mark is not part of JSON text.
      {"\xEF\xBB\xBF{}"s, false, false},
      {" \xEF\xBB\xBF{}"s, false, false},
  };
  for (const auto& c : cases) {
    Result<Value> strict = json::ParseStrict(c.input);
    EXPECT_EQ(c.strict_ok, strict.ok()) << testing::PrintToString(c.input);
    EXPECT_EQ(c.first_ok, json::ParseFirst(c.input).ok()) << testing::PrintToString(c.input);
  }
  Result<Value> first = json::ParseFirst("{\"brand\":\"Q\"}\0{\"brand\":\"R\"}"s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ("Q", (*first)["brand"]);
  EXPECT_NE(std::string::npos, json::ParseStrict("{}\n \0x"s).status().message().find("line 2"));
}

TEST(JSONRead, LoneSurrogatesReadAsReplacement) {
  static const struct {
    const char* input;
    const char* text;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("a\\ud800")", "a\\ud800"},  // an escaped backslash, not an escape
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    Result<Value> v = json::ParseStrict(c.input);
    ASSERT_TRUE(v.ok()) << c.input << " " << v.status().message();
    EXPECT_EQ(c.text, v->get<std::string>()) << c.input;
  }
  // In a key as well, and in a member no reader looks at.
  Result<Value> v = json::ParseStrict(R"({"x\udfff":"\ud800","brand":"Q"})");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ("Q", (*v)["brand"]);
  EXPECT_EQ("\xEF\xBF\xBD", (*v)["x\xEF\xBF\xBD"]);
  // A broken escape is still an error.
  EXPECT_FALSE(json::ParseStrict(R"("\ud800\u12")").ok());
}

TEST(JSONRead, NumbersBeyondADouble) {
  // Read, but as numbers that are not integers: nothing to a member no field
  // reads, a type error to a field.
  Result<Value> v = json::ParseStrict(R"({"x":1e400,"y":[-1E+999],"z":)" + std::string(400, '9') +
                                      R"(,"days_remaining":3,"tiny":1e-400})");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(3, (*v)["days_remaining"]);
  EXPECT_FALSE((*v)["x"].is_number_integer());
  EXPECT_FALSE((*v)["z"].is_number_integer());
  int64_t i = 0;
  json::ObjectReader strict(*v, true);
  strict.Int("x", &i);
  EXPECT_FALSE(strict.status().ok());
  json::ObjectReader lenient(*v, false);
  // The lenient reader passes over x without recording an error, and the next call can still fill
  // i with 3.
  lenient.Int("x", &i);
  lenient.Int("days_remaining", &i);
  EXPECT_EQ(3, i);
  // Malformed numbers stay errors.
  for (const char* bad : {"1e400x", "01e400", "1e", "-", "1.e400", "+1e400"}) {
    EXPECT_FALSE(json::ParseStrict(bad).ok()) << bad;
  }
}

// The input holds 2 MiB of text after the opening quote, yet the message must stay below 400
// bytes, still give the position, and end its quote with an ellipsis.
TEST(JSONRead, ErrorsQuoteAShortExcerpt) {
  // A string cut short: the parser's token is the whole rest of the input.
  const std::string cut = "{\"device\":{\"name\":\"" + std::string(2 << 20, 'a');
  for (const Status& s : {json::ParseStrict(cut).status(), json::ParseFirst(cut).status()}) {
    ASSERT_FALSE(s.ok());
    EXPECT_LT(s.message().size(), 400u) << s.message().substr(0, 400);
    EXPECT_NE(std::string::npos, s.message().find("line 1, column")) << s.message();
    EXPECT_NE(std::string::npos, s.message().find("aaaa\xE2\x80\xA6")) << s.message();
  }
  // Short tokens are quoted whole.
  Status bad = json::ParseStrict("{\"a\":tru}").status();
  EXPECT_NE(std::string::npos, bad.message().find("tru}'")) << bad.message();
  // A quote cut inside a multi-byte character keeps whole characters.
  const std::string cyrillic = "[\"" + std::string() + [] {
    std::string s;
    for (int k = 0; k < 1000; ++k) s += "\xD0\xAF";
    return s;
  }();
  Status cut_cyrillic = json::ParseStrict(cyrillic).status();
  // ToValidUtf8 changes only text that is not valid UTF-8, so equality shows that no two-byte
  // letter was cut in half.
  EXPECT_EQ(cut_cyrillic.message(), ToValidUtf8(cut_cyrillic.message()));
}

TEST(JSONRead, InvalidUtf8BecomesReplacement) {
  Result<Value> v = json::ParseStrict("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ("a\xef\xbf\xbd", (*v)["k"].get<std::string>());
}

// Value holds these keys as DEVICE, Device, Other, device. A search that took the first match
// regardless of case would return 3, so the 2 shows that the exact key wins; other has no exact
// match and falls back to Other.
TEST(JSONRead, MemberLookupPrefersExactKey) {
  Value v = Value::parse(R"({"Device":1,"device":2,"DEVICE":3,"Other":4})");
  EXPECT_EQ(2, *json::FindMember(v, "device"));
  EXPECT_EQ(4, *json::FindMember(v, "other"));
  EXPECT_EQ(nullptr, json::FindMember(v, "missing"));
}

// Null and missing members are both accepted. Integers are judged by how they are written as well
// as by range: 12.0 and 1e3 fail although their values are whole, and 9223372036854775808 is one
// past the int64_t maximum.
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
    // The status is read once, after all five calls, so an early error has to last: with {"s":5}
    // the first call fails and the other four find no member.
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

// The limit counts bytes of the source text, and the ellipsis comes on top of it: a limit of 2 on
// abcd keeps ab and adds three more bytes.
TEST(Text, Excerpt) {
  EXPECT_EQ("abc", Excerpt("abc", 3));
  EXPECT_EQ("ab\xE2\x80\xA6", Excerpt("abcd", 2));
  // Never half a character: "Я" is two bytes.
  EXPECT_EQ("a\xE2\x80\xA6", Excerpt("a\xD0\xAF\xD0\xAF", 2));
  EXPECT_EQ("a\xD0\xAF\xE2\x80\xA6", Excerpt("a\xD0\xAF\xD0\xAF", 3));
  // Byte 6 falls inside the second emoji, so the cut moves back two bytes to 4, where that emoji
  // starts.
  EXPECT_EQ("\xF0\x9F\x98\x80\xE2\x80\xA6", Excerpt("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6));
  // A run of bytes that is no character is cut after three steps back at most,
  // not emptied.
  EXPECT_EQ(std::string(3, '\x80') + "\xE2\x80\xA6", Excerpt(std::string(20, '\x80'), 6));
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
  // Three forms of sequence go: a colour with parameters, the three-byte character set choice ESC
  // ( B, and the erase ESC [ K. Brackets with no ESC before them, as in [x], are ordinary text and
  // stay.
  EXPECT_EQ("a b 100% [x]", StripTerminalEscapes("a\x1b[1;33m b\x1b(B 100% [x]\x1b[K"));
  // A sequence that the end of the text cuts off is dropped, not left behind as stray characters.
  EXPECT_EQ("cut", StripTerminalEscapes("cut\x1b[31"));
  EXPECT_EQ("кириллица", StripTerminalEscapes("кириллица"));
}

// Ё lies outside the run from А to Я: it moves by 0x50 to its small form, the others by 0x20. For
// letters such as У the first UTF-8 byte changes too, from d0 to d1, so lowering cannot work on
// single bytes.
TEST(Text, UnicodeLowerHandlesCyrillic) {
  EXPECT_EQ("лимит устройств ёж http 403", UnicodeLower("ЛИМИТ Устройств ЁЖ HTTP 403"));
  EXPECT_EQ("докупите", UnicodeLower("ДОКУПИТЕ"));
  EXPECT_EQ("bad\xff", UnicodeLower("BAD\xff"));
}

}  // namespace
}  // namespace quenvar
