"""Every test ctest runs has a time limit (TIMEOUT), so that a hang fails in minutes.

Arguments: the ctest program and the build directory.
"""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = json.loads(subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True,
                                    capture_output=True, text=True).stdout)
missing = []
for test in listing["tests"]:
    limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
    if not limits or not 0 < float(limits[0]) <= 600:
        missing.append(test["name"])
if not listing["tests"]:
    sys.exit("ctest lists no tests")
if missing:
    sys.exit("tests without a time limit: " + ", ".join(missing))
