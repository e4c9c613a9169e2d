// The owner of a loopback connection's peer (platform/peer.h): real
// connections made by children of other users, through each of Linux's two
// sources; the rows of /proc/net/tcp; and macOS's pcblist_n records, laid out
// here byte by byte as its kernel lays them out.
#include "platform/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "test_util.h"

namespace quenvar {
namespace {

using platform::ProcNetTcpRow;
using platform::TcpEnds;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A connection to 127.0.0.1:port made by a child of user uid (its group uid,
// no other groups), over an IPv4 socket or a dual-stack IPv6 one. The child
// holds the connection until Close (or the object goes).
class ConnectionFrom {
 public:
  ConnectionFrom(uint32_t uid, int port, bool dualStack) {
    int ready[2], control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      const gid_t gid = static_cast<gid_t>(uid);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
      int fd;
      int rc;
      if (dualStack) {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;  // ::ffff:127.0.0.1
        std::memcpy(&a.sin6_addr.s6_addr[12], &kLoopback, 4);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = kLoopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      const char said = rc == 0 ? 'c' : 'e';
      if (::write(ready[1], &said, 1) != 1) ::_exit(121);
      char how = 0;
      if (::read(control[0], &how, 1) == 1 && how == 'r') {
        linger reset = {1, 0};  // the close sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    char said = 0;
    connected_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'c';
    ::close(ready[0]);
  }
  ~ConnectionFrom() {
    Close(false);
  }
  bool connected() const { return connected_; }

  // The child closes its socket (reset: with RST instead of FIN) and ends.
  void Close(bool reset) {
    if (pid_ <= 0) return;
    const char how = reset ? 'r' : 'f';
    (void)::write(control_, &how, 1);
    ::close(control_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  bool connected_ = false;
};

// A listening socket on 127.0.0.1, on a port the system chose.
class Listener {
 public:
  Listener() {
    fd_ = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection, as this process holds it.
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Source {
  const char* name;
  std::function<Result<uint32_t>(const TcpEnds&)> ask;
};
const Source kSources[] = {
#ifdef __linux__
    {"sock_diag", platform::OwnerOfPeerBySockDiag},
    {"/proc/net", platform::OwnerOfPeerByProcNet},
    {"either", platform::OwnerOfPeer},
#else
    {"pcblist_n", platform::OwnerOfPeer},
#endif
};

TEST(Peer, EachSourceTellsTheCallersUser) {
  ASSERT_EQ(0u, ::geteuid()) << "callers of other users are made by dropping root";
  static const struct {
    uint32_t uid;
    bool dualStack;
  } cases[] = {
      {0, false},
      {65534, false},
      {4242, false},
      {4242, true},  // a dual-stack socket connected to IPv4's loopback
  };
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  const bool hasIPv6 = v6 >= 0;
  if (hasIPv6) ::close(v6);
  Listener listener;
  ASSERT_NE(0, listener.port());
  for (const auto& c : cases) {
    if (c.dualStack && !hasIPv6) continue;  // a kernel without IPv6
    SCOPED_TRACE("uid " + std::to_string(c.uid) + (c.dualStack ? ", dual-stack" : ""));
    ConnectionFrom peer(c.uid, listener.port(), c.dualStack);
    ASSERT_TRUE(peer.connected());
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    Result<TcpEnds> ends = platform::EndsOf(fd);
    ASSERT_TRUE(ends.ok()) << ends.status().message();
    EXPECT_EQ(kLoopback, ends->localAddress);
    EXPECT_EQ(listener.port(), ends->localPort);
    EXPECT_EQ(kLoopback, ends->remoteAddress);
    for (const Source& s : kSources) {
      Result<uint32_t> owner = s.ask(*ends);
      ASSERT_TRUE(owner.ok()) << s.name << ": " << owner.status().message();
      EXPECT_EQ(c.uid, *owner) << s.name;
    }
    ::close(fd);
  }
}

// A peer that has closed its socket leaves it lingering in the kernel with no
// process holding it (FIN_WAIT, or TIME_WAIT once this end has closed too,
// where both tables name uid 0 for it): it must not pass for anyone's, least
// of all root's.
TEST(Peer, AClosedPeerHasNoOwner) {
  ASSERT_EQ(0u, ::geteuid());
  enum How { kClosed, kReset, kTimeWait };
  Listener listener;
  ASSERT_NE(0, listener.port());
#ifdef __linux__
  const How hows[] = {kClosed, kReset, kTimeWait};  // TIME_WAIT is seen in /proc/net/tcp
#else
  const How hows[] = {kClosed, kReset};
#endif
  for (How how : hows) {
    SCOPED_TRACE(how == kClosed ? "closed" : how == kReset ? "reset" : "in TIME_WAIT");
    ConnectionFrom peer(4242, listener.port(), false);
    ASSERT_TRUE(peer.connected());
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    Result<TcpEnds> ends = platform::EndsOf(fd);
    ASSERT_TRUE(ends.ok());
    Result<uint32_t> before = platform::OwnerOfPeer(*ends);
    ASSERT_TRUE(before.ok()) << before.status().message();
    ASSERT_EQ(4242u, *before);
    peer.Close(how == kReset);
    // This end has seen the close (or the reset) once a read returns at once.
    ASSERT_TRUE(testing::WaitUntil(
        [fd] {
          char byte;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        10000));
    if (how == kTimeWait) {
      ::close(fd);
      fd = -1;
      const TcpEnds theirs = ends->Reversed();
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            for (const ProcNetTcpRow& r :
                 platform::ParseProcNetTcp(testing::ReadAll("/proc/net/tcp"))) {
              if (r.ends == theirs) return r.state == 0x06 && r.uid == 0 && r.inode == 0;
            }
            return false;
          },
          10000));
    }
    for (const Source& s : kSources) {
      Result<uint32_t> owner = s.ask(*ends);
      EXPECT_FALSE(owner.ok()) << s.name << " named uid " << (owner.ok() ? *owner : 0);
    }
    if (fd >= 0) ::close(fd);
  }
}

// Lookups from many threads at once (as connections are accepted) each get the
// answer for their own connection, never another's.
TEST(Peer, LookupsAtOnceEachGetTheirOwnAnswer) {
  ASSERT_EQ(0u, ::geteuid());
  Listener listener;
  ASSERT_NE(0, listener.port());
  const uint32_t uids[] = {4242, 65534, 4243};
  std::vector<std::unique_ptr<ConnectionFrom>> peers;
  std::vector<TcpEnds> ends;
  std::vector<int> fds;
  for (uint32_t uid : uids) {
    peers.push_back(std::make_unique<ConnectionFrom>(uid, listener.port(), false));
    ASSERT_TRUE(peers.back()->connected());
    fds.push_back(listener.Accept());
    Result<TcpEnds> e = platform::EndsOf(fds.back());
    ASSERT_TRUE(e.ok());
    ends.push_back(*e);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t k = static_cast<size_t>(t + i) % ends.size();
        Result<uint32_t> owner = platform::OwnerOfPeer(ends[k]);
        if (!owner.ok() || *owner != uids[k]) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  for (int fd : fds) ::close(fd);
}

// ---- The listener on a port ----

struct ListenerSource {
  const char* name;
  std::function<Result<std::optional<uint32_t>>(uint16_t)> ask;
};
const ListenerSource kListenerSources[] = {
#ifdef __linux__
    {"sock_diag", platform::OwnerOfLoopbackListenerBySockDiag},
    {"/proc/net", platform::OwnerOfLoopbackListenerByProcNet},
#endif
    {"either", platform::OwnerOfLoopbackListener},
};

// Whose is the listener that a connection to 127.0.0.1:port reaches, made by
// children of other users on each kind of address; once it is gone, none.
TEST(LoopbackListener, EachSourceTellsWhoseItIs) {
  ASSERT_EQ(0u, ::geteuid()) << "listeners of other users are made by dropping root";
  using Address = testing::ListenerAs::Address;
  static const struct {
    uint32_t uid;
    Address address;
    const char* name;
  } cases[] = {
      {0, Address::kLoopback, "root on 127.0.0.1"},
      {65534, Address::kLoopback, "nobody on 127.0.0.1"},
      {4242, Address::kEveryAddress, "4242 on 0.0.0.0"},
      {4242, Address::kDualStack, "4242 on [::], dual-stack"},
  };
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  const bool hasIPv6 = v6 >= 0;
  if (hasIPv6) ::close(v6);
  for (const auto& c : cases) {
    if (c.address == Address::kDualStack && !hasIPv6) continue;
    SCOPED_TRACE(c.name);
    int port;
    {
      testing::ListenerAs listener(c.uid, 0, c.address);
      port = listener.port();
      ASSERT_NE(0, port);
      for (const ListenerSource& s : kListenerSources) {
        Result<std::optional<uint32_t>> owner = s.ask(static_cast<uint16_t>(port));
        ASSERT_TRUE(owner.ok()) << s.name << ": " << owner.status().message();
        ASSERT_TRUE(owner->has_value()) << s.name;
        EXPECT_EQ(c.uid, **owner) << s.name;
      }
    }
    for (const ListenerSource& s : kListenerSources) {
      Result<std::optional<uint32_t>> owner = s.ask(static_cast<uint16_t>(port));
      ASSERT_TRUE(owner.ok()) << s.name << ": " << owner.status().message();
      EXPECT_FALSE(owner->has_value()) << s.name << " named uid " << owner->value_or(0);
    }
  }
}

// Sockets on the port that a connection to 127.0.0.1 never reaches are no
// listener of it: one on another loopback address, a connection's own end.
TEST(LoopbackListener, OnlyAListenerThatTakesTheConnectionCounts) {
  ASSERT_EQ(0u, ::geteuid());
#ifdef __linux__
  testing::ListenerAs elsewhere(4242, 0, testing::ListenerAs::Address::kOtherLoopback);
  ASSERT_NE(0, elsewhere.port());
  for (const ListenerSource& s : kListenerSources) {
    Result<std::optional<uint32_t>> owner = s.ask(static_cast<uint16_t>(elsewhere.port()));
    ASSERT_TRUE(owner.ok()) << s.name << ": " << owner.status().message();
    EXPECT_FALSE(owner->has_value()) << s.name << " named uid " << owner->value_or(0);
  }
#endif
  // A connection from a client of 4242, whose own end has a local port too.
  Listener listener;
  ASSERT_NE(0, listener.port());
  ConnectionFrom peer(4242, listener.port(), false);
  ASSERT_TRUE(peer.connected());
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  Result<TcpEnds> ends = platform::EndsOf(fd);
  ASSERT_TRUE(ends.ok());
  for (const ListenerSource& s : kListenerSources) {
    Result<std::optional<uint32_t>> theirs = s.ask(ends->remotePort);
    ASSERT_TRUE(theirs.ok()) << s.name << ": " << theirs.status().message();
    EXPECT_FALSE(theirs->has_value()) << s.name << " named uid " << theirs->value_or(0);
    Result<std::optional<uint32_t>> ours = s.ask(ends->localPort);
    ASSERT_TRUE(ours.ok() && ours->has_value()) << s.name;
    EXPECT_EQ(::geteuid(), **ours) << s.name;
  }
  ::close(fd);
}

TEST(Peer, EndsOfASocketWithoutPeerFail) {
  Listener listener;
  int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(platform::EndsOf(fd).ok());  // not connected
  ::close(fd);
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  EXPECT_FALSE(platform::EndsOf(pair[0]).ok());  // not IPv4
  ::close(pair[0]);
  ::close(pair[1]);
}

// ---- /proc/net/tcp and tcp6 ----

// Lines as the kernel writes them (x86_64: each 32-bit word of an address
// printed as it lies in memory, little-endian).
TEST(ProcNetTcp, RowsOfBothTables) {
  static const struct {
    const char* line;
    bool parsed;
    ProcNetTcpRow want;
  } cases[] = {
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       false, {}},
      {"   0: 00000000:4A1B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
       "0 98765 1 0000000000000000 100 0 0 10 0",
       true, {true, {0, 18971, 0, 0}, 0x0A, 0, 98765}},
      {"   1: 0100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000  1000        "
       "0 123456 1 0000000000000000 20 4 30 10 -1",
       true, {true, {kLoopback, 54000, kLoopback, 18971}, 0x01, 1000, 123456}},
      // In TIME_WAIT: no process holds it, and it is listed as root's.
      {"   2: 0100007F:D2F2 0100007F:4A1B 06 00000000:00000000 03:000016A8 00000000     0        "
       "0 0 3 0000000000000000",
       true, {true, {kLoopback, 54002, kLoopback, 18971}, 0x06, 0, 0}},
      {"   3: 0100007f:d2f4 0100007f:4a1b 01 00000000:00000000 00:00000000 00000000 4294967294 "
       "0 18446744073709551615 1",
       true, {true, {kLoopback, 54004, kLoopback, 18971}, 0x01, 4294967294u, UINT64_MAX}},
      // tcp6: a dual-stack socket on IPv4 addresses, and one on ::1.
      {"   0: 0000000000000000FFFF00000100007F:D2F6 0000000000000000FFFF00000100007F:4A1B 01 "
       "00000000:00000000 00:00000000 00000000  4242        0 223344 1 0000000000000000 20 4 1 10 -1",
       true, {true, {kLoopback, 54006, kLoopback, 18971}, 0x01, 4242, 223344}},
      {"   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D2F8 01 "
       "00000000:00000000 00:00000000 00000000  4242        0 223345 1",
       true, {false, {0, 8080, 0, 54008}, 0x01, 4242, 223345}},
      // Anything else.
      {"", false, {}},
      {"   1: 0100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000  1000", false,
       {}},
      {"   1: 0100007G:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000 1000 0 1", false,
       {}},
      {"   1: 100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000 1000 0 1", false,
       {}},
      {"   1: 0100007F:D2F0 0000000000000000FFFF00000100007F:4A1B 01 0:0 00:0 0 1000 0 1", false,
       {}},
      {"   1: 0100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000 4294967296 0 1",
       false, {}},
      {"   1: 0100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000 -1 0 1", false,
       {}},
      {"   x: 0100007F:D2F0 0100007F:4A1B 01 00000000:00000000 00:00000000 00000000 1000 0 1", false,
       {}},
      {"   1: 0100007F:D2F0 0100007F:4A1B 1 00000000:00000000 00:00000000 00000000 1000 0 1", false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProcNetTcpRow row;
    ASSERT_EQ(c.parsed, platform::ParseProcNetTcpLine(c.line, &row));
    if (!c.parsed) continue;
    EXPECT_EQ(c.want.ipv4, row.ipv4);
    EXPECT_EQ(c.want.ends, row.ends);
    EXPECT_EQ(c.want.state, row.state);
    EXPECT_EQ(c.want.uid, row.uid);
    EXPECT_EQ(c.want.inode, row.inode);
  }
}

TEST(ProcNetTcp, TheMachinesTableListsOurListener) {
  Listener listener;
  ASSERT_NE(0, listener.port());
  const std::vector<ProcNetTcpRow> rows =
      platform::ParseProcNetTcp(testing::ReadAll("/proc/net/tcp"));
  ASSERT_FALSE(rows.empty());
  int found = 0;
  for (const ProcNetTcpRow& r : rows) {
    if (r.state == 0x0A && r.ends.localPort == listener.port()) {
      ++found;
      EXPECT_EQ(kLoopback, r.ends.localAddress);
      EXPECT_EQ(::geteuid(), r.uid);
      EXPECT_NE(0u, r.inode);
    }
  }
  EXPECT_EQ(1, found);
}

// The listener that a connection to 127.0.0.1:18923 reaches, among rows: one
// on 127.0.0.1 before one on every address or an IPv6 one (which the tables do
// not say is dual-stack), and only listening rows of that port that a process
// holds.
TEST(ProcNetTcp, TheListenerOfAPortAmongRows) {
  const uint32_t kAny = 0;
  const uint32_t kOther = htonl(INADDR_LOOPBACK + 1);
  auto listening = [](bool ipv4, uint32_t address, uint32_t uid, uint16_t port = 18923) {
    ProcNetTcpRow r;
    r.ipv4 = ipv4;
    r.ends = {ipv4 ? address : 0, port, 0, 0};
    r.state = 0x0A;
    r.uid = uid;
    r.inode = 1000 + uid;
    return r;
  };
  ProcNetTcpRow connected = listening(true, kLoopback, 4242);
  connected.state = 0x01;
  connected.ends.remoteAddress = kLoopback;
  connected.ends.remotePort = 50000;
  ProcNetTcpRow unheld = listening(true, kLoopback, 4242);
  unheld.inode = 0;
  const struct {
    const char* name;
    std::vector<ProcNetTcpRow> rows;
    std::optional<uint32_t> uid;  // when the answer is no error
    const char* error;
  } cases[] = {
      {"none", {}, std::nullopt, nullptr},
      {"root on 127.0.0.1", {listening(true, kLoopback, 0)}, 0, nullptr},
      {"nobody on 0.0.0.0", {listening(true, kAny, 65534)}, 65534, nullptr},
      {"IPv6", {listening(false, 0, 4242)}, 4242, nullptr},
      {"127.0.0.1 before 0.0.0.0", {listening(true, kAny, 4242), listening(true, kLoopback, 0)}, 0,
       nullptr},
      {"127.0.0.1 before IPv6", {listening(true, kLoopback, 4242), listening(false, 0, 0)}, 4242,
       nullptr},
      {"shared by one user", {listening(true, kLoopback, 7), listening(true, kLoopback, 7)}, 7,
       nullptr},
      {"another loopback address", {listening(true, kOther, 4242)}, std::nullopt, nullptr},
      {"another port", {listening(true, kLoopback, 4242, 18924)}, std::nullopt, nullptr},
      {"a connection, not a listener", {connected}, std::nullopt, nullptr},
      {"held by no process", {unheld}, std::nullopt, nullptr},
      {"shared by two users", {listening(true, kLoopback, 0), listening(true, kLoopback, 4242)},
       std::nullopt, "listeners of different users share the port"},
  };
  for (const auto& c : cases) {
    Result<std::optional<uint32_t>> owner = platform::LoopbackListenerInRows(c.rows, 18923);
    if (c.error != nullptr) {
      ASSERT_FALSE(owner.ok()) << c.name;
      EXPECT_EQ(c.error, owner.status().message()) << c.name;
      continue;
    }
    ASSERT_TRUE(owner.ok()) << c.name << ": " << owner.status().message();
    EXPECT_EQ(c.uid, *owner) << c.name;
  }
}

// ---- macOS's net.inet.tcp.pcblist_n ----

// The list as macOS writes it, built record by record. Offsets and sizes are
// those of its headers (<netinet/in_pcb.h>, <sys/socketvar.h>: #pragma
// pack(4)), written out by hand here; arm64 and x86_64 are little-endian.
//   xinpgen (24):    len 0, count 4, gen 8, sogen 16
//   xinpcb_n (104):  len 0, kind 4, inpp 8, fport 16, lport 18, ppcb 20,
//                    gencnt 28, flags 36, flow 40, vflag 44, ttl 45, proto 46,
//                    faddr 48 (IPv4 in its last 4 bytes: 60), laddr 64 (76), ...
//   xsocket_n (76):  len 0, kind 4, so 8, type 16, options 20, linger 24,
//                    state 26, pcb 28, protocol 36, family 40, qlen 44, ...,
//                    uid 64, last_pid 68, e_pid 72 (later systems append more)
//   xsockbuf_n (32) twice, xsockstat_n (136), xtcpcb_n (its members unread)
// Each record is padded to a multiple of 8 bytes.
class PcbList {
 public:
  enum Kind : uint32_t {
    kSocket = 0x1, kRcvBuf = 0x2, kSndBuf = 0x4, kStats = 0x8, kInpcb = 0x10, kTcpcb = 0x20
  };
  struct Socket {
    TcpEnds ends;
    uint32_t uid = 501;
    uint64_t so = 0xfeedface;  // the kernel's handle; 0: no socket
    uint16_t state = 0x2;      // SS_ISCONNECTED; SS_NOFDREF is 0x1
    uint8_t vflag = 0x1;       // INP_IPV4; INP_IPV6 is 0x2
    int32_t protocol = 6;
    uint64_t gencnt = 7;
    uint32_t socketLen = 76;
    uint32_t options = 0;  // so_options; SO_ACCEPTCONN (0x2) for a listener
  };

  explicit PcbList(uint64_t gen = 100) { Header(gen); }

  // Appends the records of one socket; leaving one kind out cuts the set short.
  PcbList& Add(const Socket& s, uint32_t leftOut = 0) {
    if (!(leftOut & kInpcb)) {
      size_t at = Record(kInpcb, 104);
      Put(at + 16, htons(s.ends.remotePort));
      Put(at + 18, htons(s.ends.localPort));
      Put(at + 28, s.gencnt);
      Put(at + 44, s.vflag);
      Put(at + 46, uint8_t{6});
      Put(at + 60, s.ends.remoteAddress);
      Put(at + 76, s.ends.localAddress);
    }
    if (!(leftOut & kSocket)) {
      size_t at = Record(kSocket, s.socketLen);
      Put(at + 8, s.so);
      Put(at + 16, uint16_t{1});  // SOCK_STREAM
      Put(at + 20, s.options);
      Put(at + 26, s.state);
      Put(at + 36, s.protocol);
      Put(at + 40, int32_t{s.vflag == 0x2 ? 30 : 2});
      Put(at + 64, s.uid);
      Put(at + 68, int32_t{321});
    }
    if (!(leftOut & kRcvBuf)) Record(kRcvBuf, 32);
    if (!(leftOut & kSndBuf)) Record(kSndBuf, 32);
    if (!(leftOut & kStats)) Record(kStats, 136);
    if (!(leftOut & kTcpcb)) Record(kTcpcb, 204);
    return *this;
  }
  // A record of a kind the reader does not know.
  PcbList& Unknown() {
    Record(0x100, 40);
    return *this;
  }
  // The bytes with the closing header.
  std::string Bytes() const {
    PcbList closing(*this);
    closing.Header(100);
    return closing.bytes_;
  }
  std::string BytesWithoutEnd() const { return bytes_; }

 private:
  void Header(uint64_t gen) {
    const size_t at = Record(0, 24);
    Put(at + 4, uint32_t{1});
    Put(at + 8, gen);
  }
  size_t Record(uint32_t kind, uint32_t len) {
    const size_t at = bytes_.size();
    bytes_.resize(at + ((len + 7) & ~7u), '\0');
    Put(at, len);
    if (kind != 0) Put(at + 4, kind);
    return at;
  }
  template <typename T>
  void Put(size_t at, T v) {
    std::memcpy(&bytes_[at], &v, sizeof v);
  }
  std::string bytes_;
};

TEST(PcbList, FindsThePeersSocket) {
  // The peer's socket: 127.0.0.1:54000 -> 127.0.0.1:18923.
  const TcpEnds peer{kLoopback, 54000, kLoopback, 18923};
  PcbList::Socket listening{{0, 18923, 0, 0}, 0};
  PcbList::Socket ours{peer.Reversed(), 0};                          // the server's end
  PcbList::Socket samePortsV6{peer, 777, 0xbeef, 0x2, 0x2};           // an IPv6 socket
  PcbList::Socket other{{kLoopback, 54001, kLoopback, 18923}, 502};  // another client
  PcbList::Socket wanted{peer, 501};
  PcbList::Socket newer{peer, 501};
  newer.socketLen = 120;  // a later system's longer xsocket_n

  static const char* const kNone = "no socket with the peer's ends";
  static const char* const kClosed = "the peer's socket is closed";
  PcbList::Socket noSocket{peer, 0, 0};
  PcbList::Socket noDescriptor{peer, 501, 0xfeedface, 0x2 | 0x1};
  PcbList::Socket freedMeanwhile{peer, 501};
  freedMeanwhile.gencnt = 101;
  PcbList::Socket udp{peer, 501};
  udp.protocol = 17;
  PcbList::Socket rootsCutShort{peer, 0};
  PcbList::Socket otherUser{peer, 502};

  const struct {
    const char* name;
    std::string bytes;
    uint32_t uid;        // when found
    const char* error;   // else
  } cases[] = {
      {"among others", PcbList().Add(listening).Add(ours).Add(samePortsV6).Add(other).Add(wanted)
                           .Bytes(), 501, nullptr},
      {"first", PcbList().Add(wanted).Add(other).Bytes(), 501, nullptr},
      {"longer socket record, unknown kinds between", PcbList().Unknown().Add(other).Unknown()
                           .Add(newer).Bytes(), 501, nullptr},
      {"absent", PcbList().Add(listening).Add(ours).Add(other).Bytes(), 0, kNone},
      {"empty", PcbList().Bytes(), 0, kNone},
      {"IPv6 only", PcbList().Add(samePortsV6).Bytes(), 0, kNone},
      {"not TCP", PcbList().Add(udp).Bytes(), 0, kNone},
      {"freed while copied", PcbList().Add(freedMeanwhile).Bytes(), 0, kNone},
      // The PCB has no socket: the record's uid is 0, never taken for root's.
      {"no socket", PcbList().Add(noSocket).Bytes(), 0, kClosed},
      {"no descriptor", PcbList().Add(noDescriptor).Bytes(), 0, kClosed},
      // A set cut short is not joined to the next socket's records: the
      // peer's PCB with a socket of root's, then another socket's whole set.
      {"set cut short", PcbList().Add(rootsCutShort, PcbList::kTcpcb).Add(other).Bytes(), 0,
       kNone},
      {"two owners", PcbList().Add(wanted).Add(otherUser).Bytes(), 0,
       "two sockets with the peer's ends, of different users"},
      {"no end", PcbList().Add(wanted).BytesWithoutEnd(), 0, "pcblist_n: no end"},
      {"cut in a record", PcbList().Add(wanted).Bytes().substr(0, 24 + 104 + 40), 0,
       "pcblist_n: record cut short"},
      {"no header", std::string(20, '\0'), 0, "pcblist_n: no header"},
  };
  for (const auto& c : cases) {
    Result<uint32_t> owner = platform::OwnerInPcbList(c.bytes, peer);
    if (c.error == nullptr) {
      ASSERT_TRUE(owner.ok()) << c.name << ": " << owner.status().message();
      EXPECT_EQ(c.uid, *owner) << c.name;
    } else {
      ASSERT_FALSE(owner.ok()) << c.name << ": uid " << *owner;
      EXPECT_EQ(c.error, owner.status().message()) << c.name;
    }
  }
}

// The listener on 127.0.0.1:18923 among the records: TCP sockets that accept
// connections (SO_ACCEPTCONN), reach IPv4 (a dual-stack one bound to :: has
// INP_IPV4 too) and have no remote end; one on 127.0.0.1 before one on every
// address.
TEST(PcbList, FindsThePortsListener) {
  const uint32_t kAny = 0;
  auto listening = [](uint32_t address, uint32_t uid) {
    PcbList::Socket s{{address, 18923, 0, 0}, uid};
    s.state = 0;
    s.options = 0x2;  // SO_ACCEPTCONN
    return s;
  };
  PcbList::Socket dualStack = listening(kAny, 501);
  dualStack.vflag = 0x1 | 0x2;
  PcbList::Socket v6Only = listening(kAny, 501);
  v6Only.vflag = 0x2;
  PcbList::Socket notListening = listening(kLoopback, 501);
  notListening.options = 0;
  PcbList::Socket accepted = listening(kLoopback, 501);  // a connection's server end
  accepted.ends.remoteAddress = kLoopback;
  accepted.ends.remotePort = 50000;
  PcbList::Socket otherPort = listening(kLoopback, 501);
  otherPort.ends.localPort = 18924;
  PcbList::Socket otherAddress = listening(htonl(INADDR_LOOPBACK + 1), 501);
  PcbList::Socket freedMeanwhile = listening(kLoopback, 501);
  freedMeanwhile.gencnt = 101;
  PcbList::Socket noSocket = listening(kLoopback, 0);
  noSocket.so = 0;
  PcbList::Socket closing = listening(kLoopback, 501);
  closing.state = 0x1;  // SS_NOFDREF
  PcbList::Socket udp = listening(kLoopback, 501);
  udp.protocol = 17;
  const PcbList::Socket client{{kLoopback, 50000, kLoopback, 18923}, 501};

  const struct {
    const char* name;
    std::string bytes;
    std::optional<uint32_t> uid;  // when the answer is no error
    const char* error;
  } cases[] = {
      {"root on 127.0.0.1", PcbList().Add(client).Add(listening(kLoopback, 0)).Bytes(), 0,
       nullptr},
      {"another user on 0.0.0.0", PcbList().Add(listening(kAny, 501)).Bytes(), 501, nullptr},
      {"dual-stack on ::", PcbList().Add(dualStack).Bytes(), 501, nullptr},
      {"127.0.0.1 before 0.0.0.0",
       PcbList().Add(listening(kAny, 501)).Add(listening(kLoopback, 0)).Bytes(), 0, nullptr},
      {"127.0.0.1 of another user first",
       PcbList().Add(listening(kLoopback, 501)).Add(listening(kAny, 0)).Bytes(), 501, nullptr},
      {"none", PcbList().Add(client).Bytes(), std::nullopt, nullptr},
      {"IPv6 only", PcbList().Add(v6Only).Bytes(), std::nullopt, nullptr},
      {"bound, not listening", PcbList().Add(notListening).Bytes(), std::nullopt, nullptr},
      {"a connection's end", PcbList().Add(accepted).Bytes(), std::nullopt, nullptr},
      {"another port", PcbList().Add(otherPort).Bytes(), std::nullopt, nullptr},
      {"another loopback address", PcbList().Add(otherAddress).Bytes(), std::nullopt, nullptr},
      {"freed while copied", PcbList().Add(freedMeanwhile).Bytes(), std::nullopt, nullptr},
      {"no socket (uid 0 is no root's)", PcbList().Add(noSocket).Bytes(), std::nullopt, nullptr},
      {"no descriptor", PcbList().Add(closing).Bytes(), std::nullopt, nullptr},
      {"not TCP", PcbList().Add(udp).Bytes(), std::nullopt, nullptr},
      {"set cut short", PcbList().Add(listening(kLoopback, 0), PcbList::kStats).Bytes(),
       std::nullopt, nullptr},
      {"shared by two users",
       PcbList().Add(listening(kLoopback, 0)).Add(listening(kLoopback, 501)).Bytes(), std::nullopt,
       "listeners of different users share the port"},
      {"no end", PcbList().Add(listening(kLoopback, 0)).BytesWithoutEnd(), std::nullopt,
       "pcblist_n: no end"},
  };
  for (const auto& c : cases) {
    Result<std::optional<uint32_t>> owner = platform::LoopbackListenerInPcbList(c.bytes, 18923);
    if (c.error != nullptr) {
      ASSERT_FALSE(owner.ok()) << c.name;
      EXPECT_EQ(c.error, owner.status().message()) << c.name;
      continue;
    }
    ASSERT_TRUE(owner.ok()) << c.name << ": " << owner.status().message();
    EXPECT_EQ(c.uid, *owner) << c.name;
  }
}

// Whatever the bytes, the reader ends without reading past them, and names
// no owner before the peer's whole set of records is there; a record of
// length 0 ends the list.
TEST(PcbList, AnyCutOfAListEndsTheReading) {
  const TcpEnds peer{kLoopback, 54000, kLoopback, 18923};
  const std::string whole = PcbList().Add({peer.Reversed(), 0}).Add({peer, 501}).Bytes();
  const size_t records = whole.size() - 24;  // all but the closing header
  for (size_t n = 0; n < whole.size(); ++n) {
    Result<uint32_t> owner = platform::OwnerInPcbList(whole.substr(0, n), peer);
    if (n < records + 8) {
      EXPECT_FALSE(owner.ok()) << n << " bytes named uid " << *owner;
    } else if (owner.ok()) {
      EXPECT_EQ(501u, *owner) << n;  // the closing header's length was read
    }
  }
  std::string zeroLength = PcbList().Add({peer, 501}).BytesWithoutEnd();
  zeroLength.append(8, '\0');
  Result<uint32_t> owner = platform::OwnerInPcbList(zeroLength, peer);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(501u, *owner);
}

}  // namespace
}  // namespace quenvar
