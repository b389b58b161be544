#!/bin/sh
# The C and C++ sources against the house style in .clang-format (clang-format 14).
#   scripts/check-format.sh              every tracked source; lists each one not formatted, exit status 1 if any
#   scripts/check-format.sh FILE...      only these files
#   scripts/check-format.sh --fix [FILE...]  formats them in place
# The stand-in's headers in platform/include keep the layout of the Apple
# declarations they mirror, and are left as written.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
format=${CLANG_FORMAT:-}
if [ -z "$format" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then
      format=$candidate
      break
    fi
  done
fi
[ -n "$format" ] || {
  echo "check-format: clang-format not found (scripts/setup.sh installs clang-format-14)" >&2
  exit 2
}
fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
if [ $# -gt 0 ]; then
  files=$*
else
  cd "$root"
  files=$(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^platform/include/')
fi
style="--style=file:$root/.clang-format"
if [ "$fix" = 1 ]; then
  # shellcheck disable=SC2086
  "$format" "$style" -i $files
  exit 0
fi
bad=0
count=0
for f in $files; do
  count=$((count + 1))
  if ! "$format" "$style" --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "check-format: $f is not formatted (scripts/check-format.sh --fix $f)"
    bad=$((bad + 1))
  fi
done
checked="$count files checked"
[ "$count" -eq 1 ] && checked="1 file checked"
if [ "$bad" -ne 0 ]; then
  echo "check-format: $checked, $bad not formatted"
  exit 1
fi
# Nothing was changed: say what was looked at and what was found.
if [ "$count" -eq 1 ]; then
  echo "check-format: $checked, formatted"
else
  echo "check-format: $checked, all formatted"
fi
