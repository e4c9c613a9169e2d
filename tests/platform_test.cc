// The calls whose body differs between Linux and macOS: the digest and the
// random source, descriptors kept out of children, sends that never raise
// SIGPIPE, the packet filter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_util.h"

namespace quenvar::platform {
namespace {

using testing::EnterNewNetworkNamespace;
using testing::Hex;
using testing::TempDir;

extern "C" char** environ;

// What the environment may say to a program that runs as root: the variables
// of the TLS libraries, the loaders and the C library go, those of the user's
// session stay, PATH becomes the system's directories.
TEST(Environment, CleanedOfWhatSteersRoot) {
  static const struct {
    const char* name;
    bool kept;
  } cases[] = {
      {"SSLKEYLOGFILE", false},
      {"SSL_CERT_FILE", false},
      {"SSL_CERT_DIR", false},
      {"OPENSSL_CONF", false},
      {"OPENSSL_MODULES", false},
      {"CURL_CA_BUNDLE", false},
      {"CURL_HOME", false},
      {"LD_PRELOAD", false},
      {"LD_LIBRARY_PATH", false},
      {"DYLD_INSERT_LIBRARIES", false},
      {"GCONV_PATH", false},
      {"LOCPATH", false},
      {"GLIBC_TUNABLES", false},
      {"MALLOC_CONF", false},
      {"HOSTALIASES", false},
      {"RES_OPTIONS", false},
      {"BROWSER", false},
      {"HOME", true},
      {"SUDO_USER", true},
      {"LANG", true},
      {"DISPLAY", true},
      {"XDG_RUNTIME_DIR", true},
      {"ASAN_OPTIONS", true},
      {"SSLKEYLOGFILE_OLD", true},
      {"OPENSSL", true},
      {"CURL", true},
      {"LD", true},
      {"XLD_PRELOAD", true},
  };
  std::vector<std::string> saved;
  for (char** e = environ; *e != nullptr; ++e) saved.emplace_back(*e);
  for (const auto& c : cases) ASSERT_EQ(0, ::setenv(c.name, "/tmp/quenvar-steer", 1));
  ASSERT_EQ(0, ::setenv("PATH", "/tmp/quenvar-steer:/usr/bin", 1));
  CleanEnvironment();
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    if ((std::getenv(c.name) != nullptr) != c.kept) wrong.emplace_back(c.name);
  }
  const std::string path = Getenv("PATH");
  for (const auto& c : cases) ::unsetenv(c.name);
  for (const std::string& entry : saved) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  EXPECT_EQ(std::vector<std::string>(), wrong);
  EXPECT_EQ("/usr/bin:/bin:/usr/sbin:/sbin", path);
}

TEST(Sha256, KnownDigests) {
  static const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.digest, Hex(Sha256(c.input))) << c.input.size() << " bytes";
  }
}

TEST(RandomBytes, GivesWhatIsAskedAndNeverTheSameTwice) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{4096}}) {
    Result<std::string> r = RandomBytes(n);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(n, r->size());
  }
  Result<std::string> a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::string(32, '\0'), *a);
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptors, MadeOutOfReachOfChildren) {
  int sock = OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(CloseOnExec(sock));
  CloseFd(sock);

  int fds[2];
  ASSERT_EQ(0, OpenPipe(fds));
  EXPECT_TRUE(CloseOnExec(fds[0]));
  EXPECT_TRUE(CloseOnExec(fds[1]));
  CloseFd(fds[0]);
  CloseFd(fds[1]);

  // A connection accepted by a library, without the flag, gets it.
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  ASSERT_FALSE(CloseOnExec(pair[0]));
  PrepareConnection(pair[0]);
  EXPECT_TRUE(CloseOnExec(pair[0]));
  CloseFd(pair[0]);
  CloseFd(pair[1]);
}

// Writing to a connection whose peer is gone fails instead of killing the
// process, even where SIGPIPE has its default action (a forked child tries).
TEST(Descriptors, SendToAClosedPeerRaisesNoSigpipe) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  PrepareConnection(pair[0]);
  CloseFd(pair[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const char data[] = "lost";
    bool sent = SendAll(pair[0], data, sizeof data);
    _exit(!sent && errno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  CloseFd(pair[0]);
  EXPECT_TRUE(WIFEXITED(status)) << WaitStatusText(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the send did not fail with EPIPE";
}

std::string Listing() {
  Result<std::string> r = ReadFirewallRules();
  return r.ok() ? *r : "error: " + r.status().message();
}

// The rules go in, are listed, are announced when someone else changes them,
// and come out again, all inside a namespace that the test's thread made, so
// nothing reaches the host's own rules. A script nft refuses is an error with
// nft's words, and the rules before it stay.
TEST(Firewall, PutInForceListedWatchedAndRemoved) {
  if (::access("/usr/sbin/nft", X_OK) != 0 && ::access("/sbin/nft", X_OK) != 0) {
    GTEST_SKIP() << "no nft";
  }
  TempDir runtime;
  bool entered = false;
  std::thread inside([&] {
    if (!(entered = EnterNewNetworkNamespace())) return;
    EXPECT_EQ("", Listing());
    const std::string table = "table inet quenvar";
    const std::string script = table + "\ndelete " + table + "\n" + table +
                               " {\n\tchain output {\n\t\ttype filter hook output priority "
                               "filter; policy drop;\n\t\toifname \"lo\" accept\n\t}\n}\n";
    Status loaded = LoadFirewallRules(script, runtime.path());
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const std::string listed = Listing();
    EXPECT_EQ(0u, listed.rfind(table + " {", 0)) << listed;
    EXPECT_NE(std::string::npos, listed.find("policy drop")) << listed;
    EXPECT_EQ(listed, Listing());

    Result<std::unique_ptr<FirewallChanges>> changes = WatchFirewallChanges();
    ASSERT_TRUE(changes.ok()) << changes.status().message();
    Result<CommandOutput> foreign = RunCapture(
        {"/usr/sbin/nft", "add", "chain", "inet", "quenvar", "extra"}, /*merge_stderr=*/true);
    ASSERT_TRUE(foreign.ok() && foreign->success());
    Result<bool> seen = (*changes)->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(seen.ok()) << seen.status().message();
    EXPECT_TRUE(*seen);
    EXPECT_NE(listed, Listing());

    Status refused = LoadFirewallRules(table + " {\n\tbogus\n}\n", runtime.path());
    EXPECT_EQ(0u, refused.message().rfind("nft: exit status 1: ", 0)) << refused.message();
    EXPECT_NE(std::string::npos, refused.message().find("bogus")) << refused.message();
    EXPECT_NE(std::string::npos, Listing().find("chain extra"));

    Status removed = RemoveFirewallRules(runtime.path());
    EXPECT_TRUE(removed.ok()) << removed.message();
    EXPECT_EQ("", Listing());
    removed = RemoveFirewallRules(runtime.path());
    EXPECT_TRUE(removed.ok()) << removed.message();  // nothing to remove
  });
  inside.join();
  if (!entered) GTEST_SKIP() << "cannot make a network namespace (needs root on Linux)";
}

}  // namespace
}  // namespace quenvar::platform
