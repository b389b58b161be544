# shellcheck shell=sh disable=SC2034
# Shared by install-macos.sh and uninstall-macos.sh (sourced, not run); the
# variables set here are theirs.
#
# Settings, all from the environment:
#   PREFIX                 where kq-audio, its manual page and completions go (/usr/local)
#   RINGFOLD_ROOT          a root directory that every installed path is placed under
#                          (empty: the real system). With a root set, the scripts run
#                          without sudo; it is how they are staged and tested.
#   RINGFOLD_OWNER         owner:group of installed files (root:wheel)
#   RINGFOLD_WAIT_SECONDS  how long to wait for the audio server to show or drop the
#                          device after its restart (30)
#   RINGFOLD_POLL_SECONDS  pause between two looks at the device list (1)
#   RINGFOLD_RESTART_SECONDS  how long coreaudiod has to go after it was told to
#                          restart before it gets SIGKILL (5)

# The device the driver publishes, as `kq-audio list` names it.
RINGFOLD_DEVICE_NAME="Ringfold Audio 8ch"
RINGFOLD_BUNDLE_NAME="RingfoldAudio8.driver"
# coreaudiod's launchd label.
RINGFOLD_AUDIO_SERVICE="system/com.apple.audio.coreaudiod"

ROOT=${RINGFOLD_ROOT:-}
PREFIX=${PREFIX:-/usr/local}
OWNER=${RINGFOLD_OWNER:-root:wheel}
WAIT_SECONDS=${RINGFOLD_WAIT_SECONDS:-30}
POLL_SECONDS=${RINGFOLD_POLL_SECONDS:-1}
RESTART_SECONDS=${RINGFOLD_RESTART_SECONDS:-5}
HAL_DIR="/Library/Audio/Plug-Ins/HAL"
# What install put where, one absolute path a line (without the root), so that
# uninstall removes exactly that, whatever prefix install was given.
MANIFEST="/Library/Application Support/Ringfold/installed-files"

say() { printf '%s: %s\n' "$SCRIPT" "$*"; }
warn() { printf '%s: warning: %s\n' "$SCRIPT" "$*" >&2; }
die() { printf '%s: %s\n' "$SCRIPT" "$*" >&2; exit 1; }

# Refuses to run where it can't work: off macOS (unless staging into a root) and
# without root rights on the real system.
# The scripts take no operands: --help prints the calling script's header
# comment; anything else is refused.
handle_arguments() {
  case ${1:-} in
    -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    '') ;;
    *) die "unknown argument: $1 (settings come from the environment; see --help)" ;;
  esac
}

check_context() {
  if [ -z "$ROOT" ]; then
    [ "$(uname -s)" = "Darwin" ] || die "this changes a macOS system; set RINGFOLD_ROOT to stage into a directory"
    [ "$(id -u)" -eq 0 ] || die "run it with sudo: the audio server only loads drivers owned by root"
  fi
  case $WAIT_SECONDS in ''|*[!0-9]*) die "RINGFOLD_WAIT_SECONDS must be a whole number of seconds" ;; esac
  case $RESTART_SECONDS in ''|*[!0-9]*) die "RINGFOLD_RESTART_SECONDS must be a whole number of seconds" ;; esac
}

# bundle_id PLIST: the CFBundleIdentifier of an XML property list, or nothing.
bundle_id() {
  [ -f "$1" ] || return 0
  awk '
    found && /<string>/ {
      sub(/.*<string>/, ""); sub(/<\/string>.*/, ""); print; exit
    }
    /<key>CFBundleIdentifier<\/key>/ {
      found = 1
      if (sub(/.*<key>CFBundleIdentifier<\/key>[ \t]*<string>/, "")) {
        sub(/<\/string>.*/, ""); print; exit
      }
    }' "$1"
}

# version_at_least VERSION MAJOR MINOR: whether a dotted version is MAJOR.MINOR or later.
version_at_least() {
  major=${1%%.*}
  minor=${1#"$major"}
  minor=${minor#.}
  minor=${minor%%.*}
  case $major in ''|*[!0-9]*) return 1 ;; esac
  case $minor in ''|*[!0-9]*) minor=0 ;; esac
  [ "$major" -gt "$2" ] || { [ "$major" -eq "$2" ] && [ "$minor" -ge "$3" ]; }
}

restart_by() {
  case $1 in
    kickstart) launchctl kickstart -k "$RINGFOLD_AUDIO_SERVICE" ;;
    killall) killall coreaudiod ;;
  esac
}

# coreaudiod's process ID, or nothing when it is not running.
audio_server_pid() {
  pgrep -x coreaudiod 2>/dev/null | head -n 1
}

# server_replaced PID: waits up to RESTART_SECONDS for coreaudiod to be another
# process than PID (or none: launchd starts it again when it is next asked for).
server_replaced() {
  start=$(date +%s)
  while :; do
    [ "$(audio_server_pid)" != "$1" ] && return 0
    [ $(($(date +%s) - start)) -ge "$RESTART_SECONDS" ] && return 1
    sleep "$POLL_SECONDS"
  done
}

# confirm_restart PID: after a restart command succeeded, makes sure the process
# PID (coreaudiod before the restart) is gone; if it is still there after
# RESTART_SECONDS it gets SIGKILL, which it cannot ignore.
confirm_restart() {
  [ -n "$1" ] || return 0
  server_replaced "$1" && return 0
  warn "coreaudiod (process $1) is still running ${RESTART_SECONDS}s after the restart; sending it SIGKILL"
  if ! output=$(killall -9 coreaudiod 2>&1); then
    [ -n "$(audio_server_pid)" ] || return 0
    warn "the system refused \`killall -9 coreaudiod\`: ${output:-no message}"
    return 1
  fi
  server_replaced "$1" && return 0
  warn "coreaudiod (process $1) is still running after SIGKILL"
  return 1
}

# Restarts coreaudiod so that it loads (or drops) the driver. Since macOS 14.4,
# launchctl refuses `kickstart -k` for critical system processes, coreaudiod among
# them, so there the way is a signal: launchd starts coreaudiod again. Before 14.4
# kickstart is the documented way, with the signal as its fallback. A coreaudiod that
# is not running needs no restart: it starts on demand and loads what is installed.
restart_audio_server() {
  version=$(sw_vers -productVersion 2>/dev/null) || version=""
  before=$(audio_server_pid)
  if version_at_least "$version" 14 4; then
    set -- killall
  else
    set -- kickstart killall
  fi
  for way in "$@"; do
    case $way in
      kickstart) command_text="launchctl kickstart -k $RINGFOLD_AUDIO_SERVICE" ;;
      killall) command_text="killall coreaudiod" ;;
    esac
    say "restarting the audio server (macOS ${version:-of unknown version}): $command_text"
    if output=$(restart_by "$way" 2>&1); then
      confirm_restart "$before"
      return
    fi
    # killall fails when there is nothing to signal.
    if [ "$way" = killall ] && [ -z "$(audio_server_pid)" ]; then
      say "coreaudiod is not running; it starts when it is next asked for"
      return 0
    fi
    warn "the system refused \`$command_text\`: ${output:-no message}"
  done
  warn "could not restart the audio server; restart it by hand or reboot"
  return 1
}

# The kq-audio to ask: the installed one, else one on the PATH.
find_tool() {
  if [ -x "$ROOT$PREFIX/bin/kq-audio" ]; then
    KQ_AUDIO="$ROOT$PREFIX/bin/kq-audio"
  elif command -v kq-audio >/dev/null 2>&1; then
    KQ_AUDIO=$(command -v kq-audio)
  else
    KQ_AUDIO=""
  fi
}

# bounded SECONDS FILE COMMAND...: runs COMMAND with its output in FILE and stops it
# after SECONDS, so that a hanging audio server can't stall the script. The status is
# the command's own (or that of the signal that stopped it).
bounded() {
  limit=$1 file=$2
  shift 2
  "$@" >"$file" 2>&1 &
  pid=$!
  (sleep "$limit"; kill "$pid") >/dev/null 2>&1 &
  watchdog=$!
  status=0
  wait "$pid" || status=$?
  kill "$watchdog" >/dev/null 2>&1 || true
  wait "$watchdog" 2>/dev/null || true
  return "$status"
}

# devices FILE: one line "uid<US>name<US>transport" per device of a `kq-audio list`
# answer in FILE, US being the unit separator (octal 037): unlike a tab, read and cut
# keep an empty field between two of them.
US=$(printf '\037')
devices() {
  awk '
    function field(text, key,    value) {
      if (!match(text, "\"" key "\":\"([^\"\\\\]|\\\\.)*\"")) return ""
      value = substr(text, RSTART + length(key) + 4, RLENGTH - length(key) - 5)
      gsub(/\\"/, "\"", value); gsub(/\\\\/, "\\", value)
      return value
    }
    {
      count = split($0, objects, /\},\{/)
      for (i = 1; i <= count; i++)
        if (objects[i] ~ /"uid":/)
          print field(objects[i], "uid") "\037" field(objects[i], "name") "\037" field(objects[i], "transport")
    }' "$1"
}

# device_listed FILE: whether the list answer in FILE shows our device by name.
device_listed() {
  devices "$1" | cut -d "$US" -f2 | grep -Fx "$RINGFOLD_DEVICE_NAME" >/dev/null
}

# wait_for_device shown|gone: looks at `kq-audio list` until the device is shown (or
# gone) or RINGFOLD_WAIT_SECONDS have passed. On failure it says what it saw.
wait_for_device() {
  want=$1
  seen=$(mktemp)
  start=$(date +%s)
  while :; do
    list_status=0
    bounded 10 "$seen" "$KQ_AUDIO" list || list_status=$?
    if [ "$list_status" -eq 0 ]; then
      if device_listed "$seen"; then
        [ "$want" = shown ] && { rm -f "$seen"; return 0; }
      else
        [ "$want" = gone ] && { rm -f "$seen"; return 0; }
      fi
    fi
    [ $(($(date +%s) - start)) -ge "$WAIT_SECONDS" ] && break
    sleep "$POLL_SECONDS"
  done
  if [ "$list_status" -ne 0 ]; then
    warn "\`kq-audio list\` failed (status $list_status): $(cat "$seen")"
  else
    names=$(devices "$seen" | cut -d "$US" -f2 | sed 's/.*/"&"/' | paste -sd, - | sed 's/,/, /g')
    warn "after ${WAIT_SECONDS}s \`kq-audio list\` shows: ${names:-no devices}"
  fi
  rm -f "$seen"
  return 1
}
