#!/bin/bash
# Installs Quenvar Desktop on this Mac, or updates it in place, from the folder it is in:
#   copies Quenvar.app to /Applications, installs a launch daemon that runs it as root at
#   startup (and again whenever it stops) for the user who installs it, starts it, waits for
#   its page and, once the installed program has told that root's socket listens on the page's
#   port (not another user's program that took the port first), opens that page in the user's
#   browser.
# Double-click it in Finder (it opens in Terminal and asks for the administrator password), or:
#   bash Install-Quenvar.command                          install or update
#   bash Install-Quenvar.command --uninstall              remove the app and its daemon
#   bash Install-Quenvar.command --uninstall --delete-data   ... and the user's Quenvar data
set -uo pipefail

readonly LABEL="io.quenvar.desktop"
readonly APP="Quenvar.app"
readonly PORT=18923
readonly URL="http://127.0.0.1:$PORT"
readonly WAIT_SECONDS=90
# Paths as the system sees them; files are written under $root, which is "/" except in the
# installer's own test, which points QUENVAR_INSTALL_ROOT at a scratch folder and puts its
# stand-ins for the system commands first on PATH.
readonly APP_PATH="/Applications/$APP"
readonly PLIST_PATH="/Library/LaunchDaemons/$LABEL.plist"
readonly LOG_PATH="/Library/Logs/Quenvar.log"
# The program's block against traffic outside the tunnel: its pf anchor, and the token of its
# reference that keeps pf enabled, in the program's root-only runtime directory.
readonly PF_ANCHOR="com.apple/quenvar"
readonly PF_TOKEN_PATH="/private/var/db/quenvar/pf_token"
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
Usage: Install-Quenvar.command [--uninstall [--delete-data]]
  (no option)     install Quenvar Desktop, or update it keeping your sign-in and settings
  --uninstall     stop Quenvar and remove it; your Quenvar data stays
  --delete-data   with --uninstall: also delete your Quenvar data (sign-in, settings, logs)
EOF
}

uninstall=0
delete_data=0
for arg in "$@"; do
  case "$arg" in
    --uninstall) uninstall=1 ;;
    --delete-data) delete_data=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "Unknown option: $arg" "Run it without options to install, or with --uninstall to remove Quenvar." ;;
  esac
done
if ((delete_data && !uninstall)); then
  fail "--delete-data goes with --uninstall." "To remove Quenvar and its data: Install-Quenvar.command --uninstall --delete-data"
fi

if ((EUID != 0)); then
  say "Administrator rights are needed to write /Applications and /Library/LaunchDaemons: sudo asks for your password (that of an administrator of this Mac; it does not show while you type)."
  if ! sudo -v; then
    fail "sudo did not accept the password." \
      "Run Install-Quenvar.command again and type the password of an administrator account."
  fi
  exec sudo "$BASH" "$self" "$@"
fi

# Under sudo: the user who started the installer owns the data directory the program uses.
user="${SUDO_USER:-}"
uid="${SUDO_UID:-}"
if [[ -z "$user" || "$user" == root ]]; then
  fail "The installer was started as root, so it cannot tell whose Quenvar this is." \
    "Double-click Install-Quenvar.command in Finder while logged in as the user who will use Quenvar (it asks for the password itself)."
fi
if [[ ! "$user" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]*$ || ! "$uid" =~ ^[0-9]+$ ]]; then
  fail "The user name \"$user\" (id \"$uid\") given by sudo is not one this installer can use." \
    "Run it from a user account with a plain short name (letters, digits, '.', '_', '-')."
fi
readonly DATA_PATH="/Users/$user/Library/Application Support/Quenvar"

loaded() { launchctl print "system/$LABEL" >/dev/null 2>&1; }
page_answers() { curl --silent --fail --output /dev/null --max-time 3 "$URL/local/status"; }
# Who listens on the page's port, as the installed program (root's) reads the system's socket
# table: "root", "uid N", "none", or "unknown: why".
port_holder() {
  local answer
  answer="$("$root$APP_PATH/Contents/MacOS/quenvar" -check-port "$PORT" 2>&1)"
  IFS= read -r answer <<<"$answer" || true  # its first line
  printf '%s' "$answer"
}

stopped=0
stop_daemon() {
  if loaded; then
    stopped=1
    say "Stopping the running Quenvar (launch daemon $LABEL); an open tunnel closes"
    if ! launchctl bootout "system/$LABEL"; then
      fail "launchctl could not stop the running Quenvar." \
        "Restart the Mac and run the installer again."
    fi
  fi
}

# The daemon runs the program as root with -headless; SUDO_USER names the user whose home holds
# the data directory. KeepAlive starts it again whenever it ends.
write_plist() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>$LABEL</string>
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
  <key>StandardOutPath</key>
  <string>$LOG_PATH</string>
  <key>StandardErrorPath</key>
  <string>$LOG_PATH</string>
</dict>
</plist>
EOF
}

install_app() {
  local source="$here/$APP"
  if [[ ! -x "$source/Contents/MacOS/quenvar" ]]; then
    fail "Quenvar.app is not beside the installer (in $here)." \
      "Unpack the whole Quenvar zip and run Install-Quenvar.command from the unpacked folder, next to Quenvar.app."
  fi
  local updating=0
  if [[ -e "$root$APP_PATH" || -e "$root$PLIST_PATH" ]]; then
    updating=1
    say "Updating Quenvar in $APP_PATH (your sign-in and settings in $DATA_PATH stay)"
  else
    say "Installing Quenvar for $user"
  fi

  stop_daemon
  if ((!updating)) && page_answers; then
    fail "Something already answers at $URL: most likely Quenvar started by hand (sudo quenvar)." \
      "Stop it (Control-C in its Terminal window), then run Install-Quenvar.command again."
  fi

  say "Copying Quenvar.app to /Applications"
  local staged="$root$APP_PATH.new"
  rm -rf "$staged"
  # ditto keeps the bundle's signature and attributes; the copy drops the download quarantine,
  # which would stop launchd from running an app nobody can confirm in a dialog.
  if ! ditto --noqtn "$source" "$staged"; then
    rm -rf "$staged"
    fail "Copying Quenvar.app to /Applications failed." \
      "Make room on the disk and run the installer again (an installed Quenvar was left as it was, but is stopped: run the installer again to start it)."
  fi
  # Root runs this program: nobody else may change it.
  if ! chown -R root:wheel "$staged" || ! chmod -R go-w "$staged"; then
    rm -rf "$staged"
    fail "Could not give the copied Quenvar.app to the system (root)." "Run the installer again."
  fi
  if ! rm -rf "$root$APP_PATH" || ! mv "$staged" "$root$APP_PATH"; then
    fail "Could not put the new Quenvar.app in place." \
      "Close any window showing /Applications/Quenvar.app and run the installer again."
  fi

  say "Writing the launch daemon $PLIST_PATH (Quenvar runs as root at startup for $user, and restarts if it stops)"
  local plist="$root$PLIST_PATH"
  if ! mkdir -p "$(dirname "$plist")" || ! write_plist >"$plist.tmp" ||
    ! chown root:wheel "$plist.tmp" || ! chmod 644 "$plist.tmp" || ! mv -f "$plist.tmp" "$plist"; then
    rm -f "$plist.tmp"
    fail "Could not write $PLIST_PATH." "Run the installer again."
  fi

  say "Starting Quenvar"
  if ! launchctl bootstrap system "$plist"; then
    fail "launchctl could not start Quenvar's launch daemon." \
      "Run the installer again; if that fails too, restart the Mac and run it once more."
  fi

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

lifted=0
uninstall_app() {
  stop_daemon
  lift_block
  local found=$((stopped || lifted))
  if [[ -e "$root$PLIST_PATH" ]]; then
    found=1
    say "Removing the launch daemon $PLIST_PATH"
    rm -f "$root$PLIST_PATH" || fail "Could not remove $PLIST_PATH." "Run the installer with --uninstall again."
  fi
  if [[ -e "$root$APP_PATH" ]]; then
    found=1
    say "Removing $APP_PATH"
    rm -rf "$root$APP_PATH" || fail "Could not remove $APP_PATH." "Run the installer with --uninstall again."
  fi
  rm -f "$root$LOG_PATH"
  if ((!found)); then
    say "Quenvar is not installed; nothing to remove"
  fi

  local data="$root$DATA_PATH"
  if ((delete_data)); then
    if [[ -L "$data" ]]; then
      fail "$DATA_PATH is a symbolic link; it was not followed or deleted." \
        "Look at where it points and delete what you no longer want yourself."
    elif [[ -d "$data" ]]; then
      say "Deleting your Quenvar data in $DATA_PATH (sign-in, settings, logs)"
      rm -rf "$data" || fail "Could not delete $DATA_PATH." "Delete that folder in Finder."
    else
      say "There is no Quenvar data to delete in $DATA_PATH"
    fi
  elif [[ -d "$data" ]]; then
    say "Your Quenvar data stays in $DATA_PATH (to delete it too: --uninstall --delete-data)"
  fi
  say "Done. Quenvar is removed."
}

if ((uninstall)); then
  uninstall_app
else
  install_app
fi
