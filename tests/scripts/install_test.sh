#!/bin/bash
# Runs scripts/install-macos.sh and uninstall-macos.sh against a temporary root,
# with the stand-ins of fake-macos.sh for launchctl, killall, pgrep, sw_vers,
# codesign, xattr and kq-audio first on the PATH.
# Usage: install_test.sh REPOSITORY [GROUP]
# GROUP (install, restart, refusals or uninstall) runs one group of cases; all by default.
set -u
repo=$(cd "$1" && pwd)
group=${2:-all}
want() { [ "$group" = all ] || [ "$group" = "$1" ]; }
fake="$repo/tests/scripts/fake-macos.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
name=""

fail() {
  echo "FAIL [$name]: $*"
  echo "  output was:"
  printf '%s\n' "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_out() { grep -F -- "$1" <<<"$out" >/dev/null || fail "output lacks: $1"; }
expect_no_out() { grep -F -- "$1" <<<"$out" >/dev/null && fail "output has: $1"; }
expect_calls() { grep -Fx -- "$1" "$FAKE_STATE/calls" >/dev/null || fail "no call: $1 (calls: $(tr '\n' ';' <"$FAKE_STATE/calls" 2>/dev/null))"; }
expect_no_calls() { grep -F -- "$1" "$FAKE_STATE/calls" >/dev/null 2>&1 && fail "unexpected call: $1"; }
expect_mode() { # expect_mode MODE PATH
  local m
  m=$(stat -c %a "$2" 2>/dev/null) || { fail "$2 is missing"; return; }
  [ "$m" = "$1" ] || fail "$2 has mode $m, expected $1"
}
expect_absent() { [ ! -e "$1" ] || fail "$1 is still there"; }
expect_present() { [ -e "$1" ] || fail "$1 is missing"; }

# A fresh case: empty root, stand-ins on the PATH, a build tree with a bundle made
# of the driver's own Info.plist (copied from one template made at the start, or
# from the case named second).
begin() {
  name=$1
  out=""
  local case_dir="$work/$name"
  cp -a "$work/${2:-template}" "$case_dir"
  root="$case_dir/root"
  build="$case_dir/build"
  export RINGFOLD_ROOT="$root" FAKE_STATE="$case_dir/state" RINGFOLD_BUILD_DIR="$build"
  export PATH="$case_dir/bin:$base_path"
  RINGFOLD_OWNER="$(id -u):$(id -g)"
  export RINGFOLD_OWNER RINGFOLD_WAIT_SECONDS=0 RINGFOLD_POLL_SECONDS=0.05 RINGFOLD_RESTART_SECONDS=0
  unset PREFIX
  hal="$root/Library/Audio/Plug-Ins/HAL"
}
base_path=$PATH

# make_bundle DIR INFO_PLIST
make_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  cp "$2" "$1/Contents/Info.plist"
  printf 'binary\n' >"$1/Contents/MacOS/RingfoldAudio8"
  chmod 700 "$1/Contents/MacOS/RingfoldAudio8"
  printf 'icon\n' >"$1/Contents/Resources/Ringfold.icns"
  chmod 600 "$1/Contents/Resources/Ringfold.icns"
}

mkdir -p "$work/template/root" "$work/template/state" "$work/template/bin" "$work/template/build/tool"
for tool in launchctl killall pgrep sw_vers codesign xattr kq-audio; do
  ln -s "$fake" "$work/template/bin/$tool"
done
make_bundle "$work/template/build/driver/RingfoldAudio8.driver" "$repo/driver/Info.plist"
# The audio server runs, as process 100.
echo 100 >"$work/template/state/pid"
cp "$fake" "$work/template/build/tool/kq-audio"

# begin_installed NAME [PREFIX]: a case that starts where a successful install (under
# PREFIX) left the root; that install runs once and is copied for every such case.
begin_installed() {
  local prefix=${2:-} from
  from="installed${prefix//\//-}"
  if [ ! -d "$work/$from" ]; then
    begin "$from"
    run install-macos ${prefix:+PREFIX="$prefix"}
    expect_status 0
  fi
  begin "$1" "$from"
}

# run SCRIPT [NAME=VALUE ...]: runs scripts/SCRIPT.sh with those settings.
run() {
  local script=$1
  shift
  out=$(env "$@" "$repo/scripts/$script.sh" 2>&1)
  status=$?
}

installed_files=(
  /usr/local/bin/kq-audio
  /usr/local/share/man/man1/kq-audio.1
  /usr/local/share/bash-completion/completions/kq-audio
  /usr/local/share/zsh/site-functions/_kq-audio
)
manifest="/Library/Application Support/Ringfold/installed-files"

# --- install ---------------------------------------------------------------------

if want install; then
begin install-succeeds
run install-macos
expect_status 0
expect_out '"Ringfold Audio 8ch" is available'
expect_mode 755 "$hal/RingfoldAudio8.driver"
expect_mode 755 "$hal/RingfoldAudio8.driver/Contents/MacOS/RingfoldAudio8"
expect_mode 644 "$hal/RingfoldAudio8.driver/Contents/Resources/Ringfold.icns"
expect_mode 644 "$hal/RingfoldAudio8.driver/Contents/Info.plist"
cmp -s "$repo/driver/Info.plist" "$hal/RingfoldAudio8.driver/Contents/Info.plist" || fail "Info.plist differs"
expect_mode 755 "$root/usr/local/bin/kq-audio"
for f in "${installed_files[@]:1}"; do expect_mode 644 "$root$f"; done
cmp -s "$repo/docs/kq-audio.1" "$root/usr/local/share/man/man1/kq-audio.1" || fail "manual page differs"
owners=$(find "$hal/RingfoldAudio8.driver" "$root/usr/local/bin/kq-audio" -printf '%u:%g\n' | sort -u)
[ "$owners" = "$(id -un):$(id -gn)" ] || fail "owners are $owners"
[ -z "$(find "$hal" -mindepth 1 -maxdepth 1 -name '.*')" ] || fail "staging copy left in $hal"
expected_manifest=$(printf '%s\n' /Library/Audio/Plug-Ins/HAL/RingfoldAudio8.driver "${installed_files[@]}")
[ "$(cat "$root$manifest" 2>/dev/null)" = "$expected_manifest" ] || fail "manifest: $(cat "$root$manifest" 2>/dev/null)"
expect_calls "codesign --verify --strict $build/driver/RingfoldAudio8.driver"
expect_calls "codesign --verify --strict $build/tool/kq-audio"
expect_calls "xattr -dr com.apple.quarantine $hal/.RingfoldAudio8.driver.installing"
expect_calls "codesign --verify --strict $hal/.RingfoldAudio8.driver.installing"
expect_calls "killall coreaudiod"
expect_no_calls launchctl
expect_no_calls "killall -9"
[ "$(cat "$FAKE_STATE/pid")" = 101 ] || fail "coreaudiod was not restarted once"

# A bundle from a download: quarantined in every folder, which cp keeps; the
# installed copy carries none of it.
begin install-clears-quarantine
for d in "" /Contents /Contents/MacOS; do
  touch "$build/driver/RingfoldAudio8.driver$d/.com.apple.quarantine"
done
run install-macos
expect_status 0
[ -z "$(find "$hal" -name .com.apple.quarantine)" ] || fail "quarantine left: $(find "$hal" -name .com.apple.quarantine)"
expect_present "$build/driver/RingfoldAudio8.driver/.com.apple.quarantine"
expect_out '"Ringfold Audio 8ch" is available'

# The copy, not the build, fails: nothing replaces the installed driver.
while IFS='|' read -r case_name setting message; do
  begin_installed "$case_name"
  : >"$FAKE_STATE/calls"
  touch "$build/driver/RingfoldAudio8.driver/.com.apple.quarantine"
  touch "$hal/RingfoldAudio8.driver/Contents/from-first-install"
  run install-macos "$setting"
  expect_status 1
  expect_out "${message/RINGFOLD_HAL/$hal}"
  expect_out "nothing was replaced"
  expect_present "$hal/RingfoldAudio8.driver/Contents/from-first-install"
  [ -z "$(find "$hal" -mindepth 1 -maxdepth 1 -name '.*')" ] || fail "staging copy left in $hal"
  expect_no_calls killall
done <<'EOF'
installed-copy-fails-verification|FAKE_CODESIGN=invalid-installed|fails signature verification (RINGFOLD_HAL/.RingfoldAudio8.driver.installing: invalid signature
quarantine-cannot-be-removed|FAKE_XATTR=stuck|could not remove com.apple.quarantine from the copy of RingfoldAudio8.driver
EOF

fi

# The restart command chosen for each macOS version, and its fallback (none from
# 14.4 on, where launchctl refuses kickstart for coreaudiod), first as the scripts'
# shared restart step alone, then through whole installs.
restart_alone() { # restart_alone [NAME=VALUE ...]
  # The inner script expands its own $1.
  # shellcheck disable=SC2016
  out=$(env "$@" sh -c '. "$1/scripts/macos-common.sh"; SCRIPT=restart; restart_audio_server' sh "$repo" 2>&1)
  status=$?
}
restarts() { grep -E '^(launchctl|killall)' "$FAKE_STATE/calls" | tr '\n' ';'; }
if want restart; then
while IFS='|' read -r version first second; do
  for refused in "" "$first"; do
    begin "restart-on-${version:-unknown}${refused:+-refused}"
    case $refused in
      launchctl*) restart_alone FAKE_MACOS_VERSION="$version" FAKE_LAUNCHCTL=refuse ;;
      killall*) restart_alone FAKE_MACOS_VERSION="$version" FAKE_KILLALL=refuse ;;
      *) restart_alone FAKE_MACOS_VERSION="$version" ;;
    esac
    expected="$first;${refused:+${second:+$second;}}"
    [ "$(restarts)" = "$expected" ] ||
      fail "macOS ${version:-unknown}: restarted with $(restarts) expected $expected"
    if [ -n "$refused" ]; then
      expect_out "warning: the system refused \`$first\`: "
      if [ -z "$second" ]; then
        expect_status 1
        expect_out "could not restart the audio server"
        continue
      fi
    fi
    expect_status 0
    [ "$(cat "$FAKE_STATE/pid")" = 101 ] || fail "coreaudiod is process $(cat "$FAKE_STATE/pid"), expected 101"
  done
done <<'EOF'
13.6.1|launchctl kickstart -k system/com.apple.audio.coreaudiod|killall coreaudiod
14.3.1|launchctl kickstart -k system/com.apple.audio.coreaudiod|killall coreaudiod
14.4|killall coreaudiod|
15.1|killall coreaudiod|
26.0|killall coreaudiod|
|launchctl kickstart -k system/com.apple.audio.coreaudiod|killall coreaudiod
EOF

# coreaudiod not running: killall finds nothing, which is success (it starts on
# demand); nothing else is tried.
begin restart-when-not-running
rm "$FAKE_STATE/pid"
restart_alone FAKE_MACOS_VERSION=15.1
expect_status 0
expect_out "coreaudiod is not running"
expect_no_out warning
[ "$(restarts)" = "killall coreaudiod;" ] || fail "restarted with $(restarts)"

# coreaudiod outlives SIGTERM: the same process after the wait gets SIGKILL; one
# that outlives that too fails the restart.
while IFS='|' read -r version setting expected_status expected_restarts message; do
  begin "restart-on-$version-$setting"
  restart_alone FAKE_MACOS_VERSION="$version" "$setting"
  expect_status "$expected_status"
  expect_out "warning: coreaudiod (process 100) is still running 0s after the restart; sending it SIGKILL"
  expect_out "$message"
  [ "$(restarts)" = "$expected_restarts" ] || fail "restarted with $(restarts)"
done <<'EOF'
15.1|FAKE_KILLALL=ignored|0|killall coreaudiod;killall -9 coreaudiod;|restarting the audio server
15.1|FAKE_KILLALL=immortal|1|killall coreaudiod;killall -9 coreaudiod;|coreaudiod (process 100) is still running after SIGKILL
EOF

# Whole installs: a refused kickstart falls back to killall before 14.4; from 14.4
# on a refused killall fails the install, and kickstart is not tried.
begin install-with-refused-restart-on-13.6.1
run install-macos FAKE_MACOS_VERSION=13.6.1 FAKE_LAUNCHCTL=refuse
expect_status 0
expect_out "warning: the system refused \`launchctl kickstart -k system/com.apple.audio.coreaudiod\`"
expect_out "Operation not permitted"
expect_calls "killall coreaudiod"
expect_out '"Ringfold Audio 8ch" is available'

begin install-with-refused-restart-on-15.1
run install-macos FAKE_MACOS_VERSION=15.1 FAKE_KILLALL=refuse
expect_status 1
expect_out "warning: the system refused \`killall coreaudiod\`: killall: coreaudiod: Operation not permitted"
expect_out "could not restart the audio server"
expect_no_out "is available"
expect_no_calls launchctl
expect_no_calls "kq-audio list"

begin install-when-not-running
rm "$FAKE_STATE/pid"
run install-macos
expect_status 0
expect_out "coreaudiod is not running"
expect_out '"Ringfold Audio 8ch" is available'
expect_no_calls launchctl

fi

if want install; then
begin device-never-appears
run install-macos FAKE_DEVICE=never
expect_status 1
expect_out "after 0s \`kq-audio list\` shows: \"Built-in Speakers\""
expect_out '"Ringfold Audio 8ch" did not appear'
# The hint reads the process that hosts plug-ins too.
expect_out "--predicate 'process == \"coreaudiod\" OR process BEGINSWITH \"com.apple.audio.Core-Audio-Driver-Service\"'"
expect_no_out "is available"

begin device-appears-late
run install-macos FAKE_DEVICE_DELAY=3 RINGFOLD_WAIT_SECONDS=30
expect_status 0
expect_out '"Ringfold Audio 8ch" is available'
[ "$(grep -c '^kq-audio list' "$FAKE_STATE/calls")" -eq 4 ] || fail "expected 4 looks at the list"

begin second-install-replaces-first
run install-macos
expect_status 0
touch "$hal/RingfoldAudio8.driver/Contents/from-first-install"
printf 'binary 2\n' >"$build/driver/RingfoldAudio8.driver/Contents/MacOS/RingfoldAudio8"
run install-macos
expect_status 0
expect_out "replacing the installed RingfoldAudio8.driver (com.kovrane.ringfold.8ch)"
expect_out '"Ringfold Audio 8ch" is available'
expect_absent "$hal/RingfoldAudio8.driver/Contents/from-first-install"
[ "$(cat "$hal/RingfoldAudio8.driver/Contents/MacOS/RingfoldAudio8")" = "binary 2" ] || fail "old binary kept"
[ "$(find "$hal" -mindepth 1 -maxdepth 1 | wc -l)" -eq 1 ] || fail "HAL holds: $(ls -A "$hal")"

begin second-install-under-another-prefix
run install-macos
run install-macos PREFIX=/opt/ringfold
expect_status 0
expect_absent "$root/usr/local/bin/kq-audio"
expect_absent "$root/usr/local/share/man/man1/kq-audio.1"
expect_mode 755 "$root/opt/ringfold/bin/kq-audio"
grep -Fx /opt/ringfold/bin/kq-audio "$root$manifest" >/dev/null || fail "manifest lacks the new prefix"

fi

# Bundles that are not (only) ours are left alone, and nothing else happens.
if want refusals; then
while read -r case_name bundle_name identifier message; do
  begin "$case_name"
  sed "s/com.kovrane.ringfold.8ch/$identifier/" "$repo/driver/Info.plist" >"$work/other.plist"
  make_bundle "$hal/$bundle_name" "$work/other.plist"
  touch "$hal/$bundle_name/Contents/keep-me"
  run install-macos
  expect_status 1
  expect_out "$message"
  expect_present "$hal/$bundle_name/Contents/keep-me"
  expect_absent "$root/usr/local/bin/kq-audio"
  expect_no_calls killall
  expect_no_calls launchctl
done <<'EOF'
foreign-bundle-in-place RingfoldAudio8.driver com.example.other.driver belongs to another driver (identifier "com.example.other.driver"
copy-under-other-name Ringfold-old.driver com.kovrane.ringfold.8ch Ringfold-old.driver is another copy of this driver
EOF

begin file-in-place-of-bundle
mkdir -p "$hal"
echo data >"$hal/RingfoldAudio8.driver"
run install-macos
expect_status 1
expect_out "exists and is not a driver bundle"
[ "$(cat "$hal/RingfoldAudio8.driver")" = data ] || fail "file was changed"

begin invalid-signature
run install-macos FAKE_CODESIGN=invalid
expect_status 1
expect_out "is not validly signed (${build}/driver/RingfoldAudio8.driver: invalid signature"
expect_absent "$hal/RingfoldAudio8.driver"
expect_no_calls killall

begin not-built
rm -rf "$build/tool"
run install-macos
expect_status 1
expect_out "kq-audio is missing; build first: cmake --preset macos && cmake --build --preset macos"
expect_absent "$hal/RingfoldAudio8.driver"

begin refuses-real-system-off-macos
run install-macos RINGFOLD_ROOT=
expect_status 1
expect_out "this changes a macOS system"
run uninstall-macos RINGFOLD_ROOT=
expect_status 1
expect_out "this changes a macOS system"

fi

# --- uninstall -------------------------------------------------------------------
if want uninstall; then
begin_installed uninstall-removes-everything
run uninstall-macos
expect_status 0
expect_out '"Ringfold Audio 8ch" is uninstalled'
expect_absent "$hal/RingfoldAudio8.driver"
for f in "${installed_files[@]}" "$manifest" "$(dirname "$manifest")"; do expect_absent "$root$f"; done
expect_present "$hal"
[ "$(grep -c '^killall coreaudiod' "$FAKE_STATE/calls")" -eq 2 ] || fail "expected a restart for each script"
expect_no_out warning

begin_installed uninstall-warns-about-aggregates
run uninstall-macos FAKE_AGGREGATES=1
expect_status 0
expect_out 'warning: the aggregate device "Speakers + "Ringfold"" (com.example.loopback.1f0e) still has "Ringfold Audio 8ch" as a member'
expect_out "kq-audio remove com.example.loopback.1f0e"
expect_no_out "Mic pair"
expect_calls "kq-audio inspect com.example.inputs.77aa"
warned=$(grep -n 'aggregate device' <<<"$out" | cut -d: -f1)
removed=$(grep -n 'removed /Library/Audio/Plug-Ins/HAL' <<<"$out" | cut -d: -f1)
if [ -z "$warned" ] || [ -z "$removed" ] || [ "$warned" -ge "$removed" ]; then
  fail "the warning does not come first"
fi

begin_installed uninstall-device-stays
run uninstall-macos FAKE_DEVICE=stays
expect_status 1
expect_out "the files are removed, but the device is still listed"
expect_out 'shows: "Built-in Speakers", "Ringfold Audio 8ch"'
expect_absent "$hal/RingfoldAudio8.driver"
expect_absent "$root/usr/local/bin/kq-audio"

begin_installed uninstall-restart-refused
run uninstall-macos FAKE_LAUNCHCTL=refuse FAKE_KILLALL=refuse
expect_status 1
expect_out "the audio server was not restarted"

begin_installed uninstall-leaves-foreign-bundle
sed 's/com.kovrane.ringfold.8ch/com.example.other.driver/' "$repo/driver/Info.plist" \
  >"$hal/RingfoldAudio8.driver/Contents/Info.plist"
run uninstall-macos
expect_status 1
expect_out "belongs to another driver"
expect_present "$hal/RingfoldAudio8.driver"
expect_present "$root/usr/local/bin/kq-audio"

begin_installed uninstall-follows-install-prefix /opt/ringfold
run uninstall-macos
expect_status 0
expect_absent "$root/opt/ringfold/bin/kq-audio"
expect_absent "$root/opt/ringfold/share/man/man1/kq-audio.1"

begin_installed uninstall-without-manifest
rm "$root$manifest"
echo 'keep' >"$root/usr/local/bin/other-tool"
run uninstall-macos
expect_status 0
expect_absent "$root/usr/local/bin/kq-audio"
expect_present "$root/usr/local/bin/other-tool"

begin_installed uninstall-ignores-foreign-manifest-lines
echo /etc/passwd-copy >>"$root$manifest"
mkdir -p "$root/etc"
echo x >"$root/etc/passwd-copy"
run uninstall-macos
expect_status 0
expect_out "not removing /etc/passwd-copy"
expect_present "$root/etc/passwd-copy"

fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed checks"
  exit 1
fi
echo "install and uninstall ($group): all cases passed"
