#!/bin/sh
# Removes what scripts/install-macos.sh installed: the driver bundle, kq-audio, its
# manual page and completions, exactly the files its list of installed files names.
# Run it with sudo:  sudo scripts/uninstall-macos.sh
#
# Before anything is removed it warns about every aggregate device that still has
# "Ringfold Audio 8ch" as a member (that aggregate loses the member). After removing
# the driver it restarts the audio server and succeeds only once `kq-audio list` no
# longer shows the device.
#
# Settings come from the environment, as for install-macos.sh (RINGFOLD_WAIT_SECONDS,
# and the others that scripts/macos-common.sh describes). Without a list of installed
# files (an install made by hand) it removes the same files under PREFIX (/usr/local).
set -eu
SCRIPT=uninstall-macos
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/macos-common.sh
. "$here/macos-common.sh"

handle_arguments "$@"

check_context

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files="$work/files"
if [ -f "$ROOT$MANIFEST" ]; then
  cp "$ROOT$MANIFEST" "$files"
else
  printf '%s\n' "$HAL_DIR/$RINGFOLD_BUNDLE_NAME" "$PREFIX/bin/kq-audio" \
    "$PREFIX/share/man/man1/kq-audio.1" "$PREFIX/share/bash-completion/completions/kq-audio" \
    "$PREFIX/share/zsh/site-functions/_kq-audio" >"$files"
fi

# The tool that install put there answers for the system until it is removed last.
tool_entry=$(grep '/bin/kq-audio$' "$files" | head -1 || true)
if [ -n "$tool_entry" ] && [ -x "$ROOT$tool_entry" ]; then
  KQ_AUDIO="$ROOT$tool_entry"
else
  find_tool
fi
[ -n "$KQ_AUDIO" ] || die "no kq-audio to check the devices with; put one on the PATH"

dest="$ROOT$HAL_DIR/$RINGFOLD_BUNDLE_NAME"
our_id=$(bundle_id "$(dirname "$here")/driver/Info.plist")
[ -n "$our_id" ] || die "driver/Info.plist names no CFBundleIdentifier"
if [ -d "$dest" ]; then
  there=$(bundle_id "$dest/Contents/Info.plist")
  [ "$there" = "$our_id" ] ||
    die "$dest belongs to another driver (identifier \"${there:-none}\"); not touching it"
fi

# Aggregates that name the loopback device among their members.
list="$work/list"
if bounded 10 "$list" "$KQ_AUDIO" list; then
  devices "$list" | while IFS=$US read -r uid name transport; do
    [ "$transport" = aggregate ] || continue
    bounded 10 "$work/inspect" "$KQ_AUDIO" inspect "$uid" || continue
    if grep -F -- "$our_id" "$work/inspect" >/dev/null; then
      warn "the aggregate device \"$name\" ($uid) still has \"$RINGFOLD_DEVICE_NAME\" as a member and loses it now; remove the aggregate with: kq-audio remove $uid"
    fi
  done
else
  warn "\`kq-audio list\` failed, so aggregates that use the device were not looked for: $(cat "$list")"
fi

if [ -d "$dest" ]; then
  rm -rf "$dest"
  say "removed $HAL_DIR/$RINGFOLD_BUNDLE_NAME"
else
  say "$HAL_DIR/$RINGFOLD_BUNDLE_NAME was not installed"
fi

problem=""
if restart_audio_server; then
  say "waiting up to ${WAIT_SECONDS}s for \"$RINGFOLD_DEVICE_NAME\" to go"
  wait_for_device gone || problem="the device is still listed; it goes at the next restart of the audio server or a reboot"
else
  problem="the audio server was not restarted, so the device stays until it is (or until a reboot)"
fi

while IFS= read -r path; do
  case $path in
    "$HAL_DIR/$RINGFOLD_BUNDLE_NAME") ;;
    */bin/kq-audio|*/man1/kq-audio.1|*/completions/kq-audio|*/site-functions/_kq-audio)
      if [ -f "$ROOT$path" ]; then
        rm -f "$ROOT$path"
        say "removed $path"
      fi ;;
    *) warn "not removing $path: install puts no such file" ;;
  esac
done <"$files"
if [ -f "$ROOT$MANIFEST" ]; then
  rm -f "$ROOT$MANIFEST"
  rmdir "$(dirname "$ROOT$MANIFEST")" 2>/dev/null || true
fi

[ -z "$problem" ] || die "the files are removed, but $problem"
say "\"$RINGFOLD_DEVICE_NAME\" is uninstalled"
