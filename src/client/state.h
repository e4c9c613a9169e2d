// The persisted user state (state.json), the data directory, the assets and
// the hardware ID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace quenvar {

// The persisted user state, state.json.
struct AppState {
  std::string DeviceToken;
  std::string HardwareID;
  bool VPNOn = false;
  bool AIOn = true;
  bool ABOn = false;
  bool WasConnected = false;
  bool operator==(const AppState&) const = default;
};

// state.json's text for s, and s updated from such a text (lenient reading:
// wrong-typed members are skipped, invalid JSON changes nothing).
std::string WriteAppState(const AppState& s);
void ReadAppStateInto(std::string_view text, AppState* s);

// The data directory: Library/Application Support/Quenvar under HOME, or, when
// SUDO_USER is set and the effective user is root, under that user's home
// (/Users/$SUDO_USER on macOS, the password database's entry on Linux; HOME when
// the database has none).
std::string resolveDataDir();
// The user whose home holds the data directory, who alone (besides root) may
// use the local server: under sudo (as root) the user SUDO_USER names, as the
// password database knows them; else the user PKEXEC_UID gives (as root, when
// pkexec started the program); else the owner of the home that
// resolveDataDir uses. This process's own user when none of these can be told.
uint32_t resolveDataOwner();
struct Assets {
  std::string singboxBin;
  std::string resDir;
};
Assets findAssets();
// The same search from a given executable directory.
Assets findAssetsIn(const std::string& exeDir);
// The stored ID when it has 16 bytes or more, otherwise one derived from the
// machine's own ID as source finds it (macOS: the hardware UUID in ioreg's
// report; Linux: /etc/machine-id), or from random bytes when there is none.
std::string computeHardwareID(std::string_view stored, const platform::MachineIDSource& source);
// The UUID in ioreg's output, empty when there is none.
std::string ExtractPlatformUUID(std::string_view ioregOutput);

}  // namespace quenvar
