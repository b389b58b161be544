# Sourced by run.sh and demo.sh: show <operands> prints the kq-audio command line
# (quoting operands with spaces) and runs "$tool" with them; a failure is shown, not fatal.
# shellcheck shell=sh
show() {
  line="\$ kq-audio"
  for a in "$@"; do
    case "$a" in
      *" "*) line="$line '$a'" ;;
      *) line="$line $a" ;;
    esac
  done
  echo "$line"
  # shellcheck disable=SC2154 # tool: set by the sourcing script
  "$tool" "$@" || true
}
