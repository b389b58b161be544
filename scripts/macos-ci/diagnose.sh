#!/bin/sh
# macOS CI, on failure: what tells why the driver did not load or the device did not
# work. The installed bundle's signature (codesign -dvvv), the HAL plug-in folder
# with owners and modes (coreaudiod loads only what root owns and others cannot
# write), and what the audio server and the driver service (plug-ins run in their
# own host process) logged in the last minutes. Never fails itself.
#   DIAGNOSE_MINUTES  how far back the log goes (10)
cd "$(dirname "$0")/../.." || exit 0
minutes=${DIAGNOSE_MINUTES:-10}
hal=/Library/Audio/Plug-Ins/HAL
bundle=$hal/RingfoldAudio8.driver
echo "=== codesign -dvvv $bundle"
if [ -e "$bundle" ]; then
  codesign -dvvv "$bundle" 2>&1
  codesign --verify --strict --verbose=2 "$bundle" 2>&1
else
  echo "(not installed)"
fi
echo "=== $hal, owners and modes"
ls -la@e "$hal" 2>&1
[ ! -e "$bundle" ] || find "$bundle" -exec ls -ld {} + 2>&1 | head -n 60
echo "=== the audio server and the driver service, last $minutes minutes"
log show --last "${minutes}m" --style compact \
  --predicate 'process == "coreaudiod" OR process BEGINSWITH "com.apple.audio.Core-Audio-Driver-Service"' 2>&1 |
  tail -n 400
echo "=== of those, the lines that name the driver"
log show --last "${minutes}m" --style compact \
  --predicate 'process == "coreaudiod" OR process BEGINSWITH "com.apple.audio.Core-Audio-Driver-Service"' 2>&1 |
  grep -i -e ringfold -e "RingfoldAudio8" | tail -n 100
exit 0
