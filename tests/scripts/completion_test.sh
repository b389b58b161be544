#!/bin/bash
# Drives the bash completion of kq-audio the way bash does: COMP_LINE, COMP_POINT,
# COMP_WORDS and COMP_CWORD as bash sets them for a line typed up to the cursor,
# then _kq_audio, then COMPREPLY compared with what must be offered. A stand-in
# kq-audio on the PATH answers `list` with tests/fixtures/completion/list.json
# and `inspect` with tests/fixtures/completion/inspect.sh.
# Usage: completion_test.sh REPOSITORY
set -u
repo=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/kq-audio" <<EOF
#!/bin/sh
[ "\$1" = list ] && exec cat "$repo/tests/fixtures/completion/list.json"
[ "\$1" = inspect ] && exec sh "$repo/tests/fixtures/completion/inspect.sh" "\$2" "\$3"
exit 2
EOF
chmod +x "$work/bin/kq-audio"
PATH="$work/bin:$PATH"
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
# shellcheck source=completions/kq-audio.bash
. "$repo/completions/kq-audio.bash"
complete -p kq-audio | grep -q -- '-F _kq_audio' || { echo "FAIL: _kq_audio is not registered for kq-audio"; exit 1; }

# complete LINE [REST]: completes LINE with the cursor at its end (REST follows the
# cursor) and sets got to the replies, one a line, sorted.
complete_line() {
  COMP_LINE=$1${2:-}
  COMP_POINT=${#1}
  # bash's own split: at blanks and at the break characters, which become words.
  local typed=$1 word="" c i
  COMP_WORDS=()
  for ((i = 0; i < ${#typed}; i++)); do
    c=${typed:i:1}
    case $c in
      ' ') [ -n "$word" ] && COMP_WORDS+=("$word"); word="" ;;
      ':' | '=') [ -n "$word" ] && COMP_WORDS+=("$word"); COMP_WORDS+=("$c"); word="" ;;
      \\) word+=$c${typed:i+1:1}; i=$((i + 1)) ;;
      *) word+=$c ;;
    esac
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kq_audio kq-audio "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
}

failures=0
check() { # check LINE EXPECTED... (EXPECTED empty: nothing offered)
  local line=$1
  shift
  local expected
  expected=$(printf '%s\n' "$@" | sort)
  complete_line "$line"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line'"
    echo "  offered:  $(tr '\n' '|' <<<"$got")"
    echo "  expected: $(tr '\n' '|' <<<"$expected")"
    failures=$((failures + 1))
  fi
}

check 'kq-audio ' list default rate inspect clients aggregate multiout remove capture help
check 'kq-audio r' rate remove
check 'kq-audio help ' list default rate inspect clients aggregate multiout remove capture help
check 'kq-audio help c' clients capture
check 'kq-audio LIST'
check 'kq-audio rate ' BuiltInSpeakerDevice usb:fieldline:u8:0x14200000 com.kovrane.ringfold.8ch \
  com.example.loopback.1f0e 'Built-in\ Speakers' 'Fieldline\ U8\ \(Rear\)' 'Ringfold\ Audio\ 8ch' \
  'Say\ \"hi\"\ \\\ mix'
check 'kq-audio inspect Ringfold\ A' 'Ringfold\ Audio\ 8ch'
check 'kq-audio clients "Ring' '"Ringfold Audio 8ch'
check "kq-audio clients 'Say" "'Say \"hi\" \\ mix"
check 'kq-audio clients Say\ \"' 'Say\ \"hi\"\ \\\ mix'
# capture: only devices with inputs.
check 'kq-audio capture ' usb:fieldline:u8:0x14200000 com.kovrane.ringfold.8ch 'Fieldline\ U8\ \(Rear\)' \
  'Ringfold\ Audio\ 8ch'
check 'kq-audio capture B'
check "kq-audio capture 'Say"
check 'kq-audio rate usb:fie' 'fieldline:u8:0x14200000'
check 'kq-audio rate usb:' 'fieldline:u8:0x14200000'
check 'kq-audio rate usb:fieldline:u8:' '0x14200000'
# rate: the rates of the device named, by UID or name, as inspect reports them.
check 'kq-audio rate Ringfold\ Audio\ 8ch 4' 44100 48000
check 'kq-audio rate com.kovrane.ringfold.8ch 1' 176400 192000
check 'kq-audio rate BuiltInSpeakerDevice ' 44100 48000
check 'kq-audio rate "Fieldline U8 (Rear)" ' 22050.5 8000 96000
check 'kq-audio rate nothing '
check 'kq-audio rate Ringfold\ Audio\ 8ch 48000 '
check 'kq-audio capture Ringfold 2 5' 512
check 'kq-audio capture Ringfold '
check 'kq-audio remove ' com.example.loopback.1f0e
check 'kq-audio remove com.example.loopback.1f0e '
check 'kq-audio list '
check 'kq-audio default '
check 'kq-audio aggregate '
check 'kq-audio aggregate Mix --' --clock
check 'kq-audio aggregate Mix co' com.kovrane.ringfold.8ch com.example.loopback.1f0e
check 'kq-audio aggregate Mix --clock usb:' 'fieldline:u8:0x14200000'
check 'kq-audio aggregate Mix --clock usb:fieldline:u8:0x14200000 com.k' com.kovrane.ringfold.8ch
check 'kq-audio multiout '
check 'kq-audio multiout "Speakers + Ringfold" B' BuiltInSpeakerDevice
check 'kq-audio multiout Mix a b c d e f g h i j com.kov' com.kovrane.ringfold.8ch

# In a checkout, as the README shows: the wrapper registered by its path is the
# program asked, so its machine's devices are offered.
mkdir "$work/scripts"
cat >"$work/scripts/run.sh" <<'EOF'
#!/bin/sh
[ "$1" = list ] && exec echo '[{"uid":"com.kovrane.ringfold.8ch","name":"Ringfold Audio 8ch","inputs":8,"outputs":8,"transport":"virtual"}]'
exit 2
EOF
chmod +x "$work/scripts/run.sh"
complete -F _kq_audio scripts/run.sh
cd "$work" || exit 1
check 'scripts/run.sh capture ' com.kovrane.ringfold.8ch 'Ringfold\ Audio\ 8ch'
check 'scripts/run.sh r' rate remove
cd - >/dev/null || exit 1

# The cursor inside the line: only the text before it counts.
complete_line 'kq-audio rate Ri' ' trailing words'
[ "$got" = 'Ringfold\ Audio\ 8ch' ] || { echo "FAIL: cursor inside the line offered: $got"; failures=$((failures + 1)); }

# A tool named by a path that is no program: the one on the PATH answers.
COMP_LINE='./no/such/kq-audio rate Bui' COMP_POINT=27 COMP_WORDS=(./no/such/kq-audio rate Bui) COMP_CWORD=2
COMPREPLY=()
_kq_audio
[ "$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')" = 'Built-in\ Speakers|BuiltInSpeakerDevice|' ] ||
  { echo "FAIL: a missing tool path offered: ${COMPREPLY[*]}"; failures=$((failures + 1)); }

# A tool that can't list: no device is offered, and nothing breaks.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/kq-audio"
check 'kq-audio rate '
check 'kq-audio r' rate remove

[ "$failures" -eq 0 ] || { echo "$failures failed cases"; exit 1; }
echo "bash completion: all cases passed"
