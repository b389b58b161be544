#!/usr/bin/env zsh
# Runs the zsh completion of kq-audio with `words` and CURRENT set as the completion
# system sets them and compadd replaced by a recorder, against a stand-in kq-audio
# that answers `list` with tests/fixtures/completion/list.json and `inspect` with
# tests/fixtures/completion/inspect.sh.
# Usage: zsh_completion_test.zsh REPOSITORY
emulate -L zsh
repo=${1:A}
work=$(mktemp -d)
trap 'rm -rf $work' EXIT
mkdir $work/bin
print -r -- "#!/bin/sh
[ \"\$1\" = list ] && exec cat '$repo/tests/fixtures/completion/list.json'
[ \"\$1\" = inspect ] && exec sh '$repo/tests/fixtures/completion/inspect.sh' \"\$2\" \"\$3\"
exit 2" >$work/bin/kq-audio
chmod +x $work/bin/kq-audio
path=($work/bin $path)

typeset -a offered
compadd() {
  while [[ $1 != -- ]]; do shift; done
  shift
  offered+=("$@")
}
source $repo/completions/_kq-audio

integer failures=0
# check WORDS... -- EXPECTED...: the last word is the one being completed.
check() {
  local -a typed expected
  integer split=${@[(i)--]}
  typed=("${@[1,split-1]}")
  expected=("${@[split+1,-1]}")
  words=(kq-audio "${typed[@]}")
  CURRENT=$#words
  offered=()
  _kq-audio
  if [[ ${(oj:|:)offered} != ${(oj:|:)expected} ]]; then
    print -r -- "FAIL: ${words[*]}"
    print -r -- "  offered:  ${(oj:|:)offered}"
    print -r -- "  expected: ${(oj:|:)expected}"
    (( failures++ ))
  fi
}

check '' -- list default rate inspect clients aggregate multiout remove capture help
check help '' -- list default rate inspect clients aggregate multiout remove capture help
check rate '' -- BuiltInSpeakerDevice usb:fieldline:u8:0x14200000 com.kovrane.ringfold.8ch \
  com.example.loopback.1f0e 'Built-in Speakers' 'Fieldline U8 (Rear)' 'Ringfold Audio 8ch' 'Say "hi" \ mix'
# rate: the rates inspect reports for the device named; capture: devices with inputs.
check rate 'Ringfold Audio 8ch' '' -- 44100 48000 88200 96000 176400 192000
check rate BuiltInSpeakerDevice '' -- 44100 48000
check rate "'Fieldline U8 (Rear)'" '' -- 22050.5 8000 96000
check rate nothing '' --
check capture '' -- usb:fieldline:u8:0x14200000 'Fieldline U8 (Rear)' com.kovrane.ringfold.8ch 'Ringfold Audio 8ch'
check capture Ringfold 2 '' -- 64 128 256 512 1024 2048 4096
check capture Ringfold '' --
check remove '' -- com.example.loopback.1f0e
check aggregate Mix '' -- --clock BuiltInSpeakerDevice usb:fieldline:u8:0x14200000 \
  com.kovrane.ringfold.8ch com.example.loopback.1f0e
check multiout Mix a '' -- BuiltInSpeakerDevice usb:fieldline:u8:0x14200000 \
  com.kovrane.ringfold.8ch com.example.loopback.1f0e
check multiout '' --
check list '' --

(( failures == 0 )) || { print "$failures failed cases"; exit 1 }
print "zsh completion: all cases passed"
