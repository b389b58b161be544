#!/bin/sh
# Checks the driver's binary: Ringfold_Create is its only exported symbol, and it
# links none of the simulated audio system (only CoreFoundation, the system
# library and the C/C++ runtime).
# Usage: check-bundle-binary.sh BINARY
set -eu
binary=$1
exports=$(nm -D --defined-only "$binary" | awk '{print $NF}' | sort)
if [ "$exports" != "Ringfold_Create" ]; then
  echo "exported symbols are not just Ringfold_Create:" >&2
  echo "$exports" >&2
  exit 1
fi
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in $needed; do
  case $library in
    libCoreFoundation.so*|libdarwin_system.so*|libstdc++.so*|libm.so*|libgcc_s.so*|libc.so*|ld-linux*) ;;
    *) echo "unexpected library dependency: $library" >&2; exit 1 ;;
  esac
done
echo "$binary exports only Ringfold_Create and needs: $(echo $needed)"
