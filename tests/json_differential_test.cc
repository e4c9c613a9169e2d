// The program's JSON reader and writer side by side with Go's encoding/json,
// whose conventions they follow. Generated documents are read into every record
// the program reads (the account configuration, state.json, the update manifest,
// the local request bodies, a refusal's "detail") by the program and by the Go
// program in tests/jsondiff; generated records are written by both. Every
// difference must be one of the few listed below with its reason.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "account/account_config.h"
#include "app/server.h"
#include "client/desktop_client.h"
#include "settings.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::Hex;

// ---- The canonical form both sides print (see tests/jsondiff/main.go). ----

class Canon {
 public:
  void Tok(const std::string& t) {
    if (!out_.empty()) out_.push_back(' ');
    out_ += t;
  }
  void Str(std::string_view s) { Tok("s" + Hex(s)); }
  void Int(int64_t n) { Tok("i" + std::to_string(n)); }
  void Flag(bool b) { Tok(b ? "t" : "f"); }
  void List(const StringList& l) {
    if (!l) return Tok("n");
    Tok("l" + std::to_string(l->size()));
    for (const auto& s : *l) Str(s);
  }
  void StrMap(const std::optional<std::map<std::string, std::string>>& m) {
    if (!m) return Tok("n");
    Tok("m" + std::to_string(m->size()));
    for (const auto& [k, v] : *m) {
      Str(k);
      Str(v);
    }
  }
  void Referral(const ReferralInfo& r) {
    Int(r.Percent);
    Str(r.Code);
    Str(r.URL);
    Str(r.BotURL);
    Int(r.ReferralsCount);
    Int(r.EarnedRub);
    Int(r.BalanceRub);
  }
  void Config(const ConfigPayload& c) {
    Str(c.Brand);
    Flag(c.Active);
    Str(c.ExpiresAt);
    Int(c.DaysLeft);
    Str(c.DeviceToken);
    Int(c.User.ID);
    Str(c.User.Email);
    Str(c.User.Display);
    Str(c.User.TGUser);
    Int(c.User.MaxDevices);
    Int(c.Device.ID);
    Str(c.Device.Name);
    Str(c.Device.Platform);
    Str(c.Device.VlessUUID);
    Str(c.Device.Hy2Password);
    if (!c.Nodes) {
      Tok("n");
    } else {
      Tok("m" + std::to_string(c.Nodes->size()));
      for (const auto& [name, n] : *c.Nodes) {
        Str(name);
        Str(n.Host);
        Int(n.Vless);
        Int(n.AI);
        Int(n.Hy2);
        Str(n.SNI);
        Str(n.PBK);
        Str(n.SID);
        Str(n.Hy2Obfs);
      }
    }
    List(c.Routing.AIDomains);
    List(c.Routing.DirectHeavyDomains);
    List(c.Routing.DirectRUDomains);
    List(c.Routing.RelayIPs);
    List(c.Routing.DirectIPs);
    StrMap(c.Links);
    Referral(c.Referral);
  }
  void State(const AppState& s) {
    Str(s.DeviceToken);
    Str(s.HardwareID);
    Flag(s.VPNOn);
    Flag(s.AIOn);
    Flag(s.ABOn);
    Flag(s.WasConnected);
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// The program's reading of doc as a record of the given kind, in canonical form.
std::string OurRead(const std::string& kind, const std::string& doc) {
  Canon o;
  if (kind == "config") {
    Result<ConfigPayload> c = ReadConfigPayload(doc);
    if (!c.ok()) return "err";
    o.Config(*c);
  } else if (kind == "state") {
    AppState s;  // the defaults: only ai_on starts true
    ReadAppStateInto(doc, &s);
    o.State(s);
  } else if (kind == "manifest") {
    Result<std::map<std::string, ManifestEntry>> m = ReadManifest(doc);
    if (!m.ok()) return "err";
    o.Tok("m" + std::to_string(m->size()));
    for (const auto& [k, e] : *m) {
      o.Str(k);
      o.Str(e.Version);
      o.Str(e.URL);
    }
  } else if (kind == "login") {
    LoginRequest r = DecodeLogin(doc);
    o.Str(r.Code);
    o.Str(r.Email);
    o.Str(r.Password);
  } else if (kind == "toggles") {
    TogglesRequest r = DecodeToggles(doc);
    o.Flag(r.VPNOn);
    o.Flag(r.AIOn);
    o.Flag(r.ABOn);
  } else if (kind == "detail") {
    std::string message = RefusalMessage(403, doc);
    if (message.rfind("HTTP 403: ", 0) == 0) return "none";
    o.Str(message);
  } else {
    ADD_FAILURE() << "unknown kind " << kind;
  }
  return "ok " + o.text();
}

// Runs the Go program over the lines and returns its output lines.
std::vector<std::string> RunGo(const std::string& mode, const std::vector<std::string>& lines) {
  const std::string program = testing::BinaryDir() + "/jsondiff/jsondiff";
  if (access(program.c_str(), X_OK) != 0) {
    ADD_FAILURE() << program << " is missing: ctest builds it with Go (the JSONDiff.Build test)";
    return {};
  }
  testing::TempDir dir;
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  testing::WriteAll(dir.Join("in"), input);
  testing::Child go({"/bin/sh", "-c",
                     "exec \"$0\" \"$1\" < \"$2\" > \"$3\"", program, mode, dir.Join("in"),
                     dir.Join("out")},
                    {});
  const int status = go.Wait(120000);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "jsondiff " << mode << ": " << go.Stderr();
  std::vector<std::string> out;
  const std::string text = testing::ReadAll(dir.Join("out"));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// ---- Documents, built as trees so that members can be changed by path. ----

struct J {
  struct Member;
  bool object = false;
  std::string raw;               // the value's text when it is not an object built here
  std::vector<Member> members;   // keys exactly as the document spells them between the quotes

  static J Raw(std::string text);
  static J Obj(std::vector<Member> m);
  std::string Text() const;
  J* Find(const std::vector<std::string>& path, size_t depth = 0);
};

struct J::Member {
  std::string first;
  J second;
};

J J::Raw(std::string text) {
  J j;
  j.raw = std::move(text);
  return j;
}

J J::Obj(std::vector<Member> m) {
  J j;
  j.object = true;
  j.members = std::move(m);
  return j;
}

std::string J::Text() const {
  if (!object) return raw;
  std::string t = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) t += ",";
    t += "\"" + members[i].first + "\":" + members[i].second.Text();
  }
  return t + "}";
}

J* J::Find(const std::vector<std::string>& path, size_t depth) {
  if (depth == path.size()) return this;
  for (auto& [k, v] : members) {
    if (k == path[depth]) return v.Find(path, depth + 1);
  }
  return nullptr;
}

J S(const std::string& s) { return J::Raw("\"" + s + "\""); }

// What a listed member is: a field of a record, or an element of a map.
struct Listed {
  std::vector<std::string> path;
  bool in_map;      // the last key names a map element, not a field
  bool is_object;   // the value is a record or a map (a second one merges in Go)
};

struct Base {
  std::string kind;
  J doc;
  std::vector<Listed> listed;
};

J ConfigDoc() {
  auto node = [](const std::string& host) {
    return J::Obj({{"host", S(host)}, {"vless_port", J::Raw("443")}, {"ai_port", J::Raw("8443")},
                   {"hy2_port", J::Raw("0")}, {"sni", S("sni.example")}, {"pbk", S("pbk")},
                   {"sid", S("ab")}, {"hy2_obfs", S("obfs")}});
  };
  return J::Obj({
      {"brand", S("Quenvar")},
      {"active", J::Raw("true")},
      {"subscription_expires_at", S("2026-03-01T12:00:00Z")},
      {"days_remaining", J::Raw("30")},
      {"device_token", S("tok-1")},
      {"user", J::Obj({{"id", J::Raw("7")}, {"email", S("a@b.example")},
                       {"display_name", S("\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0")},
                       {"telegram_username", S("anna")}, {"max_devices", J::Raw("3")}})},
      {"device", J::Obj({{"id", J::Raw("12")}, {"name", S("MacBook")}, {"platform", S("macos")},
                         {"vless_uuid", S("0b9f")}, {"hy2_password", S("pw")}})},
      {"nodes", J::Obj({{"ru1", node("h1.example")}, {"ru3", node("h3.example")}})},
      {"routing", J::Obj({{"ai_domains", J::Raw(R"(["openai.com","claude.ai"])")},
                          {"direct_heavy_domains", J::Raw("[]")},
                          {"direct_ru_domains", J::Raw(R"(["ru"])")},
                          {"relay_ips", J::Raw(R"(["10.0.0.1"])")},
                          {"direct_ips", J::Raw("null")}})},
      {"links", J::Obj({{"site", S("https://site.example")}, {"bot", S("https://t.me/x")}})},
      {"referral", J::Obj({{"percent", J::Raw("20")}, {"code", S("C0DE")}, {"url", S("u")},
                           {"bot_url", S("b")}, {"referrals_count", J::Raw("2")},
                           {"earned_rub", J::Raw("100")}, {"balance_rub", J::Raw("50")}})},
  });
}

std::vector<Base> Bases() {
  std::vector<Base> bases;
  {
    Base b{"config", ConfigDoc(), {}};
    for (const auto& [k, v] : b.doc.members) {
      b.listed.push_back({{k}, false, v.object});
      if (!v.object) continue;
      const bool map = k == "nodes" || k == "links";
      for (const auto& [k2, v2] : v.members) {
        b.listed.push_back({{k, k2}, map, v2.object});
        for (const auto& kv3 : v2.members) b.listed.push_back({{k, k2, kv3.first}, false, false});
      }
    }
    bases.push_back(std::move(b));
  }
  bases.push_back({"state",
                   J::Obj({{"device_token", S("tok")}, {"hardware_id", S("hw")},
                           {"vpn_on", J::Raw("true")}, {"ai_on", J::Raw("false")},
                           {"ab_on", J::Raw("true")}, {"was_connected", J::Raw("true")}}),
                   {}});
  bases.push_back({"manifest",
                   J::Obj({{"macos", J::Obj({{"version", S("1.0.4")}, {"url", S("https://d/m")}})},
                           {"linux", J::Obj({{"version", S("2.0")}, {"url", S("https://d/l")}})}}),
                   {}});
  bases.push_back({"login",
                   J::Obj({{"code", S(" 123456 ")}, {"email", S("a@b.example")},
                           {"password", S(" p w ")}}),
                   {}});
  bases.push_back({"toggles",
                   J::Obj({{"vpn_on", J::Raw("true")}, {"ai_on", J::Raw("false")},
                           {"ab_on", J::Raw("true")}}),
                   {}});
  bases.push_back({"detail",
                   J::Obj({{"detail", S("\xD0\x9B\xD0\xB8\xD0\xBC\xD0\xB8\xD1\x82")}}), {}});
  for (Base& b : bases) {
    if (b.kind == "config") continue;
    for (const auto& [k, v] : b.doc.members) {
      b.listed.push_back({{k}, b.kind == "manifest", v.object});
      for (const auto& kv2 : v.members) b.listed.push_back({{k, kv2.first}, false, false});
    }
  }
  return bases;
}

// Values of every JSON type and the numbers at the edges.
const std::vector<std::string> kValues = {
    "null", R"("x")", R"("")", "5", "-5", "0", "-0", "1.5", "1e3", "1E2", "1e-2", "1e400",
    "-1e400", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "123456789012345678901234567890", "true", "false", "[]",
    R"(["a",null])", "[1]", "{}", R"({"a":"b"})", R"({"a":1})", R"({"a":null})", "[[[]]]",
    R"({"host":"h","vless_port":1})"};

// Texts that readers must take apart the same way.
const std::vector<std::string> kStrings = {
    R"("\ud800")", R"("\udc00x")", R"("\ud83d\u0041")", R"("\ud83d\ude00")", R"("\uD800\uDC00")",
    R"("\ud800\ud800\udc00")", R"("\udc00\ud800")", "\"a\xff" "b\"", "\"\xed\xa0\x80\"",
    "\"\xc0\x80\"", "\"\xf0\x9f\x98\"", R"("a\u0000b")", "\"\xe2\x80\xa8\"", R"("<&>\/")",
    R"("\u00e9\u044f")", R"("\\ud800")", "\"\x7f\"", "\"\x01\"", "\"tab\there\""};

// Unlisted values that must not stop a record from being read.
const std::vector<std::string> kExtras = {
    "1e400", "-1e400", "123456789012345678901234567890", R"("\ud800")", R"({"a":[1e999,"\udfff"]})",
    std::string(500, '[') + std::string(500, ']'), R"([{"":{"":null}}])", "0.000001e-400"};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Title(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}
// A value of the same JSON type as v, and different from it. For a record or a
// map: one member of it (a new element for the nodes), so that a merge keeps the
// rest of the first one and a replacement does not.
J Other(const J& v) {
  if (v.object) {
    if (v.members.empty()) return J::Obj({{"x", S("y")}});
    const auto& [key, value] = v.members.back();
    return J::Obj({{key.rfind("ru", 0) == 0 ? "ru9" : key, Other(value)}});
  }
  const std::string& r = v.raw;
  if (r == "true") return J::Raw("false");
  if (r == "false") return J::Raw("true");
  if (!r.empty() && r[0] == '"') return S("other");
  if (r == "null" || (!r.empty() && r[0] == '[')) return J::Raw(R"(["other"])");
  return J::Raw("99");
}

struct Case {
  std::string kind;
  std::string tag;  // what kind of change made it; the intended differences are by tag
  std::string doc;
};

void Remove(J* parent, const std::string& key) {
  auto& m = parent->members;
  m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; }),
          m.end());
}

std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  for (const Base& b : Bases()) {
    auto add = [&](const std::string& tag, const std::string& doc) {
      cases.push_back({b.kind, tag, doc});
    };
    const std::string base = b.doc.Text();
    add("valid", base);
    // The whole text: around it, after it, instead of it.
    for (const char* after : {" ", "\n\t\r ", " x", "{}", " 1", "\f", "]", ","}) {
      add("trailing", base + after);
    }
    const std::string nul(1, '\0');
    for (const std::string& after : {nul, nul + "xyz", nul + "{}", nul + base, " " + nul + " x"}) {
      add("trailing", base + after);
    }
    for (const char* before : {" ", "\xEF\xBB\xBF", "\xEF\xBB", "\f", "x"}) {
      add("leading", before + base);
    }
    add("leading", std::string("\0", 1) + base);
    for (const char* whole :
         {"", " ", "null", " null ", "[]", "\"x\"", "5", "true", "{", "{}", "[{}]", "{\"a\"}",
          "{\"a\":1,}", "{,}", "nul", "{\"a\":1}/**/", "\xEF\xBB\xBF{}", "\xEF\xBB\xBFnull"}) {
      add("whole", whole);
    }
    // Unknown members anywhere, with values no record could hold.
    for (const std::string& extra : kExtras) {
      J d = b.doc;
      d.members.insert(d.members.begin() + 1, {"extra", J::Raw(extra)});
      add("extra", d.Text());
      d = b.doc;
      for (auto& [k, v] : d.members) {
        if (v.object) v.members.push_back({"extra", J::Raw(extra)});
      }
      add("extra", d.Text());
    }
    {
      J d = b.doc;
      d.members.push_back({"x\\ud800y", S("z")});
      d.members.push_back({"\xff", S("z")});
      add("extra", d.Text());
    }
    // Nesting: Go's reader stops at 10000 levels, the program has no limit.
    for (int depth : {9999, 10000, 100000}) {
      J d = b.doc;
      d.members.push_back(
          {"deep", J::Raw(std::string(static_cast<size_t>(depth), '[') +
                          std::string(static_cast<size_t>(depth), ']'))});
      add(depth < 10000 ? "nesting" : "deep", d.Text());
    }
    // Strings of every sort, in every text member.
    for (const Listed& l : b.listed) {
      J d = b.doc;
      J* v = d.Find(l.path);
      if (v->object || v->raw.empty() || v->raw[0] != '"') continue;
      for (const std::string& s : kStrings) {
        *v = J::Raw(s);
        add("string", d.Text());
      }
    }
    // Keys spelt with escapes.
    {
      J d = b.doc;
      std::string& k = d.members[0].first;
      k = "\\u00" + Hex(k.substr(0, 1)) + k.substr(1);
      add("escaped-key", d.Text());
    }
    for (const Listed& l : b.listed) {
      const std::vector<std::string> parent_path(l.path.begin(), l.path.end() - 1);
      const std::string key = l.path.back();
      // Each member with a value of every type, null and missing.
      for (const std::string& value : kValues) {
        J d = b.doc;
        *d.Find(l.path) = J::Raw(value);
        add("typed", d.Text());
      }
      {
        J d = b.doc;
        Remove(d.Find(parent_path), key);
        add("missing", d.Text());
      }
      J copy = b.doc;
      const J original = *copy.Find(l.path);
      const J other = Other(original);
      // Twice: the later one counts. A second record or map is merged by Go,
      // replaces the first one in the program; map elements start afresh in both.
      {
        J d = b.doc;
        J* p = d.Find(parent_path);
        p->members.push_back({key, other});
        add(l.is_object && !l.in_map ? "merge" : "duplicate", d.Text());
        d = b.doc;
        p = d.Find(parent_path);
        p->members.insert(p->members.begin(), {key, other});
        add(l.is_object && !l.in_map ? "merge" : "duplicate", d.Text());
      }
      // Letter case: only field names fold; map keys are data.
      for (const std::string& variant : {Upper(key), Title(key)}) {
        if (variant == key) continue;
        J d = b.doc;
        J* p = d.Find(parent_path);
        for (auto& kv : p->members) {
          if (kv.first == key) kv.first = variant;
        }
        add("case", d.Text());
        // Beside the exact key: Go takes the later of the two, the program the exact one.
        d = b.doc;
        p = d.Find(parent_path);
        p->members.push_back({variant, other});
        add(l.in_map ? "case" : l.is_object ? "exact-first-merge" : "exact-first", d.Text());
        d = b.doc;
        p = d.Find(parent_path);
        p->members.insert(p->members.begin(), {variant, other});
        add(l.in_map ? "case" : l.is_object ? "merge" : "case", d.Text());
      }
      // Two spellings, neither exact: Go takes the later in the document, the
      // program the later in byte order of the keys.
      if (!l.in_map && Upper(key) != Title(key)) {
        J d = b.doc;
        J* p = d.Find(parent_path);
        Remove(p, key);
        p->members.push_back({Title(key), original});
        p->members.push_back({Upper(key), other});
        add(l.is_object ? "variants-merge" : "variants", d.Text());
        d = b.doc;
        p = d.Find(parent_path);
        Remove(p, key);
        p->members.push_back({Upper(key), other});
        p->members.push_back({Title(key), original});
        add(l.is_object ? "variants-merge" : "variants", d.Text());
      }
      // Go folds a few non-ASCII letters onto ASCII ones: the long s (U+017F)
      // onto s, the Kelvin sign (U+212A) onto k.
      for (auto [ascii, other_letter] : {std::pair<char, const char*>{'s', "\xC5\xBF"},
                                         std::pair<char, const char*>{'k', "\xE2\x84\xAA"}}) {
        const size_t at = key.find(ascii);
        if (at == std::string::npos || l.in_map) continue;
        J d = b.doc;
        J* p = d.Find(parent_path);
        for (auto& kv : p->members) {
          if (kv.first == key) kv.first = key.substr(0, at) + other_letter + key.substr(at + 1);
        }
        add("unicode-fold", d.Text());
      }
    }
  }
  return cases;
}

// Where the program differs from Go's reader on purpose, and why.
const std::map<std::string, std::string> kIntended = {
    {"exact-first",
     "a member whose key is exact wins over one that differs only in letter case, wherever "
     "each stands; Go takes the later of the two"},
    {"exact-first-merge",
     "the exact key wins (see exact-first), and a record given twice is not merged"},
    {"variants",
     "among several keys that differ from the field name only in case, none exact, the program "
     "takes the last in byte order of the keys, Go the last in the document"},
    {"variants-merge", "several case variants of a record (see variants), and no merge"},
    {"merge",
     "a record or map given twice is replaced by the later one; Go merges the later into the "
     "earlier"},
    {"unicode-fold",
     "key names fold ASCII letters only; Go also folds the long s and the Kelvin sign onto s "
     "and k"},
    {"deep",
     "no limit on nesting (the parser needs no stack for it); Go refuses more than 10000 "
     "levels"},
};

TEST(JSONDiff, ReadersAgreeWithGo) {
  const std::vector<Case> cases = ReadCases();
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.kind + " x" + Hex(c.doc));
  const std::vector<std::string> go = RunGo("read", lines);
  ASSERT_EQ(cases.size(), go.size());
  std::map<std::string, int> seen;  // intended tag -> differences seen
  int differences = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string ours = OurRead(c.kind, c.doc);
    if (ours == go[i]) continue;
    if (kIntended.count(c.tag) != 0) {
      ++seen[c.tag];
      continue;
    }
    if (++differences > 20) continue;  // enough to go on
    ADD_FAILURE() << c.kind << " (" << c.tag << ") "
                  << ::testing::PrintToString(c.doc.substr(0, 600)) << "\n  ours: " << ours
                  << "\n  Go:   " << go[i];
  }
  EXPECT_EQ(0, differences) << "of " << cases.size() << " documents";
  // Every intended difference is still a difference: a listed rule that no
  // longer differs from Go is a change to look at, and then to take off the list.
  for (const auto& [tag, why] : kIntended) {
    EXPECT_GT(seen[tag], 0) << tag << " no longer differs from Go: " << why;
  }
}

// ---- The writer. ----

// Text with the characters the writer treats specially, and bytes that are not UTF-8.
std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "a", "Z", " ", "/", "\xD0\xAF", "\xC3\xA9", "<", ">", "&", "\"", "\\", "\n", "\r", "\t",
      "\b", "\f", std::string("\0", 1), "\x01", "\x1f", "\x7f", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xA7", "\xff", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xef\xbf\xbd",
      "\xe2\x82", "\xc0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\x80", "\xf5", "\xe0\x80\xaf",
      "\xee\x80\x80", "\xf4\x8f\xbf\xbf"};
  std::uniform_int_distribution<int> len(0, 12), pick(0, static_cast<int>(kPieces.size()) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += kPieces[static_cast<size_t>(pick(rng))];
  return s;
}

int64_t RandomInt(std::mt19937& rng) {
  static const int64_t kEdges[] = {0, 1, -1, 5, 443, INT64_MAX, INT64_MIN, 3650, -3650};
  std::uniform_int_distribution<int> pick(0, 9);
  int k = pick(rng);
  if (k < 9) return kEdges[k];
  return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>()(rng));
}

StringList RandomList(std::mt19937& rng) {
  int k = std::uniform_int_distribution<int>(0, 3)(rng);
  if (k == 0) return std::nullopt;
  std::vector<std::string> l;
  for (int n = k == 1 ? 0 : k; n > 0; --n) l.push_back(RandomText(rng));
  return l;
}

std::optional<std::map<std::string, std::string>> RandomStrMap(std::mt19937& rng) {
  int k = std::uniform_int_distribution<int>(0, 4)(rng);
  if (k == 0) return std::nullopt;
  std::map<std::string, std::string> m;
  for (int n = k - 1; n > 0; --n) m[RandomText(rng)] = RandomText(rng);
  return m;
}

ReferralInfo RandomReferral(std::mt19937& rng) {
  return {RandomInt(rng), RandomText(rng), RandomText(rng), RandomText(rng),
          RandomInt(rng), RandomInt(rng),  RandomInt(rng)};
}

ConfigPayload RandomConfig(std::mt19937& rng) {
  ConfigPayload c;
  c.Brand = RandomText(rng);
  c.Active = rng() % 2;
  c.ExpiresAt = RandomText(rng);
  c.DaysLeft = RandomInt(rng);
  if (rng() % 2) c.DeviceToken = RandomText(rng);  // often empty: then left out
  c.User = {RandomInt(rng), RandomText(rng), RandomText(rng), RandomText(rng), RandomInt(rng)};
  c.Device = {RandomInt(rng), RandomText(rng), RandomText(rng), RandomText(rng), RandomText(rng)};
  if (int k = static_cast<int>(rng() % 4); k > 0) {
    c.Nodes.emplace();
    for (int n = k - 1; n > 0; --n) {
      (*c.Nodes)[RandomText(rng)] = {RandomText(rng), RandomInt(rng),  RandomInt(rng),
                                     RandomInt(rng),  RandomText(rng), RandomText(rng),
                                     RandomText(rng), RandomText(rng)};
    }
  }
  c.Routing = {RandomList(rng), RandomList(rng), RandomList(rng), RandomList(rng),
               RandomList(rng)};
  c.Links = RandomStrMap(rng);
  c.Referral = RandomReferral(rng);
  return c;
}

StatusValues RandomStatus(std::mt19937& rng) {
  StatusValues v;
  v.abOn = rng() % 2;
  v.aiOn = rng() % 2;
  v.blocked = rng() % 2;
  v.connected = rng() % 2;
  v.connecting = rng() % 2;
  v.daysRemaining = RandomInt(rng);
  v.deviceName = RandomText(rng);
  v.exitIP = RandomText(rng);
  v.expiresAt = RandomText(rng);
  v.isRoot = rng() % 2;
  v.lastError = RandomText(rng);
  v.limitError = RandomText(rng);
  v.loggedIn = rng() % 2;
  v.logs = RandomText(rng) + "\n" + RandomText(rng);
  v.maxDevices = RandomInt(rng);
  if (rng() % 2) v.referral = RandomReferral(rng);
  v.sessionEnded = rng() % 2;
  v.stage = RandomText(rng);
  v.subActive = rng() % 2;
  v.tunnelVerified = rng() % 2;
  v.updateAvailable = rng() % 2;
  v.updateURL = RandomText(rng);
  v.updateVersion = RandomText(rng);
  v.vpnOn = rng() % 2;
  return v;
}

std::string StatusCanon(const StatusValues& v) {
  Canon o;
  o.Flag(v.abOn);
  o.Flag(v.aiOn);
  o.Flag(v.blocked);
  o.Flag(v.connected);
  o.Flag(v.connecting);
  o.Int(v.daysRemaining);
  o.Str(v.deviceName);
  o.Str(v.exitIP);
  o.Str(v.expiresAt);
  o.Flag(v.isRoot);
  o.Str(v.lastError);
  o.Str(v.limitError);
  o.Flag(v.loggedIn);
  o.Str(v.logs);
  o.Int(v.maxDevices);
  o.Str(settings::kPlatform);
  o.Flag(v.referral.has_value());
  if (v.referral) o.Referral(*v.referral);
  o.Flag(v.sessionEnded);
  o.Str(v.stage);
  o.Flag(v.subActive);
  o.Flag(v.tunnelVerified);
  o.Flag(v.updateAvailable);
  o.Str(v.updateURL);
  o.Str(v.updateVersion);
  o.Str(settings::kVersion);
  o.Flag(v.vpnOn);
  return o.text();
}

TEST(JSONDiff, WritersAgreeWithGo) {
  std::mt19937 rng(20261224);
  struct Written {
    std::string what;
    std::string compact;   // empty: not compared
    std::string indented;  // empty: not compared
  };
  std::vector<std::string> lines;
  std::vector<Written> ours;
  for (int i = 0; i < 300; ++i) {
    ConfigPayload c = RandomConfig(rng);
    Canon o;
    o.Config(c);
    lines.push_back("config " + o.text());
    const json::Record r = ConfigPayloadToJSON(c);
    ours.push_back({"config " + o.text(), json::WriteCompact(r), json::WriteIndented(r)});
  }
  for (int i = 0; i < 200; ++i) {
    AppState s{RandomText(rng), RandomText(rng), rng() % 2 == 0, rng() % 2 == 0,
               rng() % 2 == 0, rng() % 2 == 0};
    Canon o;
    o.State(s);
    lines.push_back("state " + o.text());
    ours.push_back({"state " + o.text(), "", WriteAppState(s)});
  }
  for (int i = 0; i < 200; ++i) {
    std::map<std::string, std::string> m = RandomStrMap(rng).value_or(
        std::map<std::string, std::string>{{RandomText(rng), RandomText(rng)}});
    Canon o;
    o.StrMap(m);
    lines.push_back("strmap " + o.text());
    // As the request bodies and the error answers are built: a map of texts.
    json::Value v = json::Value::object();
    for (const auto& [k, val] : m) v[k] = val;
    ours.push_back({"strmap " + o.text(), json::WriteCompact(v), json::WriteIndented(v)});
  }
  for (int i = 0; i < 200; ++i) {
    StatusValues v = RandomStatus(rng);
    lines.push_back("status " + StatusCanon(v));
    const std::string direct = WriteStatusValues(v);
    EXPECT_EQ(direct, WriteStatusReport(StatusReportOf(v)));
    ours.push_back({"status " + StatusCanon(v), direct, ""});
  }
  const std::vector<std::string> go = RunGo("write", lines);
  ASSERT_EQ(ours.size(), go.size());
  int differences = 0;
  for (size_t i = 0; i < ours.size() && differences < 10; ++i) {
    const size_t space = go[i].find(' ');
    ASSERT_NE(std::string::npos, space) << go[i];
    const std::string go_compact = go[i].substr(0, space), go_indented = go[i].substr(space + 1);
    if (!ours[i].compact.empty() && Hex(ours[i].compact) != go_compact) {
      ++differences;
      ADD_FAILURE() << ours[i].what << "\n  ours: " << Hex(ours[i].compact)
                    << "\n  Go:   " << go_compact;
    }
    if (!ours[i].indented.empty() && Hex(ours[i].indented) != go_indented) {
      ++differences;
      ADD_FAILURE() << ours[i].what << "\n  ours: " << Hex(ours[i].indented)
                    << "\n  Go:   " << go_indented;
    }
  }
}

}  // namespace
}  // namespace quenvar
