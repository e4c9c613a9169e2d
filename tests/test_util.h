// Helpers shared by the tests: temporary directories and running programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace quenvar::testing {

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
using ::quenvar::Hex;  // util/text.h
// Permission bits of a file, e.g. 0600.
int FileMode(const std::string& path);
// True when an entry exists at path, of any kind (a dangling link counts).
bool EntryExists(const std::string& path);

// Polls done every 5 ms until it holds; false when timeout_ms passed first.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);
double SecondsSince(std::chrono::steady_clock::time_point t);

// Where the build put its programs.
std::string BinaryDir();
std::string StandinPath(const std::string& name);

// Writes dir/sing-box, a program that runs core (the scripted core when empty)
// with the scripted core's script set to script, and returns its path: a
// client given it as its core then drives the scripted core by that script,
// and the scripted core's records land beside the script.
std::string ScriptedCoreIn(const std::string& dir, const std::string& script,
                           const std::string& core = "");

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A port on 127.0.0.1 that nobody listens on for as long as the object lives: bound by the test
// (without SO_REUSEADDR) and never listened on, so that no other program, a test running beside
// this one included, can take it meanwhile.
class UnheardPort {
 public:
  UnheardPort();
  ~UnheardPort();
  UnheardPort(const UnheardPort&) = delete;
  UnheardPort& operator=(const UnheardPort&) = delete;
  int port() const { return port_; }  // 0 when no port could be bound

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One such port for the whole test program: where a test points a client at a service that is
// not there.
int DeadPort();

// A socket that listens on a TCP port, made by a child of the test that takes
// uid as its user and group (no other groups) first, unless uid is the test's
// own; the child holds it until the object goes. Port 0: one the system
// chooses.
class ListenerAs {
 public:
  enum class Address {
    kLoopback,      // 127.0.0.1
    kEveryAddress,  // 0.0.0.0
    kDualStack,     // [::], taking IPv4 too
    kOtherLoopback, // 127.0.0.2
  };
  ListenerAs(uint32_t uid, int port, Address address = Address::kLoopback);
  ~ListenerAs();
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;
  // The port listened on; 0 when the child could not listen.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int port_ = 0;
};

// Moves the calling thread into a network namespace of its own, in which the
// programs it starts run too (Linux, as root); false where it cannot. macOS
// has no network namespaces, so a test of the packet filter that needs one is
// built and linked there, never run: this is defined apart from the tests so
// that their calls stay in the build.
bool EnterNewNetworkNamespace();

// A program started by a test, with its output collected into files.
class Child {
 public:
  // env entries override the test's own environment ("" removes a variable).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& workdir = "");
  ~Child();  // kills the child if it still runs
  pid_t pid() const { return pid_; }
  // Waits for the child to end, at most timeout_ms; returns the raw wait status
  // or -1 on time-out.
  int Wait(int timeout_ms);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains text; false after timeout_ms.
  bool WaitForOutput(const std::string& text, int timeout_ms) const;
  // For a failure message about a child that hangs: its output so far and
  // what each of its threads waits in (with gdb present, their stacks).
  std::string DescribeHang() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  TempDir out_;
};

// One HTTP exchange with the local server (plain sockets, no client library):
// returns the status code, fills body and headers. Host defaults to
// 127.0.0.1:port.
struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};
HttpResult LocalRequest(int port, const std::string& method, const std::string& path,
                        const std::string& body = "",
                        const std::map<std::string, std::string>& headers = {},
                        bool send_length = true);

// The same exchange made by another user: a child of the test (which runs as
// root) that takes uid as its user and group, with no other groups, before it
// makes its socket. ExchangeAs sends request's bytes as they are and returns
// every byte of the answer until the server closes the connection.
HttpResult LocalRequestAs(uint32_t uid, int port, const std::string& method,
                          const std::string& path, const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {});
std::string ExchangeAs(uint32_t uid, int port, const std::string& request);

}  // namespace quenvar::testing
