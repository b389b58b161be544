#!/bin/sh
# macOS CI, step 1 (runs by hand on any Mac too): configures and builds the macos
# preset and checks the signatures the build made: both products valid, kq-audio
# with the hardened runtime and the audio-input entitlement.
# CI sets CFLAGS and CXXFLAGS to -Wno-error=deprecated-declarations (CMake takes
# them at the first configure): a deprecation in an SDK newer than the one the
# sources are checked against is printed but does not stop the build.
set -eu
cd "$(dirname "$0")/../.."
cmake --preset macos
cmake --build --preset macos --parallel
tool=build/macos/tool/kq-audio
bundle=build/macos/driver/RingfoldAudio8.driver
codesign --verify --strict --verbose=2 "$bundle"
codesign --verify --strict --verbose=2 "$tool"
codesign --display --verbose=2 "$tool" 2>&1 | grep -E '^CodeDirectory .*flags=.*runtime' ||
  { echo "kq-audio is not signed for the hardened runtime" >&2; exit 1; }
codesign --display --entitlements - "$tool" 2>/dev/null | grep -F com.apple.security.device.audio-input ||
  { echo "kq-audio lacks the audio-input entitlement" >&2; exit 1; }
lipo -archs "$tool"
lipo -archs "$bundle/Contents/MacOS/RingfoldAudio8"
echo "built and signed: $tool, $bundle"
