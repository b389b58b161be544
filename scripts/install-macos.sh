#!/bin/sh
# Installs the loopback driver and kq-audio on this Mac, after
#   cmake --preset macos && cmake --build --preset macos
# Run it with sudo:  sudo scripts/install-macos.sh
#
#   /Library/Audio/Plug-Ins/HAL/RingfoldAudio8.driver    the driver (root:wheel, not writable
#                                                        by others, as coreaudiod requires)
#   $PREFIX/bin/kq-audio                                 the tool
#   $PREFIX/share/man/man1/kq-audio.1                    its manual page
#   $PREFIX/share/bash-completion/completions/kq-audio   bash completion
#   $PREFIX/share/zsh/site-functions/_kq-audio           zsh completion
#
# An older copy of our driver (same bundle identifier) is replaced; any other bundle
# in its place is left alone and the install stops. The copy is cleared of
# com.apple.quarantine (which a download leaves) and must pass codesign --verify
# --strict before it replaces anything. Then the audio server is restarted, and the
# install succeeds only once `kq-audio list` shows "Ringfold Audio 8ch". Undo it all
# with scripts/uninstall-macos.sh.
#
# Settings come from the environment (sudo PREFIX=/opt/ringfold scripts/install-macos.sh):
#   PREFIX                 where the tool, manual page and completions go (/usr/local)
#   RINGFOLD_BUILD_DIR     the build to install (build/macos)
#   RINGFOLD_WAIT_SECONDS  how long to wait for the device (30)
# and the others that scripts/macos-common.sh describes.
set -eu
SCRIPT=install-macos
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
# shellcheck source=scripts/macos-common.sh
. "$here/macos-common.sh"

handle_arguments "$@"

check_context

build=${RINGFOLD_BUILD_DIR:-$repo/build/macos}
bundle="$build/driver/$RINGFOLD_BUNDLE_NAME"
tool="$build/tool/kq-audio"
for f in "$bundle/Contents/Info.plist" "$tool"; do
  [ -e "$f" ] || die "$f is missing; build first: cmake --preset macos && cmake --build --preset macos"
done

our_id=$(bundle_id "$bundle/Contents/Info.plist")
[ -n "$our_id" ] || die "$bundle/Contents/Info.plist names no CFBundleIdentifier"

# The audio server loads only a validly signed driver; say so now rather than
# after a restart that shows nothing.
for f in "$bundle" "$tool"; do
  codesign --verify --strict "$f" >/dev/null 2>&1 ||
    die "$f is not validly signed ($(codesign --verify --strict "$f" 2>&1 | head -1)); rebuild it"
done

hal="$ROOT$HAL_DIR"
dest="$hal/$RINGFOLD_BUNDLE_NAME"

# Touch nothing that is not ours.
if [ -L "$dest" ] || { [ -e "$dest" ] && [ ! -d "$dest" ]; }; then
  die "$dest exists and is not a driver bundle; not touching it"
fi
if [ -d "$dest" ]; then
  there=$(bundle_id "$dest/Contents/Info.plist")
  [ "$there" = "$our_id" ] ||
    die "$dest belongs to another driver (identifier \"${there:-none}\", ours is \"$our_id\"); not touching it"
fi
for other in "$hal"/*.driver; do
  if [ -d "$other" ] && [ "$other" != "$dest" ] &&
    [ "$(bundle_id "$other/Contents/Info.plist")" = "$our_id" ]; then
    die "$other is another copy of this driver; remove it first (the audio server would load both)"
  fi
done

# install_file SOURCE DEST MODE: a fresh copy (never written through an existing
# link), with the owner and mode given.
install_file() {
  mkdir -p "${2%/*}"
  install -o "${OWNER%%:*}" -g "${OWNER#*:}" -m "$3" "$1" "$2"
}

# The new bundle is assembled next to the old one under a name the audio server
# ignores, then swapped in, so that a failed copy leaves the old one in place.
mkdir -p "$hal"
staging="$hal/.$RINGFOLD_BUNDLE_NAME.installing"
rm -rf "$staging"
cp -R "$bundle" "$staging"
chown -R "$OWNER" "$staging"
chmod -R u=rwX,go=rX "$staging"
# A bundle from a download carries com.apple.quarantine, and cp keeps it. xattr
# fails where a file lacks the attribute, so what counts is whether any is left.
xattr -dr com.apple.quarantine "$staging" >/dev/null 2>&1 || true
if xattr -r "$staging" 2>/dev/null | grep -F com.apple.quarantine >/dev/null; then
  rm -rf "$staging"
  die "could not remove com.apple.quarantine from the copy of $RINGFOLD_BUNDLE_NAME; nothing was replaced"
fi
# The copy, not only the build, must carry a valid signature: it is what the audio
# server loads. It is checked before it replaces anything.
if ! verdict=$(codesign --verify --strict "$staging" 2>&1); then
  rm -rf "$staging"
  die "the copy of $RINGFOLD_BUNDLE_NAME to install fails signature verification (${verdict:-no message}); nothing was replaced"
fi
if [ -d "$dest" ]; then
  say "replacing the installed $RINGFOLD_BUNDLE_NAME ($our_id)"
  rm -rf "$dest"
fi
mv "$staging" "$dest"
say "installed $HAL_DIR/$RINGFOLD_BUNDLE_NAME"

bin="$PREFIX/bin/kq-audio"
man="$PREFIX/share/man/man1/kq-audio.1"
bash_completion="$PREFIX/share/bash-completion/completions/kq-audio"
zsh_completion="$PREFIX/share/zsh/site-functions/_kq-audio"
install_file "$tool" "$ROOT$bin" 755
install_file "$repo/docs/kq-audio.1" "$ROOT$man" 644
install_file "$repo/completions/kq-audio.bash" "$ROOT$bash_completion" 644
install_file "$repo/completions/_kq-audio" "$ROOT$zsh_completion" 644
say "installed $bin, $man and the bash and zsh completions"

new_manifest=$(mktemp)
trap 'rm -f "$new_manifest"' EXIT
printf '%s\n' "$HAL_DIR/$RINGFOLD_BUNDLE_NAME" "$bin" "$man" "$bash_completion" "$zsh_completion" >"$new_manifest"
# A previous install under another prefix: its files go, so that one copy remains.
if [ -f "$ROOT$MANIFEST" ]; then
  while IFS= read -r old; do
    grep -Fx -- "$old" "$new_manifest" >/dev/null && continue
    case $old in
      */bin/kq-audio|*/man1/kq-audio.1|*/completions/kq-audio|*/site-functions/_kq-audio)
        [ -f "$ROOT$old" ] && rm -f "$ROOT$old" && say "removed $old of the previous install" ;;
    esac
  done <"$ROOT$MANIFEST"
fi
mkdir -p "$(dirname "$ROOT$MANIFEST")"
install_file "$new_manifest" "$ROOT$MANIFEST" 644

restart_audio_server || die "installed, but the device can't appear before the audio server restarts"

KQ_AUDIO="$ROOT$bin"
say "waiting up to ${WAIT_SECONDS}s for \"$RINGFOLD_DEVICE_NAME\""
if ! wait_for_device shown; then
  die "\"$RINGFOLD_DEVICE_NAME\" did not appear. The files are installed; see what the audio server and its driver host said with
  log show --last 5m --predicate 'process == \"coreaudiod\" OR process BEGINSWITH \"com.apple.audio.Core-Audio-Driver-Service\"' | grep -i ringfold"
fi
say "\"$RINGFOLD_DEVICE_NAME\" is available. Try: kq-audio capture \"$RINGFOLD_DEVICE_NAME\" 2 512 > /dev/null"
