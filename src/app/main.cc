// Quenvar Desktop: startup, the signal watcher and the exit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"
#include "app/opener.h"
#include "app/server.h"
#include "client/desktop_client.h"
#include "client/state.h"
#include "net/http_client.h"
#include "platform/host.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/signals.h"
#include "settings.h"
#include "util/task.h"

namespace {

// Ends the process without running static destructors under the feet of
// tasks that are still at work; they end with the process.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void openBrowser(const std::string& address) { quenvar::platform::OpenInBrowser(address); }

quenvar::PortCheck CheckPort(int64_t port) {
  if (port <= 0 || port > 65535) {
    return {.holder = quenvar::PortCheck::Holder::kUnknown, .reason = "no such port"};
  }
  return quenvar::ClassifyPort(
      quenvar::platform::OwnerOfLoopbackListener(static_cast<uint16_t>(port)));
}

// The app opened by hand: the page of the running service, when root holds its
// port; else a dialog that says why not, and what to do. Never a second copy of
// the program, which without root could raise no tunnel and would hold the
// port that the service needs.
[[noreturn]] void OpenByHand() {
  const int64_t port = quenvar::settings::kDefaultPort;
  const quenvar::PortCheck check = CheckPort(port);
  const std::string refusal = quenvar::RefusalText(check, port);
  if (refusal.empty()) {
    openBrowser("http://127.0.0.1:" + std::to_string(port));
    Exit(0);
  }
  std::fprintf(stderr, "quenvar: %s\n", refusal.c_str());
  quenvar::platform::ShowNotice(refusal);
  Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenvar;
  platform::RecordStartup();
  // Before anything reads the environment (libcurl's set-up, OpenSSL's) and
  // before the first thread: the program runs as root, and nothing that the
  // starting user's environment says may steer it or its children.
  platform::CleanEnvironment();

  std::vector<std::string> args(argv, argv + argc);
  if (OpenedByHand(args, platform::ExecutableDir(), platform::EffectiveUid() == 0)) OpenByHand();
  FlagParse parsed = ParseFlags(args, std::string(settings::kApiBase));
  if (parsed.outcome != FlagParse::Outcome::kRun) {
    std::fputs(parsed.message.c_str(), stderr);
    Exit(parsed.exitStatus());
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    std::printf("Quenvar Desktop v%s (%s/%s)\n", settings::kVersion.data(),
                settings::kPlatform.data(), settings::kArch.data());
    Exit(0);
  }
  if (flags.checkPort != 0) {
    const PortCheck check = CheckPort(flags.checkPort);
    std::printf("%s\n", CheckPortLine(check).c_str());
    Exit(check.holder == PortCheck::Holder::kRoot ? 0 : 1);
  }

  // The local server's cap on connections is a fraction of the descriptor
  // limit; the allocator is set up before the first thread.
  platform::RaiseDescriptorLimit();
  platform::BoundAllocator();
  platform::IgnoreSigpipe();
  platform::StartTerminationSignalThread();  // before any other thread
  InitHttp();
  const TestSwitches testSwitches{.dryFirewall = flags.testDryFirewall,
                                  .probesAnyRoute = flags.testProbesAnyRoute,
                                  .probeBase = flags.testProbeBase};
  if (flags.unblock) {
    if (platform::EffectiveUid() != 0) {
      std::fputs("quenvar -unblock: нужны права администратора (sudo)\n", stderr);
      Exit(1);
    }
    Status lifted = NewDesktopClient(flags.api, testSwitches)->Unblock();
    if (!lifted.ok()) {
      std::fprintf(stderr, "quenvar -unblock: %s\n", lifted.message().c_str());
      Exit(1);
    }
    std::puts("Блокировка снята: трафик идёт напрямую до следующего подключения VPN.");
    Exit(0);
  }
  std::unique_ptr<DesktopClient> owned = NewDesktopClient(flags.api, testSwitches);
  DesktopClient* client = owned.release();  // lives until the process ends
  // Before anything else: a block that an abrupt end left in force stays when
  // the user still wants the VPN (until the tunnel is back), and goes when not.
  client->RestoreBlock();
  // A core left by a run that was killed while connected would otherwise keep
  // its tunnel up, unseen, until the next connect. Without administrator
  // rights there is nothing this can end; the start then says why. Ending one
  // may take a second or more, which the page does not wait for (every start
  // ends leftovers itself before it spawns a core).
  if (!StartTask([client] { (void)client->endLeftoverCores(); })) {
    (void)client->endLeftoverCores();
  }

  client->Resume(flags.connect);

  // Lives until the process ends; serves only root and the user whose home
  // holds the data (app/callers.h). Bound before the address is printed: a
  // port that another program holds is reported alone, and nothing is opened.
  auto* server = new LocalServer(client, flags.port, resolveDataOwner());
  const std::string page_address = "http://127.0.0.1:" + std::to_string(flags.port);
  // The address is printed, and the page opened, only once the port is ours
  // and SIGTERM stops the tunnel: whoever reads the line may signal at once.
  Status bound = server->Bind();
  if (bound.ok()) {
    // The signals are taken over only once the watcher runs; without one (no
    // thread to give, even after a few tries) they keep their default action.
    bool watching = false;
    for (int attempt = 0; attempt < 20 && !watching; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      watching = StartTask([client, server] {
        platform::WaitForTerminationSignal();
        client->StopVPN();
        server->Close();
      });
    }
    if (watching) platform::SubscribeTerminationSignals();
    std::printf("Quenvar Desktop UI: %s\n", page_address.c_str());
    std::fflush(stdout);
    if (!flags.headless && !flags.noBrowser) {
      (void)StartTask([page_address] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        openBrowser(page_address);
      });
    }
    bound = server->Serve();
    if (bound.ok()) Exit(0);
  }
  std::fprintf(stderr, "HTTP server error: %s\n", bound.message().c_str());
  client->StopVPN();
  Exit(1);
}
