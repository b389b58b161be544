#!/bin/sh
# macOS CI, before the capture: whether processes here may record. macOS hands a
# process that may not use the microphone silence, not an error, so a silent
# capture is most likely this. Prints the kTCCServiceMicrophone rows of the
# system's and the user's TCC databases (client, whether allowed, why), as the
# runner image ships them; reading one may itself be refused. Never fails.
for db in "/Library/Application Support/com.apple.TCC/TCC.db" \
  "$HOME/Library/Application Support/com.apple.TCC/TCC.db"; do
  echo "=== kTCCServiceMicrophone in $db"
  if [ ! -e "$db" ]; then
    echo "(no such database)"
    continue
  fi
  # auth_value: 0 denied, 2 allowed, 3 limited.
  sqlite3 -header -column "$db" \
    "SELECT client, client_type, auth_value, auth_reason, datetime(last_modified, 'unixepoch') AS modified
     FROM access WHERE service = 'kTCCServiceMicrophone' ORDER BY client;" 2>&1 ||
    echo "(cannot read it)"
done
exit 0
