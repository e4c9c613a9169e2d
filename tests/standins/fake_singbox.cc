// A scripted stand-in for the sing-box core, invoked the way the client invokes
// the real one: "check -c PATH" and "run -c PATH". It reads the document at PATH
// as the real core does (a plain open, so /dev/fd/N works).
//
// The script is the JSON file named by QUENVAR_FAKE_SINGBOX_SCRIPT (tests wrap
// the stand-in in a script that sets it), or else the file named by the first
// line of "<the path it was started by>.script" (the program gives its core no
// environment but PATH, so a test that runs the program puts that file beside
// the stand-in). No script means: check passes silently, run runs until a
// signal ends it, and nothing is recorded.
//
//   {"check": {"output": "text to stdout", "stderr": "text to stderr",
//              "exit": 1, "sleep_ms": 300,
//              "wait_for": "/path"},          // first waits (10 s at most) for it to exist
//    "run":   {"output": ["line", ...], "stderr": ["line", ...],
//              "after_ms": 200, "exit": 3,      // exit with status 3 after 200 ms
//              "signal": 9,                      // or die of signal 9 after after_ms
//              "ignore_term": true,             // SIGTERM is recorded, not obeyed
//              "children": 2,                   // forks 2 children into its group
//              "flood_bytes": 1073741824,       // then this much output, at once
//              "api": {"proxies": {...}, "connections": {...}}}}
//
// With "api", a run serves the core's control API where the configuration's
// experimental.clash_api asks (its "external_controller", behind its "secret"):
// GET /proxies and GET /connections answer the script's objects (an array of
// objects: one after another, the last one from then on), GET
// /group/NAME/delay answers {}, anything else 404, a wrong secret 401. With
// "proxies_file": PATH, GET /proxies answers that file's text while it exists.
// With "logs_file": PATH, GET /logs streams as the core does (chunked, one
// JSON entry a line): every line appended to that file after the request
// came, until the process ends, or for "logs_close_after_ms" and then the
// stream ends; without it, /logs is 404. Every request appends
// {"event":"api","pid":N,"path":...} to the calls file. When
// the address cannot be bound, the run ends at once with status 1 and the real
// core's words: "... listen tcp ADDRESS: bind: address already in use".
//
// A flood is lines of 100 bytes, "flood " and the line's number (nine digits,
// from 0) padded with dots, written 64 KB at a time, and then the line
// "flood done"; it comes after the scripted output lines.
// In output lines "{pid}" stands for the process ID. Without "after_ms" a run
// never ends by itself. On Linux a run renames itself "fake-core-run" (its
// /proc comm), so that tests can count running cores.
//
// Every invocation appends one JSON line to fake_singbox.calls beside the script:
// {"event":"start","mode":"run","pid":N,"argv":[...],"config":"<text of PATH>"};
// an ignored SIGTERM adds {"event":"term","pid":N}. A child, which ignores
// SIGTERM, sleeps until killed and names itself "fake-core-child", adds
// {"event":"child","pid":N} once it is set up.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/files.h"

namespace {

using quenvar::json::Value;

volatile sig_atomic_t terms_received = 0;

void OnTerm(int) { terms_received = terms_received + 1; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

void Append(const std::string& path, const Value& record) {
  std::string line = quenvar::json::WriteCompact(record) + "\n";
  // One write with O_APPEND: lines of concurrent invocations never mix.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void WriteText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int64_t IntMember(const Value& object, const char* key, int64_t fallback) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer()) {
    return fallback;
  }
  return object[key].get<int64_t>();
}

std::string StringMember(const Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The whole file at path, read the plain way the real core reads it; empty
// when it cannot be read.
std::string ReadDocument(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Children that stay in the core's process group and outlive it unless
// something ends them: they ignore SIGTERM.
void ForkChildren(const Value& script, const std::string& calls) {
  const int64_t n = IntMember(script, "children", 0);
  for (int64_t i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid != 0) continue;
    ::signal(SIGTERM, SIG_IGN);
#ifdef __linux__
    ::prctl(PR_SET_NAME, "fake-core-child");
#endif
    Value child = Value::object();
    child["event"] = "child";
    child["pid"] = ::getpid();
    Append(calls, child);
    for (;;) ::pause();
  }
}

int Check(const Value& script) {
  const std::string wait_for = StringMember(script, "wait_for");
  for (int waited = 0; !wait_for.empty() && waited < 10000 && ::access(wait_for.c_str(), F_OK) != 0;
       waited += 5) {
    SleepMs(5);
  }
  SleepMs(IntMember(script, "sleep_ms", 0));
  WriteText(1, StringMember(script, "output"));
  WriteText(2, StringMember(script, "stderr"));
  return static_cast<int>(IntMember(script, "exit", 0));
}

// Set up before the invocation is recorded, so that a test that has seen the
// record can rely on both.
void PrepareRun(const Value& script) {
#ifdef __linux__
  // Tests tell a running core from a checking one by this name, zombies included.
  ::prctl(PR_SET_NAME, "fake-core-run");
#endif
  if (script.is_object() && script.value("ignore_term", false)) ::signal(SIGTERM, OnTerm);
}

// Serves the scripted control API on its own thread until the process ends.
void ServeAPI(const Value& api, const Value& config, const std::string& calls) {
  if (!api.is_object() || !config.is_object() || !config.contains("experimental")) return;
  const Value clash = config["experimental"].value("clash_api", Value::object());
  const std::string listen = clash.value("external_controller", "");
  const std::string secret = clash.value("secret", "");
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return;
  auto* server = new httplib::Server();  // lives as long as the process
  auto served = std::make_shared<std::map<std::string, size_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto next = [api, served, mu](const char* key) {
    const Value& v = api[key];
    if (!v.is_array()) return quenvar::json::WriteCompact(v);
    if (v.empty()) return std::string("{}");
    std::lock_guard<std::mutex> lock(*mu);
    size_t& n = (*served)[key];
    const Value& pick = v[std::min(n, v.size() - 1)];
    ++n;
    return quenvar::json::WriteCompact(pick);
  };
  const std::string proxiesFile = StringMember(api, "proxies_file");
  const std::string logsFile = StringMember(api, "logs_file");
  const int64_t logsCloseAfter = IntMember(api, "logs_close_after_ms", -1);
  auto answer = [api, secret, calls, next, proxiesFile, logsFile, logsCloseAfter](
                    const httplib::Request& req, httplib::Response& res) {
    Value call = Value::object();
    call["event"] = "api";
    call["pid"] = ::getpid();
    call["path"] = req.path;
    Append(calls, call);
    if (req.get_header_value("Authorization") != "Bearer " + secret) {
      res.status = 401;
      res.set_content(R"({"message":"Unauthorized"})", "application/json");
      return;
    }
    std::string body;
    if (req.path == "/logs" && !logsFile.empty()) {
      // Only what is appended from now on, as the core sends only entries
      // logged after the subscription.
      const size_t from = ReadDocument(logsFile).size();
      const auto start = std::chrono::steady_clock::now();
      auto sent = std::make_shared<size_t>(from);
      res.set_chunked_content_provider("application/json", [logsFile, logsCloseAfter, start, sent](
                                                               size_t, httplib::DataSink& sink) {
        for (;;) {
          if (logsCloseAfter >= 0 && std::chrono::steady_clock::now() - start >=
                                         std::chrono::milliseconds(logsCloseAfter)) {
            sink.done();
            return true;
          }
          const std::string text = ReadDocument(logsFile);
          const size_t end = text.rfind('\n');
          if (end != std::string::npos && end + 1 > *sent) {
            if (!sink.write(text.data() + *sent, end + 1 - *sent)) return false;
            *sent = end + 1;
            return true;
          }
          if (!sink.is_writable()) return false;
          SleepMs(5);
        }
      });
      return;
    }
    if (req.path == "/proxies" && !proxiesFile.empty() &&
        ::access(proxiesFile.c_str(), R_OK) == 0) {
      body = ReadDocument(proxiesFile);
    } else if (req.path == "/proxies" && api.contains("proxies")) {
      body = next("proxies");
    } else if (req.path == "/connections" && api.contains("connections")) {
      body = next("connections");
    } else if (req.path.rfind("/group/", 0) == 0) {
      body = "{}";
    } else {
      res.status = 404;
      return;
    }
    res.set_content(body, "application/json");
  };
  server->Get(".*", answer);
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  if (!server->bind_to_port(host, port)) {
    WriteText(2,
              "FATAL[0000] start service: finish-start clash server: external controller listen "
              "error: listen tcp " +
                  listen + ": bind: address already in use\n");
    std::_Exit(1);
  }
  std::thread([server] { server->listen_after_bind(); }).detach();
}

int Run(const Value& script, const std::string& calls) {
  const std::string pid = std::to_string(::getpid());
  ForkChildren(script, calls);
  for (const char* stream : {"output", "stderr"}) {
    if (!script.is_object() || !script.contains(stream) || !script[stream].is_array()) continue;
    for (const Value& line : script[stream]) {
      if (!line.is_string()) continue;
      WriteText(stream[0] == 'o' ? 1 : 2, Replace(line.get<std::string>(), "{pid}", pid) + "\n");
    }
  }
  const int64_t flood = IntMember(script, "flood_bytes", 0);
  if (flood > 0) {
    std::string batch;
    int64_t line = 0;
    for (int64_t written = 0; written < flood;) {
      batch.clear();
      for (; batch.size() + 100 <= 65536 && written < flood; ++line, written += 100) {
        char number[24];
        std::snprintf(number, sizeof number, "%09lld", static_cast<long long>(line));
        batch += "flood ";
        batch += number;
        batch += ' ';
        batch.append(83, '.');
        batch += '\n';
      }
      WriteText(1, batch);
    }
    WriteText(1, "flood done\n");
  }
  const int64_t after = IntMember(script, "after_ms", -1);
  const auto start = std::chrono::steady_clock::now();
  int reported = 0;
  for (;;) {
    if (terms_received > reported) {
      ++reported;
      Value term = Value::object();
      term["event"] = "term";
      term["pid"] = ::getpid();
      Append(calls, term);
    }
    if (after >= 0 && std::chrono::steady_clock::now() - start >=
                          std::chrono::milliseconds(after)) {
      break;
    }
    SleepMs(5);
  }
  const int64_t sig = IntMember(script, "signal", 0);
  if (sig > 0) {
    // No core file on the test machine, whatever the signal.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::kill(::getpid(), static_cast<int>(sig));
    SleepMs(1000);
  }
  return static_cast<int>(IntMember(script, "exit", 0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() != 4 || args[2] != "-c" || (args[1] != "check" && args[1] != "run")) {
    std::fprintf(stderr, "usage: %s check|run -c FILE\n", argv[0]);
    return 2;
  }
  const std::string& mode = args[1];
  const std::string& config_path = args[3];

  const char* named = std::getenv("QUENVAR_FAKE_SINGBOX_SCRIPT");
  std::string script_path = named != nullptr ? std::string(named) : std::string();
  if (named == nullptr) {
    std::string beside = ReadDocument(args[0] + ".script");
    script_path = beside.substr(0, beside.find('\n'));
  }
  const std::string calls = script_path.empty()
                                ? std::string("/dev/null")
                                : quenvar::platform::JoinPath(
                                      {quenvar::platform::DirName(script_path), "fake_singbox.calls"});

  Value script = Value::object();
  if (!script_path.empty() && ::access(script_path.c_str(), R_OK) == 0) {
    quenvar::Result<Value> parsed = quenvar::json::ParseStrict(ReadDocument(script_path));
    if (!parsed.ok()) {
      std::fprintf(stderr, "fake_singbox: bad script %s: %s\n", script_path.c_str(),
                   parsed.status().message().c_str());
      return 2;
    }
    script = *parsed;
  }

  const Value section = script.is_object() && script.contains(mode) ? script[mode] : Value::object();
  if (mode == "run") PrepareRun(section);

  Value record = Value::object();
  record["event"] = "start";
  record["mode"] = mode;
  record["pid"] = ::getpid();
  record["argv"] = args;
  const std::string config = ReadDocument(config_path);
  record["config"] = config;
  Append(calls, record);

  if (mode == "run" && section.is_object() && section.contains("api")) {
    quenvar::Result<Value> document = quenvar::json::ParseStrict(config);
    if (document.ok()) ServeAPI(section["api"], *document, calls);
  }
  return mode == "check" ? Check(section) : Run(section, calls);
}
