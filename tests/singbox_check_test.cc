// The generated documents against the real sing-box: every document that the
// client would run must pass the core's own "check", and the documents that
// the core cannot use must be refused by it for the expected reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin_lists.h"
#include "config/singbox_config.h"
#include "json/json.h"
#include "platform/process.h"
#include "test_util.h"

namespace quenvar {
namespace {

using json::Value;
using Strings = std::vector<std::string>;

constexpr char kCore[] = QUENVAR_SINGBOX;
constexpr int kWorkers = 8;

// Real REALITY public keys (32 bytes, unpadded base64url) and hex short IDs.
constexpr char kPbkRu3[] = "nOJivoI9jpsZcwGIRvYp4SUKXGLsMxGcybswhzdU9gw";
constexpr char kPbkRu1[] = "lpJNZkt6A-hR1jWLR-IekpRRBiR1TS4Pt0ZPNvkCrFs";
constexpr char kPbkDe1[] = "KgqS88m6OOYijKX15yI40GqGul4p3ca6x8FtZ7xxPj0";

void RequireCore() {
  ASSERT_STRNE("", kCore)
      << "QUENVAR_SINGBOX is empty: configure with -DQUENVAR_SINGBOX_FOR_TESTS=<path of sing-box>";
  ASSERT_EQ(0, ::access(kCore, X_OK)) << "sing-box is not an executable file: " << kCore;
}

struct CoreRun {
  bool ok = false;
  std::string output;
};

// Runs the core in dir, which also serves as its home, and collects what it says.
CoreRun RunCore(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, "HOME=" + dir, kCore};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-D", dir, "--disable-color"});
  Result<platform::CommandOutput> out = platform::RunCapture(argv, true);
  if (!out.ok()) return {false, "cannot start sing-box: " + out.status().message()};
  return {out->success(), out->output};
}

CoreRun CheckDocument(const std::string& dir, const Value& doc) {
  std::string file = dir + "/singbox.json";
  testing::WriteAll(file, json::WriteIndented(doc));
  return RunCore(dir, {"check", "-c", file});
}

// Rule-set directories as the resource directory may hold them, with .srs
// files compiled by the core from the sources kept beside the tests.
struct ResourceDirs {
  testing::TempDir none, geoip, all;
};

void CompileRuleSets(const ResourceDirs& dirs) {
  const std::string sources = std::string(QUENVAR_SOURCE_DIR) + "/tests/fixtures/rulesets/";
  for (const char* name : {"geosite-category-ru", "geoip-ru", "geosite-cn", "geoip-cn"}) {
    std::string srs = dirs.all.Join(std::string(name) + ".srs");
    CoreRun r = RunCore(dirs.all.path(),
                        {"rule-set", "compile", "--output", srs, sources + name + ".json"});
    ASSERT_TRUE(r.ok) << "compiling " << name << ": " << r.output;
    ASSERT_TRUE(std::filesystem::exists(srs)) << srs;
  }
  for (const char* name : {"geoip-ru.srs", "geoip-cn.srs"}) {
    std::filesystem::copy_file(dirs.all.Join(name), dirs.geoip.Join(name));
  }
}

// A table of documents checked by a pool of workers, each in its own directory.
struct Job {
  std::string name;
  Value doc;
  CoreRun result;
};

void RunChecks(std::vector<Job>* jobs) {
  testing::TempDir work;
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < kWorkers; ++w) {
    pool.emplace_back([&] {
      for (size_t k = next++; k < jobs->size(); k = next++) {
        std::string dir = work.Join("case-" + std::to_string(k));
        std::filesystem::create_directory(dir);
        (*jobs)[k].result = CheckDocument(dir, (*jobs)[k].doc);
      }
    });
  }
  for (std::thread& t : pool) t.join();
}

// ---- Accounts ----

enum class NodeSet { kBoth, kOnlyRu1, kExtraName, kEmptyHost };
enum class RuleSets { kNone, kGeoip, kAll };

const char* Name(NodeSet n) {
  switch (n) {
    case NodeSet::kBoth: return "both";
    case NodeSet::kOnlyRu1: return "only-ru1";
    case NodeSet::kExtraName: return "extra-name";
    case NodeSet::kEmptyHost: return "empty-host";
  }
  return "?";
}

const char* Name(RuleSets r) {
  switch (r) {
    case RuleSets::kNone: return "none";
    case RuleSets::kGeoip: return "geoip";
    case RuleSets::kAll: return "all";
  }
  return "?";
}

NodeConfig Node(const char* host, int64_t base, const char* pbk, const char* sid, const char* obfs,
                bool hy2) {
  return {.Host = host, .Vless = base, .AI = base + 1, .Hy2 = hy2 ? base + 2 : 0,
          .SNI = "www.lamoda.ru", .PBK = pbk, .SID = sid, .Hy2Obfs = obfs};
}

ConfigPayload Account(NodeSet nodes, bool hy2, bool messyLists) {
  ConfigPayload c;
  c.Active = true;
  c.Device.VlessUUID = "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f";
  c.Device.Hy2Password = hy2 ? "hy2-device-7c41" : "";
  std::map<std::string, NodeConfig> m;
  // ru1 has no obfuscation password: its Hysteria2 outbound goes without "obfs".
  NodeConfig ru3 = Node("203.0.113.30", 443, kPbkRu3, "491c311fde124b4d", "sal-ru3-9f2c", hy2);
  NodeConfig ru1 = Node("203.0.113.10", 8443, kPbkRu1, "0a1b2c3d", "", hy2);
  switch (nodes) {
    case NodeSet::kBoth:
      m = {{"ru3", ru3}, {"ru1", ru1}};
      break;
    case NodeSet::kOnlyRu1:
      m = {{"ru1", ru1}};
      break;
    case NodeSet::kExtraName:
      m = {{"ru3", ru3}, {"ru1", ru1},
           {"de1", Node("198.51.100.77", 2443, kPbkDe1, "85451d1f", "sal-de1", hy2)}};
      break;
    case NodeSet::kEmptyHost:
      ru3.Host = "";
      m = {{"ru3", ru3}, {"ru1", ru1}};
      break;
  }
  c.Nodes = m;
  const std::string skipped(skippedRelayAddress);
  if (messyLists) {
    c.Routing.AIDomains = Strings{"openai.com", "openai.com", "chatgpt.com"};
    c.Routing.DirectHeavyDomains =
        Strings{" steamcontent.com ", "STEAMCONTENT.COM", "steamcontent.com", "", operatorDomains()[0]};
    c.Routing.DirectRUDomains = Strings{"\u00a0lenta.ru\u3000", "lenta.ru", "", "ya.ru"};
    c.Routing.RelayIPs = Strings{"198.51.100.20", "198.51.100.20", skipped, "", "192.0.2.55"};
    c.Routing.DirectIPs = Strings{" 192.0.2.55 ", "192.0.2.55", "\t198.51.100.20", "", "203.0.113.10"};
  } else {
    c.Routing.AIDomains = Strings{"openai.com", "anthropic.com"};
    c.Routing.DirectHeavyDomains = Strings{"steamcontent.com"};
    c.Routing.DirectRUDomains = Strings{"lenta.ru"};
    c.Routing.RelayIPs = Strings{"198.51.100.20"};
    c.Routing.DirectIPs = Strings{"192.0.2.55"};
  }
  return c;
}

const std::string& DirOf(const ResourceDirs& dirs, RuleSets r) {
  switch (r) {
    case RuleSets::kNone: return dirs.none.path();
    case RuleSets::kGeoip: return dirs.geoip.path();
    case RuleSets::kAll: break;
  }
  return dirs.all.path();
}

std::string Describe(const Job& j) {
  return j.name + "\n" + j.result.output;
}

// Every combination of modes, nodes, Hysteria2, rule-set files and list shapes.
TEST(SingboxCheck, EveryUsableDocumentPassesTheCoreCheck) {
  ASSERT_NO_FATAL_FAILURE(RequireCore());
  ResourceDirs dirs;
  ASSERT_NO_FATAL_FAILURE(CompileRuleSets(dirs));

  std::vector<Job> jobs;
  for (int modes = 0; modes < 4; ++modes) {
    const bool vpnOn = modes & 1, aiOn = modes & 2;
    for (bool abOn : {false, true}) {
      for (NodeSet nodes : {NodeSet::kBoth, NodeSet::kOnlyRu1, NodeSet::kExtraName, NodeSet::kEmptyHost}) {
        for (bool hy2 : {false, true}) {
          for (RuleSets rs : {RuleSets::kNone, RuleSets::kGeoip, RuleSets::kAll}) {
            for (bool messy : {false, true}) {
              std::string name = std::string("vpn=") + (vpnOn ? "on" : "off") +
                                 " ai=" + (aiOn ? "on" : "off") + " relays=" + (abOn ? "on" : "off") +
                                 " nodes=" + Name(nodes) + " hy2=" + (hy2 ? "yes" : "no") +
                                 " rule-sets=" + Name(rs) + " lists=" + (messy ? "messy" : "plain");
              Value doc = BuildSingboxConfig(vpnOn, aiOn, abOn, DirOf(dirs, rs), "darwin",
                                             Account(nodes, hy2, messy));
              if (!vpnOn && !aiOn) {
                // The client never runs such a document, but it is still built whole.
                EXPECT_EQ(5u, doc.size()) << name;
                EXPECT_EQ("direct", doc.at("route").at("final")) << name;
                continue;
              }
              // As a start runs it: with the core's control API, and on a
              // host without IPv6 also without the tunnel's IPv6 address.
              AddCoreAPI({.port = 40000 + static_cast<int>(jobs.size()), .secret = "f00d"},
                         &doc);
              if (messy) DropTunIPv6(&doc);
              jobs.push_back({name, std::move(doc), {}});
            }
          }
        }
      }
    }
  }

  RunChecks(&jobs);
  for (const Job& j : jobs) EXPECT_TRUE(j.result.ok) << Describe(j);
}

// The Linux form of the inbound (named interface) is accepted too.
TEST(SingboxCheck, LinuxInterfaceNamePasses) {
  ASSERT_NO_FATAL_FAILURE(RequireCore());
  ResourceDirs dirs;
  ASSERT_NO_FATAL_FAILURE(CompileRuleSets(dirs));
  std::vector<Job> jobs;
  for (bool vpnOn : {false, true}) {
    Value doc = BuildSingboxConfig(vpnOn, true, true, dirs.all.path(), "linux",
                                   Account(NodeSet::kBoth, true, true));
    ASSERT_EQ("Quenvar", doc.at("inbounds")[0].at("interface_name"));
    jobs.push_back({std::string("linux vpn=") + (vpnOn ? "on" : "off"), std::move(doc), {}});
  }
  RunChecks(&jobs);
  for (const Job& j : jobs) EXPECT_TRUE(j.result.ok) << Describe(j);
}

// Documents the core cannot use: the generator copies what the account holds,
// and the check is what stops such a document before the tunnel starts.
TEST(SingboxCheck, UnusableDocumentsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(RequireCore());
  ResourceDirs dirs;
  ASSERT_NO_FATAL_FAILURE(CompileRuleSets(dirs));

  ConfigPayload noNodes = Account(NodeSet::kBoth, true, false);
  noNodes.Nodes = std::nullopt;
  ConfigPayload otherNames = Account(NodeSet::kBoth, true, false);
  otherNames.Nodes = std::map<std::string, NodeConfig>{
      {"de1", (*otherNames.Nodes)["ru3"]}, {"RU1", (*otherNames.Nodes)["ru1"]}};
  ConfigPayload paddedRelay = Account(NodeSet::kBoth, true, false);
  paddedRelay.Routing.RelayIPs = Strings{"198.51.100.20 "};
  ConfigPayload emptyAIDomain = Account(NodeSet::kBoth, true, false);
  emptyAIDomain.Routing.AIDomains = Strings{"openai.com", ""};

  // The obfuscation object with an empty password, as a node without one would
  // get it if "obfs" were always written.
  Value emptyObfs = BuildSingboxConfig(true, true, true, dirs.all.path(), "darwin",
                                       Account(NodeSet::kBoth, true, false));
  for (Value& o : emptyObfs.at("outbounds")) {
    if (o.at("tag") == "ru1-hy2") {
      ASSERT_FALSE(o.contains("obfs"));
      o["obfs"] = {{"type", "salamander"}, {"password", ""}};
    }
  }

  auto build = [&](bool vpnOn, bool aiOn, const ConfigPayload& cfg) {
    return BuildSingboxConfig(vpnOn, aiOn, true, dirs.all.path(), "darwin", cfg);
  };
  const struct {
    const char* name;
    Value doc;
    const char* reason;  // part of the core's complaint
  } cases[] = {
      {"no nodes, main VPN", build(true, false, noNodes), "missing tags"},
      {"no nodes, AI path", build(false, true, noNodes), "missing tags"},
      {"only other node names", build(true, true, otherNames), "missing tags"},
      {"relay address with a trailing space", build(true, true, paddedRelay),
       "ParsePrefix(\"198.51.100.20 /32\")"},
      {"empty AI domain", build(false, true, emptyAIDomain), "empty item is not allowed"},
      {"empty obfuscation password", emptyObfs, "missing obfs password"},
  };
  std::vector<Job> jobs;
  for (const auto& c : cases) jobs.push_back({c.name, c.doc, {}});
  RunChecks(&jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_FALSE(jobs[i].result.ok) << Describe(jobs[i]);
    EXPECT_NE(std::string::npos, jobs[i].result.output.find("FATAL")) << Describe(jobs[i]);
    EXPECT_NE(std::string::npos, jobs[i].result.output.find(cases[i].reason)) << Describe(jobs[i]);
  }
}

}  // namespace
}  // namespace quenvar
