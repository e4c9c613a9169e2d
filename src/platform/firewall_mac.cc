// pf through pfctl. The program's rules live in an anchor of their own
// (kPfAnchor), which the system's ruleset (/etc/pf.conf, loaded at startup)
// evaluates. pf is enabled by reference (pfctl -E): it stays on while any
// holder of a reference needs it and goes off when the last one lets go, so
// the block neither turns off another program's pf nor is turned off by it.
// pf announces no changes: the guard reads the rules every so often instead.
#include <memory>
#include <string>
#include <vector>

#include "platform/anonymous_file.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "util/text.h"

namespace quenvar::platform {
namespace {

// The system's own (never looked up on PATH: the program runs as root from a
// user's shell).
constexpr char kPfctl[] = "/sbin/pfctl";
// The reference's token, in the runtime directory: the one reference this
// program releases. A token is at most 20 digits; a longer file is not ours.
constexpr char kTokenFile[] = "pf_token";
constexpr size_t kMaxTokenFile = 20;
// pfctl's answers are short; more is a fault of its own and is cut.
constexpr size_t kMaxErrorText = 2000;

const std::string& Anchor() {
  static const std::string anchor(kPfAnchor);
  return anchor;
}

Result<CommandOutput> RunPfctl(const std::vector<std::string>& args, int inherit_fd = -1) {
  std::vector<std::string> argv = {kPfctl};
  argv.insert(argv.end(), args.begin(), args.end());
  // pfctl says what it did (and "Token : N") on its standard error.
  return RunCapture(argv, /*merge_stderr=*/true, inherit_fd);
}

Status FailedPfctl(const std::vector<std::string>& args, const CommandOutput& out) {
  std::string command = "pfctl";
  for (const std::string& arg : args) command += " " + arg;
  const std::string text = Excerpt(TrimSpace(out.output), kMaxErrorText);
  return Status::Error(command + ": " + WaitStatusText(out.wait_status) +
                       (text.empty() ? "" : ": ") + text);
}

// pfctl's answer, or an error when it failed.
Result<std::string> Pfctl(const std::vector<std::string>& args, int inherit_fd = -1) {
  Result<CommandOutput> out = RunPfctl(args, inherit_fd);
  if (!out.ok()) return out.status();
  if (!out->success()) return FailedPfctl(args, *out);
  return out->output;
}

Result<bool> PfEnabled() {
  Result<std::string> info = Pfctl({"-s", "info"});
  if (!info.ok()) return info.status();
  return PfEnabledIn(*info);
}

// The runtime directory, once it is known to be root's alone: the token file
// decides which reference is released, so no one else may write it.
Result<std::unique_ptr<Directory>> TokenDirectory(const std::string& runtime_dir) {
  Result<int> checked = OpenPrivateDir(runtime_dir);
  if (!checked.ok()) return checked.status();
  CloseFd(*checked);
  auto dir = std::make_unique<Directory>(runtime_dir, 0700);
  if (!dir->status().ok()) return dir->status();
  return dir;
}

// The token the file holds, or "" when there is none (or the file holds
// something else, which is no reference of ours).
std::string HeldToken(const Directory& dir) {
  Result<std::string> text = dir.Read(kTokenFile, kMaxTokenFile);
  return text.ok() && IsPfToken(*text) ? *text : std::string();
}

// Enables pf by reference unless this program holds one. A token while pf
// is disabled holds nothing: disabling pf (pfctl -d) ends every reference,
// and so does a restart of the system, after which pf is off until someone
// enables it. A new reference then replaces the old token. (After a restart
// in which another program enabled pf first, the dead token is kept until pf
// goes off; the guard sees that, since pf's status is in the listing, and the
// rules' restoration takes a reference then.)
Status HoldReference(const Directory& dir) {
  Result<bool> enabled = PfEnabled();
  if (!enabled.ok()) return enabled.status();
  if (*enabled && !HeldToken(dir).empty()) return Status::OK();
  Result<std::string> out = Pfctl({"-E"});
  if (!out.ok()) return out.status();
  const std::string token = PfTokenIn(*out);
  if (token.empty()) {
    return Status::Error("pfctl -E: no token in its answer: " +
                         Excerpt(TrimSpace(*out), kMaxErrorText));
  }
  Status kept = dir.WriteAtomic(kTokenFile, token, 0600);
  if (!kept.ok()) {
    // A reference that no file remembers would keep pf on for good.
    (void)RunPfctl({"-X", token});
    return kept;
  }
  return Status::OK();
}

// Ends the state of every connection under way, IPv4 and IPv6. A packet that
// belongs to a state passes without the rules being asked, so without this the
// connections made before the block (or before it changed) would carry on
// outside the tunnel. What it costs: every state goes, also those that the
// system's other rules made (Internet Sharing's address translations, another
// firewall's). A connection that the new rules let through makes a new state
// with its next packet (the pass rules say "flags any"); the others stop, and
// translated connections of other rules break and must be made again.
Status KillStates() {
  for (const char* everything : {"0.0.0.0/0", "::/0"}) {
    Result<std::string> out = Pfctl({"-k", everything, "-k", everything});
    if (!out.ok()) return out.status();
  }
  return Status::OK();
}

// Releases the reference that the token file names, and removes the file.
Status ReleaseReference(const std::string& runtime_dir) {
  Result<std::unique_ptr<Directory>> dir = TokenDirectory(runtime_dir);
  if (!dir.ok()) return dir.status();
  const std::string token = HeldToken(**dir);
  if (!token.empty()) {
    Result<CommandOutput> out = RunPfctl({"-X", token});
    if (!out.ok()) return out.status();
    if (!out->success() && !PfTokenRefused(out->output)) {
      // Refused in words not known here: there was nothing to release if pf
      // is off, since pf's going off ends every reference.
      Result<bool> enabled = PfEnabled();
      if (!enabled.ok() || *enabled) return FailedPfctl({"-X", token}, *out);
    }
  }
  // A file that held no token goes too, and one that is gone already is no
  // error; but a released token left behind would be taken for a live one.
  Status removed = (*dir)->Remove(kTokenFile);
  return token.empty() ? Status::OK() : removed;
}

}  // namespace

const PacketFilter kPacketFilter = PacketFilter::kPf;
const bool kSocketMarks = false;

Status LoadFirewallRules(std::string_view rules, const std::string& runtime_dir) {
  Result<std::unique_ptr<Directory>> dir = TokenDirectory(runtime_dir);
  if (!dir.ok()) return dir.status();
  // The rules reach pfctl as a file without a name: nothing else can change
  // them between our write and pfctl's read. The anchor's rules are replaced
  // whole in one transaction; when that fails, the old ones stay.
  Result<int> fd = CreateAnonymousFile(rules, runtime_dir);
  if (!fd.ok()) return fd.status();
  Result<std::string> loaded = Pfctl({"-a", Anchor(), "-f", kInheritedPath}, *fd);
  CloseFd(*fd);
  if (!loaded.ok()) return loaded.status();
  if (rules.empty()) return Status::OK();
  if (Status held = HoldReference(**dir); !held.ok()) return held;
  return KillStates();
}

Status RemoveFirewallRules(const std::string& runtime_dir) {
  // The reference goes even when the flush fails: once the block is not
  // wanted, nothing of ours may keep pf on.
  Result<std::string> flushed = Pfctl({"-a", Anchor(), "-F", "all"});
  Status released = ReleaseReference(runtime_dir);
  return flushed.ok() ? released : flushed.status();
}

Result<std::string> ReadFirewallRules() {
  Result<bool> enabled = PfEnabled();
  if (!enabled.ok()) return enabled.status();
  // Whatever pfctl answers for the anchor goes into the listing, a failure
  // too (an anchor that someone flushed away may be one): it then differs
  // from the listing of the loaded rules.
  Result<CommandOutput> rules = RunPfctl({"-a", Anchor(), "-s", "rules"});
  if (!rules.ok()) return rules.status();
  std::string listing = *enabled ? "pf enabled\n" : "pf disabled\n";
  listing += rules->output;
  if (!rules->success()) listing += "pfctl: " + WaitStatusText(rules->wait_status) + "\n";
  return listing;
}

Result<std::unique_ptr<FirewallChanges>> WatchFirewallChanges() {
  return Status::Error("pf announces no changes");
}

}  // namespace quenvar::platform
