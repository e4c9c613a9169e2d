/*
 * Gives the tests scratch files, reserved ports, child processes and plain HTTP exchanges, so that
 * a program can be exercised from outside. Programs are started with fork and execve and write
 * their output to files in a temporary directory, which the parent reads back by polling. HTTP
 * helpers share one request builder and one answer parser; the bytes between them travel either
 * over the test's own socket or through a forked child that has changed user. Children that run no
 * other program report to the parent over pipes. Whatever a child needs is prepared before the
 * fork, because the test process may have many threads.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quenvar::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen suffix over the X characters, so the template must be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/quenvar-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Child's output
// polling relies on this.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is truncated in place and keeps its inode. The stream closes on return, so a
// reader that starts afterwards sees all the data. Missing parent directories are not created.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Follows symbolic links and returns -1 when stat fails. The mask also keeps the setuid, setgid
// and sticky bits, so a sticky directory open to everybody gives 01777.
int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep. A slow condition can overrun the timeout, since it is not
// interrupted.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string BinaryDir() { return QUENVAR_BINARY_DIR; }
std::string StandinPath(const std::string& name) { return BinaryDir() + "/standins/" + name; }

// The exec replaces the shell, so the process id the client started is the core's own and signals
// reach it directly. Both script and core stand inside single quotes in the wrapper, so neither
// may contain one.
std::string ScriptedCoreIn(const std::string& dir, const std::string& script,
                           const std::string& core) {
  const std::string wrapper = dir + "/sing-box";
  WriteAll(wrapper, "#!/bin/sh\nQUENVAR_FAKE_SINGBOX_SCRIPT='" + script +
                        "' exec '" + (core.empty() ? StandinPath("fake_singbox") : core) +
                        "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// The port field stays 0, which asks the system to choose; getsockname then tells which port it
// was. The socket is closed before returning, so the number is not reserved.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A bound socket without listen makes the system refuse connections to the port while still
// keeping others from binding it.
UnheardPort::UnheardPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);  // not the started programs' to hold
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On failure port_ keeps its 0, and the destructor still closes the socket.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

UnheardPort::~UnheardPort() {
  if (fd_ >= 0) ::close(fd_);
}

int DeadPort() {
  // Allocated and not deleted, so no destructor releases the port during static destruction while
  // other code may still use it.
  static UnheardPort* const port = new UnheardPort;  // held until the program ends
  return port->port();
}

// argv[0] must be a path, because execve does not search PATH; a relative one is resolved after
// the change to workdir.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& workdir) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign only, since a value may hold more: A=b=c becomes A with the
    // value b=c.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::string out_path = out_.Join("stdout");
  std::string err_path = out_.Join("stderr");
  // Everything the child needs is made before the fork: a test runs many
  // threads, and an allocation in the child could wait for ever on a lock
  // that another thread held at the fork (AddressSanitizer's allocator does).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not grow or change from here until the exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Standard input is empty, so a program that reads it gets end of file instead of waiting on
    // the terminal.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    // A blocked signal mask survives execve. Without this reset, a signal blocked in the forking
    // thread would stay pending in the program when Signal sends it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

// Waits for the killed child to be gone before the members are destroyed, so out_ is removed only
// after the child has stopped writing there.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

int Child::Wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the process id may be given to another process; this flag keeps Signal and
      // the destructor from using it again.
      reaped_ = true;
      return st;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string Child::Stdout() const { return ReadAll(out_.path() + "/stdout"); }
std::string Child::Stderr() const { return ReadAll(out_.path() + "/stderr"); }

std::string Child::DescribeHang() const {
  std::string out = "stdout: " + Stdout() + "\nstderr: " + Stderr() + "\nthreads:\n";
  const std::string task = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  // Without a readable task directory the iterator starts at its end, and the text simply has no
  // thread lines.
  for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
    auto first = [&](const char* name) {
      std::string text = ReadAll(t.path().string() + "/" + name);
      return text.substr(0, text.find('\n'));
    };
    out += "  " + t.path().filename().string() + " " + first("comm") + " wchan=" + first("wchan") +
           " syscall=" + first("syscall") + "\n";
  }
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    // The time limit keeps a stuck debugger from hanging the failure report; grep keeps the thread
    // headings and stack frames.
    const std::string cmd = "timeout 60 /usr/bin/gdb -p " + std::to_string(pid_) +
                            " -batch -nx -ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread|#)'";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while (out.size() < (1 << 20) && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
  }
  return out;
}

// Reads the whole file again at each poll, so text written before the call counts too. The child's
// end is not noticed: if it exits without the text, the full timeout passes.
bool Child::WaitForOutput(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout_ms);
}

namespace {

std::string RequestText(int port, const std::string& method, const std::string& path,
                        const std::string& body, const std::map<std::string, std::string>& headers,
                        bool send_length) {
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  // A Host entry with an empty value still counts here but is dropped by the loop below, which is
  // how a test sends a request with no Host at all. The name is matched by exact case.
  bool has_host = headers.count("Host") > 0;
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (!v.empty()) req += k + ": " + v + "\r\n";
  }
  if (send_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return req;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// An answer without the blank line after its headers gives status 0 and nothing else. The body is
// kept as received: chunked encoding is not undone and Content-Length is not checked.
HttpResult ParseAnswer(const std::string& raw) {
  HttpResult result;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return result;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9. The carriage return is
  // still on the line, so even "HTTP/1.1 200" without a reason has 13 characters and passes.
  if (line.size() > 12) result.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // A repeated header keeps its last value.
    result.headers[name] = line.substr(v);
  }
  result.body = raw.substr(head_end + 4);
  return result;
}

}  // namespace

HttpResult LocalRequest(int port, const std::string& method, const std::string& path,
                        const std::string& body, const std::map<std::string, std::string>& headers,
                        bool send_length) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return HttpResult();
  }
  const std::string req = RequestText(port, method, path, body, headers, send_length);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server's close and a receive error end the loop alike; what arrived until then is
    // parsed. The request's "Connection: close" is what lets this loop finish.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseAnswer(raw);
}

std::string ExchangeAs(uint32_t uid, int port, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const sockaddr_in addr = Loopback(port);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "";
  }
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process from here.
    ::close(out[0]);
    const gid_t gid = static_cast<gid_t>(uid);
    // The order matters: after setuid gives up root, the group calls would be refused. The socket
    // is made only afterwards, so it belongs to the new user.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::getuid() != uid) {
      ::_exit(120);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(121);
    }
    timeval tv = {30, 0};  // a server that never answers does not hold the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send ends only the sending, as the server may have answered before reading
      // everything.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t put = 0; put < n;) {
        const ssize_t w = ::write(out[1], buf + put, static_cast<size_t>(n - put));
        if (w <= 0) ::_exit(122);
        put += w;
      }
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string raw;
  char buf[16384];
  // The pipe is drained before waitpid: an answer larger than the pipe's buffer would otherwise
  // block the child in write while the parent waited for its exit.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's exit code names the step that failed: 120 changing user, 121 connecting, 122
  // writing to the pipe. The message prints the raw status, so 121 appears as 30976 on Linux. The
  // check is not fatal, and the bytes received are still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the caller of uid " << uid << " failed: wait status " << status;
  return raw;
}

HttpResult LocalRequestAs(uint32_t uid, int port, const std::string& method,
                          const std::string& path, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  return ParseAnswer(ExchangeAs(uid, port, RequestText(port, method, path, body, headers, true)));
}

// Two pipes join parent and child: ready carries the bound port up once, and control carries no
// data, its closing being the sign to stop.
ListenerAs::ListenerAs(uint32_t uid, int port, Address address) {
  int ready[2], control[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(control) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {ready[0], ready[1], control[0], control[1]}) ::close(fd);
    return;
  }
  if (pid_ == 0) {
    // Only calls that are safe in the child of a threaded process from here.
    ::close(ready[0]);
    ::close(control[1]);
    const gid_t gid = static_cast<gid_t>(uid);
    if (uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(120);
    }
    int fd = -1;
    sockaddr_storage a = {};
    socklen_t len;
    if (address == Address::kDualStack) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      // Must be set before bind; the system default may restrict the socket to IPv6.
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a6;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(port));
      a4->sin_addr.s_addr = htonl(address == Address::kLoopback        ? INADDR_LOOPBACK
                                  : address == Address::kOtherLoopback ? INADDR_LOOPBACK + 1
                                                                       : INADDR_ANY);
      len = sizeof *a4;
    }
    // Sent even when listening failed, so the parent reads a 0 instead of waiting. The port is
    // written only after listen succeeded, so connections are accepted as soon as the constructor
    // returns.
    int bound = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      bound = ntohs(address == Address::kDualStack
                        ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    if (::write(ready[1], &bound, sizeof bound) != sizeof bound) ::_exit(121);
    char byte;
    (void)::read(control[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  control_ = control[1];
  int bound = 0;
  // A child that exited early leaves the pipe at end of file; the short read then leaves port_ at
  // 0.
  if (pid_ > 0 && ::read(ready[0], &bound, sizeof bound) == sizeof bound) port_ = bound;
  ::close(ready[0]);
}

ListenerAs::~ListenerAs() {
  // Has to come before waitpid, since the child stays in its read until this end is closed.
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool EnterNewNetworkNamespace() {
#if defined(__linux__)
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
#else
  return false;
#endif
}

}  // namespace quenvar::testing
