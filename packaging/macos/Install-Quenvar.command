#!/bin/bash
# Installs Quenvar Desktop on this Mac, or updates it in place, from the folder it is in:
#   copies Quenvar.app to /Applications, installs a launch daemon that runs it as root at
#   startup (and again whenever it stops) for the user who installs it, starts it, waits for
#   its page and, once the installed program has told that root's socket listens on the page's
#   port (not another user's program that took the port first), opens that page in the user's
#   browser.
# Double-click it in Finder (it opens in Terminal; macOS asks for an administrator's name and
# password in its own dialog, so a standard account can install too), or:
#   bash Install-Quenvar.command                          install or update
#   bash Install-Quenvar.command --switch-user            ... taking over another user's install
#   bash Install-Quenvar.command --uninstall              remove the app and its daemon
#   bash Install-Quenvar.command --uninstall --delete-data   ... and the daemon's user's Quenvar data
# Written for the bash that macOS ships (3.2): no associative arrays, no empty-array expansions.
set -uo pipefail

readonly LABEL="io.quenvar.desktop"
readonly APP="Quenvar.app"
readonly PORT=18923
readonly URL="http://127.0.0.1:$PORT"
readonly WAIT_SECONDS=90
# launchd sends SIGTERM, then SIGKILL after its 20 s exit timeout: the daemon is gone by then.
readonly STOP_SECONDS=30
# For a few seconds after a bootout, a bootstrap of the same label answers 5.
readonly BOOTSTRAP_TRIES=10
# Paths as the system sees them; files are written under $root, which is "/" except in the
# installer's own test, which points QUENVAR_INSTALL_ROOT at a scratch folder and puts its
# stand-ins for the system commands first on PATH.
readonly APP_PATH="/Applications/$APP"
readonly PLIST_PATH="/Library/LaunchDaemons/$LABEL.plist"
readonly LOG_PATH="/Library/Logs/Quenvar.log"
readonly NEWSYSLOG_PATH="/etc/newsyslog.d/$LABEL.conf"
# The program's root-only runtime directory, and in it the token of its block against traffic
# outside the tunnel: the reference that keeps pf enabled; the block's rules are its pf anchor.
readonly RUNTIME_DIR="/private/var/db/quenvar"
readonly PF_TOKEN_PATH="$RUNTIME_DIR/pf_token"
readonly PF_ANCHOR="com.apple/quenvar"
# Patterns kept in variables, the form that every bash (3.2 too) reads alike in [[ =~ ]].
readonly NAME_RE='^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$'
readonly VERSION_RE='^[0-9]{1,3}([.][0-9]{1,3}){0,2}$'
readonly TTY_RE='^/dev/ttys[0-9]{1,4}$'
root="${QUENVAR_INSTALL_ROOT:-/}"
root="${root%/}"
if [[ -z "${QUENVAR_INSTALL_ROOT:-}" ]]; then
  # Run as root: only the system's own commands, whatever PATH the user had.
  PATH=/usr/bin:/bin:/usr/sbin:/sbin
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"

say() { printf '==> %s\n' "$*"; }
# fail WHAT-WENT-WRONG WHAT-TO-DO...: the last word of every failure is what to do next.
fail() {
  printf '\n*** %s\n' "$1" >&2
  shift
  local line
  for line in "$@"; do printf '    %s\n' "$line" >&2; done
  exit 1
}

usage() {
  cat <<EOF
Usage: Install-Quenvar.command [--switch-user] [--uninstall [--delete-data]]
  (no option)     install Quenvar Desktop, or update it keeping your sign-in and settings
  --switch-user   install it for you when it is installed for another user of this Mac
                  (theirs stops; their data stays in their home)
  --uninstall     stop Quenvar and remove it; the data stays
  --delete-data   with --uninstall: also delete the Quenvar data (sign-in, settings, logs) of
                  the user it was installed for
EOF
}

uninstall=0
delete_data=0
switch_user=0
for_user=""
for_uid=""
tty_path=""
parse_args() {
  while (($#)); do
    case "$1" in
      --uninstall) uninstall=1 ;;
      --delete-data) delete_data=1 ;;
      --switch-user) switch_user=1 ;;
      # Given by this installer to itself when it asks macOS for root (below); only root takes them.
      --for-user)
        ((EUID == 0 && $# >= 3)) || { usage >&2; fail "--for-user is the installer's own option." "Run it without options to install."; }
        for_user="$2" for_uid="$3"
        shift 2
        ;;
      --tty)
        ((EUID == 0 && $# >= 2)) || { usage >&2; fail "--tty is the installer's own option." "Run it without options to install."; }
        tty_path="$2"
        shift
        ;;
      -h | --help) usage; exit 0 ;;
      *) usage >&2; fail "Unknown option: $1" "Run it without options to install, or with --uninstall to remove Quenvar." ;;
    esac
    shift
  done
}
parse_args "$@"
if ((delete_data && !uninstall)); then
  fail "--delete-data goes with --uninstall." "To remove Quenvar and its data: Install-Quenvar.command --uninstall --delete-data"
fi
if ((switch_user && uninstall)); then
  fail "--switch-user goes with an install, not with --uninstall." "To remove Quenvar: Install-Quenvar.command --uninstall"
fi

# The root part shows its messages in the Terminal window it was started from (macOS runs it
# without one); only a terminal device is written to.
if ((EUID == 0)) && [[ -n "$tty_path" ]]; then
  if [[ "$tty_path" =~ $TTY_RE && -c "$tty_path" ]]; then
    exec >"$tty_path" 2>&1
  fi
fi

# Whose Quenvar this is: the user who started the installer. Started as that user, it passes
# the name to itself run as root; run with sudo, sudo names them.
if ((EUID != 0)); then
  user="$(id -un)"
  uid="$UID"
elif [[ -n "$for_user" ]]; then
  user="$for_user"
  uid="$for_uid"
else
  user="${SUDO_USER:-}"
  uid="${SUDO_UID:-}"
fi
if [[ -z "$user" || "$user" == root ]]; then
  fail "The installer was started as root, so it cannot tell whose Quenvar this is." \
    "Double-click Install-Quenvar.command in Finder while logged in as the user who will use Quenvar (it asks for the password itself)."
fi
if [[ ! "$user" =~ $NAME_RE || ! "$uid" =~ ^[0-9]{1,10}$ ]]; then
  fail "The user name \"$user\" (id \"$uid\") is not one this installer can use." \
    "Run it from a user account with a plain short name (letters, digits, '.', '_', '-')."
fi
data_path() { printf '/Users/%s/Library/Application Support/Quenvar' "$1"; }
DATA_PATH="$(data_path "$user")"
readonly DATA_PATH

loaded() { launchctl print "system/$LABEL" >/dev/null 2>&1; }
page_answers() { curl -q --silent --fail --output /dev/null --max-time 3 "$URL/local/status"; }
# Who listens on the page's port, as the installed program (root's) reads the system's socket
# table: "root", "uid N", "none", or "unknown: why".
port_holder() {
  local answer
  answer="$("$root$APP_PATH/Contents/MacOS/quenvar" -check-port "$PORT" 2>&1)"
  IFS= read -r answer <<<"$answer" || true  # its first line
  printf '%s' "$answer"
}

# plist_string FILE KEY.PATH: prints the string at KEY.PATH in the property list FILE (XML or
# binary), or fails. plutil's xml1 form of one value works on every macOS (raw came with 12).
plist_string() {
  local out="" re='<string>([^<]{1,64})</string>'
  out="$(plutil -extract "$2" xml1 -o - "$1" 2>/dev/null)" || return 1
  [[ "$out" =~ $re ]] || return 1
  printf '%s\n' "${BASH_REMATCH[1]}"
}

# The user the installed daemon runs Quenvar for (its plist's SUDO_USER), or nothing.
daemon_user() {
  local name=""
  [[ -f "$root$PLIST_PATH" ]] || return 0
  name="$(plist_string "$root$PLIST_PATH" EnvironmentVariables.SUDO_USER)" || return 0
  [[ "$name" =~ $NAME_RE ]] && printf '%s\n' "$name"
}

# version_below A B: A (a dotted macOS version) is older than B. Missing parts count as 0.
version_below() {
  local a="$1." b="$2." x="" y=""
  while [[ -n "$a" || -n "$b" ]]; do
    x="${a%%.*}" y="${b%%.*}"
    a="${a#*.}" b="${b#*.}"
    x=$((10#${x:-0})) y=$((10#${y:-0}))
    ((x < y)) && return 0
    ((x > y)) && return 1
  done
  return 1
}

# Before anything is asked or changed: the app is beside the installer, this macOS can run it,
# and Quenvar is not installed for someone else.
check_app() {
  local source="$here/$APP" minimum="" system=""
  if [[ ! -x "$source/Contents/MacOS/quenvar" ]]; then
    fail "Quenvar.app is not beside the installer (in $here)." \
      "Unpack the whole Quenvar zip and run Install-Quenvar.command from the unpacked folder, next to Quenvar.app."
  fi
  minimum="$(plist_string "$source/Contents/Info.plist" LSMinimumSystemVersion)"
  if [[ ! "$minimum" =~ $VERSION_RE ]]; then
    fail "Quenvar.app beside the installer does not say which macOS it needs (its Info.plist is damaged)." \
      "Download the Quenvar zip again, unpack it and run its Install-Quenvar.command."
  fi
  # SYSTEM_VERSION_COMPAT=1 would make macOS 11 and newer answer 10.16.
  system="$(SYSTEM_VERSION_COMPAT=0 sw_vers -productVersion 2>/dev/null)"
  if [[ ! "$system" =~ $VERSION_RE ]]; then
    fail "Could not tell which macOS this is (sw_vers answered \"${system:0:40}\")." \
      "Quenvar needs macOS $minimum or newer; if this Mac has it, run the installer again."
  fi
  if version_below "$system" "$minimum"; then
    fail "This Mac has macOS $system; Quenvar needs macOS $minimum or newer. Nothing was installed." \
      "Update macOS with Software Update (in System Preferences or System Settings), then run the installer again."
  fi
}

check_owner() {
  local owner=""
  owner="$(daemon_user)"
  [[ -n "$owner" && "$owner" != "$user" ]] || return 0
  if ((!switch_user)); then
    fail "Quenvar on this Mac is installed for the user $owner, not for you ($user); nothing was changed." \
      "$owner's sign-in and settings are in $(data_path "$owner"). To run Quenvar for $user instead (it stops $owner's, whose data stays where it is), run: bash \"$self\" --switch-user"
  fi
  say "Quenvar was installed for $owner: it now runs for $user. $owner's data stays in $(data_path "$owner"); $user's is $DATA_PATH."
}

# Not root: macOS's own dialog asks for an administrator's name and password (sudo would take
# only an administrator's own), then runs this installer again as root for this user. osascript
# hands its arguments to the script, whose quoted form makes each one word for the shell; bash -p
# reads no BASH_ENV or functions from the environment and keeps root whatever the real user id.
elevate() {
  local term="" err="" status=0
  term="$(tty 2>/dev/null)" || term=""
  [[ "$term" =~ $TTY_RE ]] || term=""
  say "Administrator rights are needed to write /Applications and /Library/LaunchDaemons: macOS asks for the name and password of an administrator of this Mac (from a standard account too)."
  if [[ -n "$term" ]]; then
    set -- --tty "$term" "$@"
    exec 3>/dev/null # the root part writes to the terminal itself
  else
    exec 3>&1
  fi
  err="$(osascript -e 'on run argv' -e 'set command to "exec"' \
      -e 'repeat with word_ in argv' -e 'set command to command & " " & quoted form of (contents of word_)' \
      -e 'end repeat' \
      -e 'return do shell script command with administrator privileges without altering line endings' \
      -e 'end run' /bin/bash -p "$self" --for-user "$user" "$uid" "$@" 2>&1 >&3 3>&-)"
  status=$?
  exec 3>&-
  ((status == 0)) && exit 0
  if [[ "$err" == *"(-128)"* ]]; then
    fail "No administrator's password was given (the dialog was cancelled); nothing was changed." \
      "Run Install-Quenvar.command again and enter the name and password of an administrator of this Mac."
  fi
  # The root part has said what went wrong in this window.
  if [[ -n "$term" && "$err" == *"non-zero status"* ]]; then exit 1; fi
  fail "macOS did not run the installer as administrator: ${err:0:400}" \
    "Run Install-Quenvar.command again from a logged-in desktop; without one (over ssh, say), an administrator can run: sudo bash \"$self\""
}

if ((!uninstall)); then
  check_app
  check_owner
fi
if ((EUID != 0)); then
  elevate "$@"
fi

stopped=0
# Stops the daemon and waits until launchd no longer has it: bootout answers 36 while the job is
# still stopping (the program closes its tunnel on SIGTERM) and 3 when it ended meanwhile.
stop_daemon() {
  local status=0 waited=0
  loaded || return 0
  stopped=1
  say "Stopping the running Quenvar (launch daemon $LABEL); an open tunnel closes"
  # Its own complaint ("Boot-out failed: 36: Operation now in progress") would only alarm.
  launchctl bootout "system/$LABEL" 2>/dev/null
  status=$?
  case "$status" in
    0 | 3 | 36 | 113) ;;
    *) fail "launchctl could not stop the running Quenvar (bootout answered $status)." \
      "Restart the Mac and run the installer again." ;;
  esac
  while loaded; do
    if ((waited >= STOP_SECONDS)); then
      stuck=1
      fail "The running Quenvar did not stop within $STOP_SECONDS s." \
        "Restart the Mac and run the installer again."
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# Loads the daemon: a label disabled once (launchctl disable, or a user's choice) stays disabled
# across reinstalls and would refuse the bootstrap, so it is enabled first; an answer of 5 soon
# after a bootout of the same label passes within seconds, so it is tried again a few times.
start_daemon() {  # plist
  local try=1 status=0
  launchctl enable "system/$LABEL" || say "launchctl could not enable $LABEL; starting it all the same"
  while :; do
    launchctl bootstrap system "$1" 2>/dev/null
    status=$?
    ((status == 0)) && return 0
    ((status == 5 && try < BOOTSTRAP_TRIES)) || return "$status"
    sleep 1
    try=$((try + 1))
  done
}

# The daemon runs the program as root with -headless; SUDO_USER names the user whose home holds
# the data directory. KeepAlive starts it again whenever it ends, at most once per
# ThrottleInterval seconds, so that a program that fails at once does not spin; a crash with the
# tunnel up is back within that time, the block holding traffic meanwhile.
# AssociatedBundleIdentifiers names the app beside the daemon in Login Items (macOS 13 and newer).
write_plist() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>$LABEL</string>
  <key>AssociatedBundleIdentifiers</key>
  <array>
    <string>$LABEL</string>
  </array>
  <key>ProgramArguments</key>
  <array>
    <string>$APP_PATH/Contents/MacOS/quenvar</string>
    <string>-headless</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>SUDO_USER</key>
    <string>$user</string>
  </dict>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>15</integer>
  <key>StandardOutPath</key>
  <string>$LOG_PATH</string>
  <key>StandardErrorPath</key>
  <string>$LOG_PATH</string>
</dict>
</plist>
EOF
}

# newsyslog (run by launchd every half hour) rotates the daemon's log at 1 MB, keeping 3 old
# ones; N: no process to signal (launchd reopens the log when it next starts the program).
write_newsyslog() {
  printf '# Quenvar Desktop: its launch daemon'"'"'s output\n'
  printf '# logfilename               [owner:group]  mode  count  size(KB)  when  flags\n'
  printf '%s  root:wheel     644   3      1024      *     N\n' "$LOG_PATH"
}

# put_file PATH WRITER: writes root's file PATH (mode 644) whole from the function WRITER,
# through a temporary file renamed over it.
put_file() {
  local file="$root$1"
  if ! mkdir -p "$(dirname "$file")" || ! "$2" >"$file.tmp" ||
    ! chown root:wheel "$file.tmp" || ! chmod 644 "$file.tmp" || ! mv -f "$file.tmp" "$file"; then
    rm -f "$file.tmp"
    return 1
  fi
}

# An update either completes or leaves the install that was there: the new app is copied beside
# the old one, swapped in with two renames once the old daemon has stopped, and on any failure or
# interruption before the new daemon runs, restore (the EXIT trap) puts the old app and plist back
# and starts the old daemon again. A run killed outright is mended by the next (recover).
staged=""
stuck=0
swapped=0
had_app=0
had_plist=0
old_plist=""
wrote_plist=0
committed=0

recover() {
  local app="$root$APP_PATH"
  if [[ -d "$app.old" ]]; then
    if [[ ! -e "$app" ]]; then
      say "An earlier run stopped while replacing Quenvar.app: putting the previous copy back first"
      mv "$app.old" "$app" || fail "Could not put $APP_PATH.old back in place." "Restart the Mac and run the installer again."
    else
      rm -rf "$app.old"
    fi
  fi
  rm -rf "$app.new" "$root$PLIST_PATH.tmp"
}

restore() {
  local status=$? app="$root$APP_PATH" waited=0
  ((committed)) && return
  trap '' INT TERM HUP
  [[ -n "$staged" ]] || exit "$status"
  rm -rf "$staged"
  # The daemon this run stopped (still stopping, or the new one started in its place) goes
  # first, unless it would not stop at all.
  if ((stopped && !stuck)); then
    launchctl bootout "system/$LABEL" >/dev/null 2>&1
    while loaded && ((waited < STOP_SECONDS)); do
      sleep 1
      waited=$((waited + 1))
    done
  fi
  # The old app is back wherever the swap had got to (recover removed any older app.old).
  if ((had_app)); then
    if [[ -e "$app.old" ]]; then rm -rf "$app" && mv "$app.old" "$app"; fi
  elif ((swapped)); then
    rm -rf "$app"
  fi
  if ((wrote_plist)); then
    if ((had_plist)); then
      printf '%s\n' "$old_plist" >"$root$PLIST_PATH.tmp" && mv -f "$root$PLIST_PATH.tmp" "$root$PLIST_PATH"
    else
      rm -f "$root$PLIST_PATH" "$root$NEWSYSLOG_PATH"
    fi
  fi
  if ((!had_app)); then
    printf '\n*** The install did not complete: nothing of it was left.\n' >&2
    exit "$status"
  fi
  printf '\n*** The install did not complete: the Quenvar that was installed before is in place again' >&2
  if ((!stopped)); then
    printf ', untouched.\n' >&2
  elif ((!stuck)) && start_daemon "$root$PLIST_PATH" >/dev/null 2>&1; then
    printf ' and runs again.\n' >&2
  else
    printf ', but launchctl could not start it: restart the Mac.\n' >&2
  fi
  exit "$status"
}

install_app() {
  local source="$here/$APP" app="$root$APP_PATH" plist="$root$PLIST_PATH" status=0
  recover
  local updating=0
  if [[ -e "$app" || -e "$plist" ]]; then
    updating=1
    say "Updating Quenvar in $APP_PATH (the sign-in and settings in $DATA_PATH stay)"
  else
    say "Installing Quenvar for $user"
  fi
  if ((!updating)) && page_answers; then
    fail "Something already answers at $URL: most likely Quenvar started by hand (sudo quenvar)." \
      "Stop it (Control-C in its Terminal window), then run Install-Quenvar.command again."
  fi

  trap restore EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  say "Copying Quenvar.app to /Applications"
  staged="$app.new"
  # ditto keeps the bundle's signature and attributes; the copy drops the download quarantine,
  # which would stop launchd from running an app nobody can confirm in a dialog.
  if ! ditto --noqtn "$source" "$staged"; then
    fail "Copying Quenvar.app to /Applications failed." \
      "Make room on the disk and run the installer again."
  fi
  # Root runs this program: nobody else may change it.
  if ! chown -R root:wheel "$staged" || ! chmod -R go-w "$staged"; then
    fail "Could not give the copied Quenvar.app to the system (root)." "Run the installer again."
  fi
  if [[ -f "$plist" && ! -L "$plist" ]] && (($(wc -c <"$plist") <= 65536)); then
    had_plist=1
    old_plist="$(cat "$plist")"
  fi
  [[ -e "$app" ]] && had_app=1

  stop_daemon
  if ((had_app)); then
    mv "$app" "$app.old" || fail "Could not move the installed Quenvar.app aside." \
      "Close any window showing /Applications/Quenvar.app and run the installer again."
  fi
  swapped=1 # (a first install's new app is removed again from here on)
  mv "$staged" "$app" || fail "Could not put the new Quenvar.app in place." \
    "Close any window showing /Applications/Quenvar.app and run the installer again."

  say "Writing the launch daemon $PLIST_PATH (Quenvar runs as root at startup for $user, and restarts if it stops)"
  wrote_plist=1
  put_file "$PLIST_PATH" write_plist || fail "Could not write $PLIST_PATH." "Run the installer again."
  put_file "$NEWSYSLOG_PATH" write_newsyslog || say "Could not write $NEWSYSLOG_PATH: $LOG_PATH is not rotated"

  say "Starting Quenvar"
  start_daemon "$plist" || status=$?
  if ((status)); then
    fail "launchctl could not start Quenvar's launch daemon (bootstrap answered $status)." \
      "Run the installer again; if that fails too, restart the Mac and run it once more."
  fi
  committed=1
  trap - EXIT INT TERM HUP
  rm -rf "$app.old"

  say "Waiting for Quenvar's page at $URL (up to $WAIT_SECONDS s)"
  local waited=0
  until page_answers; do
    if ((waited >= WAIT_SECONDS)); then
      fail "Quenvar was started but its page does not answer at $URL." \
        "Its messages are in $LOG_PATH; 'sudo launchctl print system/$LABEL' shows whether it runs. Run the installer again, or open $URL in a minute."
    fi
    sleep 1
    waited=$((waited + 1))
  done

  # Any user can listen on the port before the daemon does, and what is typed into that page
  # would go to that user's program: the page is opened only on root's socket.
  local who
  who="$(port_holder)"
  case "$who" in
    root) ;;
    "uid "*)
      local mine=""
      [[ "${who#uid }" == "$uid" ]] && mine=" (yours: most likely Quenvar started without sudo)"
      fail "Another program, of uid ${who#uid }$mine, holds $URL, not Quenvar's service: its page was not opened, since what you type there would go to that program." \
        "Quit that program, then open $URL (Quenvar's service takes the port by itself once it is free: it restarts whenever it stops)."
      ;;
    *)
      local why="${who#unknown: }"
      [[ "$who" == none ]] && why="nothing listens there any more"
      fail "Could not tell which program answers at $URL ($why): its page was not opened." \
        "Its messages are in $LOG_PATH; run the installer again, or restart the Mac and open Quenvar from /Applications."
      ;;
  esac

  say "Opening $URL in $user's browser"
  if ! launchctl asuser "$uid" sudo -u "$user" open "$URL"; then
    say "The browser could not be opened from here: open $URL yourself."
  fi
  say "Done. Quenvar runs in the background and starts with the Mac; its page is $URL."
  say "To remove it: bash \"$self\" --uninstall"
}

# A Quenvar that was stopped while the VPN was wanted leaves its block in force on purpose (so that
# nothing leaks while it restarts); once it is removed, nothing would ever lift it. Lifts it: the
# anchor's rules go, and the reference on pf is released (pf goes off unless another program
# holds one). Nothing there is no error, and no failure here stops the uninstall.
lift_block() {
  pfctl -a "$PF_ANCHOR" -F all >/dev/null 2>&1 || true
  local file="$root$PF_TOKEN_PATH" token=""
  [[ -f "$file" && ! -L "$file" ]] || return 0
  IFS= read -r -n 32 token <"$file" || true
  # Only a token as the program writes it is passed to pfctl: digits, as pfctl -E printed them.
  if [[ "$token" =~ ^[1-9][0-9]{0,19}$ ]]; then
    lifted=1
    say "Lifting Quenvar's block on traffic outside the tunnel"
    pfctl -X "$token" >/dev/null 2>&1 || true
  fi
  rm -f "$file"
}

# delete_data_of USER: deletes USER's Quenvar data directory. The home is another user's, so the
# path is walked one folder at a time without following a symbolic link; rm -rf on the last name
# removes a link there, never what it points to. Answers 0 (deleted), 2 (none) or 3 (a link).
delete_data_of() {
  (
    cd "$root/" || exit 1
    local part=""
    for part in Users "$1" Library "Application Support"; do
      [[ -d "$part" ]] || exit 2
      [[ ! -L "$part" ]] || exit 3
      cd "$part" || exit 1
    done
    [[ ! -L Quenvar ]] || exit 3
    [[ -d Quenvar ]] || exit 2
    rm -rf Quenvar
  )
}

lifted=0
uninstall_app() {
  # The daemon's user, whom the data belongs to, may be someone else than who removes it.
  local owner=""
  owner="$(daemon_user)"
  [[ -n "$owner" ]] || owner="$user"
  local data_path_owner=""
  data_path_owner="$(data_path "$owner")"
  stop_daemon
  lift_block
  local found=$((stopped || lifted))
  if [[ -e "$root$PLIST_PATH" ]]; then
    found=1
    say "Removing the launch daemon $PLIST_PATH"
    rm -f "$root$PLIST_PATH" || fail "Could not remove $PLIST_PATH." "Run the installer with --uninstall again."
  fi
  if [[ -e "$root$APP_PATH" || -e "$root$APP_PATH.old" ]]; then
    found=1
    say "Removing $APP_PATH"
    rm -rf "$root$APP_PATH" "$root$APP_PATH.old" || fail "Could not remove $APP_PATH." "Run the installer with --uninstall again."
  fi
  rm -rf "$root$APP_PATH.new"
  rm -f "$root$NEWSYSLOG_PATH" "$root$LOG_PATH" "$root$LOG_PATH".[0-9]*
  if ((!found)); then
    say "Quenvar is not installed; nothing to remove"
  fi

  if ((delete_data)); then
    if [[ -d "$root$RUNTIME_DIR" || -L "$root$RUNTIME_DIR" ]]; then
      say "Deleting Quenvar's runtime directory $RUNTIME_DIR"
      rm -rf "$root$RUNTIME_DIR" || fail "Could not delete $RUNTIME_DIR." "Run the installer with --uninstall --delete-data again."
    fi
    delete_data_of "$owner"
    case $? in
      0) say "Deleted $owner's Quenvar data in $data_path_owner (sign-in, settings, logs)" ;;
      2) say "There is no Quenvar data of $owner to delete in $data_path_owner" ;;
      3) fail "A folder on the way to $data_path_owner is a symbolic link; it was not followed and nothing was deleted." \
        "Look at where it points and delete what you no longer want yourself." ;;
      *) fail "Could not delete $data_path_owner." "Delete that folder in Finder (as $owner)." ;;
    esac
  elif [[ -d "$root$data_path_owner" ]]; then
    say "$owner's Quenvar data stays in $data_path_owner (to delete it too: --uninstall --delete-data)"
  fi
  say "Done. Quenvar is removed."
}

if ((uninstall)); then
  uninstall_app
else
  install_app
fi
