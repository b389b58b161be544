#!/bin/sh
# Stand-ins for the macOS commands that scripts/install-macos.sh and
# uninstall-macos.sh call, picked by the name this file is run under: launchctl,
# killall, pgrep, sw_vers, codesign, xattr and kq-audio. Every call is appended to
# $FAKE_STATE/calls.
#
# The simulated audio server loads what the HAL folder under $RINGFOLD_ROOT holds
# at each restart; `kq-audio list` shows "Ringfold Audio 8ch" while it is loaded.
# Its process ID is in $FAKE_STATE/pid (none: not running; a `kq-audio list` starts
# it, as launchd does on demand); each restart gives it a new one.
# A file named .com.apple.quarantine in a folder stands for that folder's quarantine
# attribute, so that cp -R keeps it as macOS's cp keeps the attribute.
# Scenario switches, from the environment:
#   FAKE_MACOS_VERSION   what sw_vers reports (14.5); empty: sw_vers fails
#   FAKE_LAUNCHCTL=refuse, FAKE_KILLALL=refuse   the system refuses that restart
#   FAKE_KILLALL=ignored the server outlives killall's SIGTERM (not SIGKILL)
#   FAKE_KILLALL=immortal  the server outlives every signal
#   FAKE_DEVICE=never    the server never shows the device
#   FAKE_DEVICE=stays    a restart does not drop a loaded device
#   FAKE_DEVICE_DELAY=N  the first N lists after a restart don't show it yet
#   FAKE_CODESIGN=invalid  every signature fails to verify
#   FAKE_CODESIGN=invalid-installed  only copies under $RINGFOLD_ROOT fail to verify
#   FAKE_XATTR=stuck     xattr removes nothing
#   FAKE_AGGREGATES=1    two aggregates exist, one with the device as a member
set -eu
state=${FAKE_STATE:?FAKE_STATE names the stand-ins state folder}
me=${0##*/}
printf '%s %s\n' "$me" "$*" >>"$state/calls"

restart() {
  echo $(($(cat "$state/pid" 2>/dev/null || echo 100) + 1)) >"$state/pid"
  if [ -d "${RINGFOLD_ROOT:-}/Library/Audio/Plug-Ins/HAL/RingfoldAudio8.driver" ]; then
    echo yes >"$state/loaded"
  elif [ "${FAKE_DEVICE:-}" != stays ]; then
    echo no >"$state/loaded"
  fi
  echo 0 >"$state/lists"
}

case $me in
  sw_vers)
    [ "$*" = "-productVersion" ] || { echo "sw_vers: unexpected arguments: $*" >&2; exit 64; }
    # Set but empty: sw_vers fails, as on a system where it is missing.
    [ -n "${FAKE_MACOS_VERSION-14.5}" ] || exit 1
    echo "${FAKE_MACOS_VERSION-14.5}" ;;
  launchctl)
    [ "$*" = "kickstart -k system/com.apple.audio.coreaudiod" ] ||
      { echo "launchctl: unexpected arguments: $*" >&2; exit 64; }
    if [ "${FAKE_LAUNCHCTL:-}" = refuse ]; then
      echo 'Could not kickstart service "com.apple.audio.coreaudiod": 1: Operation not permitted' >&2
      exit 1
    fi
    restart ;;
  killall)
    case $* in
      coreaudiod|"-9 coreaudiod") ;;
      *) echo "killall: unexpected arguments: $*" >&2; exit 64 ;;
    esac
    if [ ! -s "$state/pid" ]; then
      echo "No matching processes belonging to you were found" >&2
      exit 1
    fi
    if [ "${FAKE_KILLALL:-}" = refuse ]; then
      echo "killall: coreaudiod: Operation not permitted" >&2
      exit 1
    fi
    [ "${FAKE_KILLALL:-}" = ignored ] && [ "$1" != -9 ] && exit 0
    [ "${FAKE_KILLALL:-}" = immortal ] && exit 0
    restart ;;
  pgrep)
    [ "$*" = "-x coreaudiod" ] || { echo "pgrep: unexpected arguments: $*" >&2; exit 64; }
    [ -s "$state/pid" ] || exit 1
    cat "$state/pid" ;;
  codesign)
    case $1 in --verify) ;; *) echo "codesign: unexpected arguments: $*" >&2; exit 64 ;; esac
    for last; do :; done
    case ${FAKE_CODESIGN:-}:$last in
      invalid:*|"invalid-installed:${RINGFOLD_ROOT:-/}"/*)
        echo "$last: invalid signature (code or signature have been modified)" >&2
        exit 1 ;;
    esac ;;
  xattr)
    case $* in
      "-dr com.apple.quarantine "*)
        [ "${FAKE_XATTR:-}" = stuck ] && { echo "xattr: [Errno 1] Operation not permitted: '$3'" >&2; exit 1; }
        # Like xattr -d, it complains where a file lacks the attribute.
        [ -e "$3/.com.apple.quarantine" ] || { echo "xattr: $3: No such xattr: com.apple.quarantine" >&2; status=1; }
        find "$3" -name .com.apple.quarantine -delete
        exit "${status:-0}" ;;
      "-r "*)
        find "$2" -name .com.apple.quarantine | while read -r marker; do
          echo "${marker%/*}: com.apple.quarantine"
        done ;;
      *) echo "xattr: unexpected arguments: $*" >&2; exit 64 ;;
    esac ;;
  kq-audio)
    case ${1:-} in
      list)
        [ -s "$state/pid" ] || restart
        devices='{"uid":"BuiltInSpeakerDevice","name":"Built-in Speakers","inputs":0,"outputs":2,"transport":"builtin"}'
        if [ "${FAKE_AGGREGATES:-}" = 1 ]; then
          devices="$devices"',{"uid":"com.example.loopback.1f0e","name":"Speakers + \"Ringfold\"","inputs":0,"outputs":10,"transport":"aggregate"}'
          devices="$devices"',{"uid":"com.example.inputs.77aa","name":"Mic pair","inputs":2,"outputs":0,"transport":"aggregate"}'
        fi
        lists=$(cat "$state/lists" 2>/dev/null || echo 0)
        echo $((lists + 1)) >"$state/lists"
        if [ "$(cat "$state/loaded" 2>/dev/null)" = yes ] && [ "${FAKE_DEVICE:-}" != never ] &&
          [ "$lists" -ge "${FAKE_DEVICE_DELAY:-0}" ]; then
          devices="$devices"',{"uid":"com.kovrane.ringfold.8ch","name":"Ringfold Audio 8ch","inputs":8,"outputs":8,"transport":"virtual"}'
        fi
        echo "[$devices]" ;;
      inspect)
        case ${2:-} in
          com.example.loopback.1f0e) member=com.kovrane.ringfold.8ch ;;
          com.example.inputs.77aa) member=BuiltInMicrophoneDevice ;;
          *) echo "output stream 20: 2 ch, starting channel 1, rate 48000.0"; exit 0 ;;
        esac
        printf 'composition: {\n    master = BuiltInSpeakerDevice;\n    subdevices = (\n        {\n            uid = "%s";\n        }\n    );\n}\n' "$member" ;;
      *) echo "kq-audio stand-in: unexpected arguments: $*" >&2; exit 2 ;;
    esac ;;
  *) echo "fake-macos: run as $me?" >&2; exit 64 ;;
esac
