// The record of the running core, kept so that a core which outlived an abrupt
// end of its program (SIGKILL, an abort) is found and ended by the next run.
// Records live in a directory that only the superuser can change (never in the
// user's data directory), one per program instance ("core-" + its pid), and
// name the core by what survives pid reuse: pid, start time and executable.
// Nothing is signalled unless the live process at the recorded pid is the
// recorded one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace quenvar::platform {

// One process as it can be told apart from any later one with the same pid.
struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t startTime = 0;  // in the system's own units; only compared
  std::string exe;         // absolute path of the executable it runs
};

// The identity of the live process pid; fails when there is none (or it has
// ended and is a zombie).
Result<ProcessIdentity> IdentityOf(pid_t pid);

// True when live is the process that recorded names: same pid, start time and
// executable (an executable deleted or replaced since the start still counts).
bool SameProcess(const ProcessIdentity& recorded, const ProcessIdentity& live);

struct CoreRecord {
  ProcessIdentity core;
  ProcessIdentity owner;  // the program that started it; exe unused
};

// Writes record into the private directory dir as the owner's record,
// replacing an earlier one of the same owner.
Status SaveCoreRecord(const std::string& dir, const CoreRecord& record);

// Records that this process runs the core with pid core (identities read from
// the live processes).
Status RecordCore(const std::string& dir, pid_t core);

// Removes this process's record. Failures are ignored.
void ForgetCore(const std::string& dir);

// Ends every recorded core whose owner no longer runs (or is this process,
// which calls this only while it runs no core itself): when the live process at
// its pid is the recorded core, the rest of its process group gets SIGKILL and
// the core SIGTERM, then SIGKILL after grace. Records are removed whether or not
// they still named a live core. Cores of another running instance are left
// alone. Returns the pids of the cores it ended; fails only when dir cannot be
// opened as a private directory (see OpenPrivateDir).
Result<std::vector<pid_t>> EndLeftoverCores(const std::string& dir,
                                            std::chrono::milliseconds grace);

// Ends the recorded process id and the rest of its process group as above,
// after checking that the live process at id.pid is id. Returns false when it
// was not (nothing is then signalled).
bool EndRecordedProcess(const ProcessIdentity& id, std::chrono::milliseconds grace);

}  // namespace quenvar::platform
