#!/bin/sh
# Stand-ins for the macOS commands that scripts/install-macos.sh and
# uninstall-macos.sh call, picked by the name this file is run under: launchctl,
# killall, sw_vers, codesign and kq-audio. Every call is appended to
# $FAKE_STATE/calls.
#
# The simulated audio server loads what the HAL folder under $RINGFOLD_ROOT holds
# at each restart; `kq-audio list` shows "Ringfold Audio 8ch" while it is loaded.
# Scenario switches, from the environment:
#   FAKE_MACOS_VERSION   what sw_vers reports (14.5); empty: sw_vers fails
#   FAKE_LAUNCHCTL=refuse, FAKE_KILLALL=refuse   the system refuses that restart
#   FAKE_DEVICE=never    the server never shows the device
#   FAKE_DEVICE=stays    a restart does not drop a loaded device
#   FAKE_DEVICE_DELAY=N  the first N lists after a restart don't show it yet
#   FAKE_CODESIGN=invalid  every signature fails to verify
#   FAKE_AGGREGATES=1    two aggregates exist, one with the device as a member
set -eu
state=${FAKE_STATE:?FAKE_STATE names the stand-ins state folder}
me=${0##*/}
printf '%s %s\n' "$me" "$*" >>"$state/calls"

restart() {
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
    [ "$*" = coreaudiod ] || { echo "killall: unexpected arguments: $*" >&2; exit 64; }
    if [ "${FAKE_KILLALL:-}" = refuse ]; then
      echo "killall: coreaudiod: Operation not permitted" >&2
      exit 1
    fi
    restart ;;
  codesign)
    case $1 in --verify) ;; *) echo "codesign: unexpected arguments: $*" >&2; exit 64 ;; esac
    if [ "${FAKE_CODESIGN:-}" = invalid ]; then
      for last; do :; done
      echo "$last: invalid signature (code or signature have been modified)" >&2
      exit 1
    fi ;;
  kq-audio)
    case ${1:-} in
      list)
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
