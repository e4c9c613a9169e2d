// nftables through the nft command: a script is one transaction, so a change
// of the table never leaves it half made. The kernel announces every change
// of the ruleset to the nftables group of netfilter's netlink socket.
#include <fcntl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/anonymous_file.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/process.h"
#include "util/text.h"

namespace quenvar::platform {
namespace {

// Where Debian's nftables puts the command (never looked up on PATH: the
// program runs as root from a user's shell).
constexpr const char* kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft"};
// nft's answer is short; more is a fault of its own and is cut.
constexpr size_t kMaxErrorText = 2000;

Result<std::string> NftPath() {
  for (const char* path : kNftPaths) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return Status::Error("nft не найден (пакет nftables)");
}

std::string TableName() {
  return std::string(kNftFamily) + " " + std::string(kNftTable);
}

Result<CommandOutput> RunNft(const std::vector<std::string>& args, int inherit_fd = -1) {
  Result<std::string> nft = NftPath();
  if (!nft.ok()) return nft.status();
  std::vector<std::string> argv = {*nft};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCapture(argv, /*merge_stderr=*/true, inherit_fd);
}

Status FailedNft(const CommandOutput& out) {
  const std::string text = Excerpt(TrimSpace(out.output), kMaxErrorText);
  return Status::Error("nft: " + WaitStatusText(out.wait_status) + (text.empty() ? "" : ": ") +
                       text);
}

class NftablesChanges : public FirewallChanges {
 public:
  NftablesChanges(int socket, int wakeRead, int wakeWrite)
      : socket_(socket), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~NftablesChanges() override {
    ::close(socket_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Result<bool> Wait(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
    int n;
    do {
      n = ::poll(fds, 2, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status::FromErrno("nftables watch: poll", errno);
    // The wake byte stays: every later Wait returns at once too.
    if (fds[1].revents != 0) return true;
    if (fds[0].revents == 0) return false;
    // What the messages say does not matter: the table is read again whole.
    char buf[8192];
    for (;;) {
      ssize_t got = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    return true;
  }

  void Interrupt() override {
    const char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);
  }

 private:
  const int socket_;
  const int wakeRead_;
  const int wakeWrite_;
};

}  // namespace

const PacketFilter kPacketFilter = PacketFilter::kNftables;
const bool kSocketMarks = true;

Status LoadFirewallRules(std::string_view rules, const std::string& runtime_dir) {
  // The script reaches nft as a sealed file without a name: nothing else can
  // change it between our write and nft's read.
  Result<int> fd = CreateAnonymousFile(rules, runtime_dir);
  if (!fd.ok()) return fd.status();
  Result<CommandOutput> out = RunNft({"-f", kInheritedPath}, *fd);
  CloseFd(*fd);
  if (!out.ok()) return out.status();
  if (!out->success()) return FailedNft(*out);
  return Status::OK();
}

Status RemoveFirewallRules(const std::string& runtime_dir) {
  const std::string table = "table " + TableName() + "\n";
  return LoadFirewallRules(table + "delete " + table, runtime_dir);
}

Result<std::string> ReadFirewallRules() {
  Result<CommandOutput> table =
      RunNft({"list", "table", std::string(kNftFamily), std::string(kNftTable)});
  if (!table.ok()) return table.status();
  if (table->success()) return table->output;
  // nft's words for a table that is not there (they are never translated).
  if (table->output.find("No such file or directory") != std::string::npos) return std::string();
  return FailedNft(*table);
}

Result<std::unique_ptr<FirewallChanges>> WatchFirewallChanges() {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (sock < 0) return Status::FromErrno("nftables watch: socket", errno);
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  int group = NFNLGRP_NFTABLES;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    int err = errno;
    ::close(sock);
    return Status::FromErrno("nftables watch: subscribe", err);
  }
  int wake[2];
  if (OpenPipe(wake) != 0) {
    int err = errno;
    ::close(sock);
    return Status::FromErrno("nftables watch: pipe", err);
  }
  ::fcntl(wake[1], F_SETFL, ::fcntl(wake[1], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<FirewallChanges>(new NftablesChanges(sock, wake[0], wake[1]));
}

}  // namespace quenvar::platform
