#!/bin/sh
# Checks docs/kq-audio.1: mandoc's lint finds nothing (what it says about the manuals
# the page refers to, such as sox(1), aside: "not found" where sox is not installed,
# "outdated mandoc.db" where it is but no mandoc database was built), man renders it, and it documents
# exactly the command words that the tool's command table (and help) and both completions
# know, which are also the words that the tool's help describes.
# Usage: manpage_test.sh REPOSITORY
set -u
repo=$1
page="$repo/docs/kq-audio.1"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lint=$(mandoc -T lint -W style "$page" 2>&1 |
  grep -v -e 'STYLE: referenced manual not found' -e 'outdated mandoc.db lacks [a-z0-9_-]*([0-9]) entry')
[ -z "$lint" ] || fail "mandoc -T lint: $lint"

rendered=$(MANWIDTH=80 man -l -P cat "$page" 2>"${TMPDIR:-/tmp}/kq-audio-man.$$.err")
[ -s "${TMPDIR:-/tmp}/kq-audio-man.$$.err" ] && fail "man -l: $(cat "${TMPDIR:-/tmp}/kq-audio-man.$$.err")"
rm -f "${TMPDIR:-/tmp}/kq-audio-man.$$.err"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "CAPTURE STREAM FORMAT" "EXIT STATUS" EXAMPLES; do
  printf '%s\n' "$rendered" | grep -qx "$heading" || fail "no section $heading in the rendered page"
done
printf '%s\n' "$rendered" | grep -qF 'sox -t raw -r 48000 -e signed -b 16 -c 2 - out.wav' || fail "no pipe into sox"

sorted() { tr ' ' '\n' | sed '/^$/d' | sort; }
table=$( (sed -n 's/^ *{"\([a-z]*\)", [0-9].*/\1/p' "$repo/tool/main.cpp"; echo help) | sorted)
[ "$(printf '%s\n' "$table" | wc -l)" -eq 10 ] || fail "expected nine command words in tool/main.cpp and help, found: $table"
help_topics=$(sed -n 's/^ *{"\([a-z]*\)", "[^"]*",.*/\1/p' "$repo/tool/help.cpp" | sorted)
documented=$(sed -n '/^\.Sh COMMANDS/,/^\.Sh /s/^\.It Cm \([a-z]*\).*/\1/p' "$page" | sorted)
synopsis=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh /s/^\.Cm \([a-z]*\).*/\1/p' "$page" | sorted)
bash_words=$(sed -n 's/^ *local commands=(\(.*\))$/\1/p' "$repo/completions/kq-audio.bash" | sorted)
zsh_words=$(sed -n 's/^ *local -a commands=(\(.*\))$/\1/p' "$repo/completions/_kq-audio" | sorted)
same_as_table() { # same_as_table WHAT WORDS
  [ "$2" = "$table" ] || fail "$1: $(printf '%s ' "$2") differ from the command table: $(printf '%s ' "$table")"
}
same_as_table "the manual's commands" "$documented"
same_as_table "the manual's synopsis" "$synopsis"
same_as_table "the bash completion" "$bash_words"
same_as_table "the zsh completion" "$zsh_words"
same_as_table "the help" "$help_topics"

[ "$failures" -eq 0 ] || exit 1
echo "manual page: lint clean, renders, documents all $(printf '%s\n' "$table" | wc -l) commands"
