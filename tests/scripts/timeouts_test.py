"""What ctest itself sees of every test, so that a new test can't slip past the rules:
  time-limit  every test has a time limit (TIMEOUT), so that a hang fails in minutes;
  area        every test carries exactly one area label (tool, driver, platform, scripts),
              so that `ctest -L <area>` finds it, and its name starts with "<area>.".

Arguments: the check, the ctest program and the build directory.
"""
import json
import subprocess
import sys

AREAS = ("tool", "driver", "platform", "scripts")

check, ctest, build = sys.argv[1], sys.argv[2], sys.argv[3]
listing = json.loads(subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True,
                                    capture_output=True, text=True).stdout)
if not listing["tests"]:
    sys.exit("ctest lists no tests")


def prop(test, name, default):
    return next((p["value"] for p in test.get("properties", []) if p["name"] == name), default)


wrong = []
for test in listing["tests"]:
    name = test["name"]
    if check == "time-limit":
        limit = prop(test, "TIMEOUT", None)
        if limit is None or not 0 < float(limit) <= 600:
            wrong.append(name)
    elif check == "area":
        areas = [label for label in prop(test, "LABELS", []) if label in AREAS]
        if len(areas) != 1:
            wrong.append(f"{name} (area labels: {areas or 'none'})")
        elif not name.startswith(areas[0] + "."):
            wrong.append(f"{name} (label {areas[0]}, so its name begins with \"{areas[0]}.\")")
    else:
        sys.exit(f"unknown check {check}")
if wrong:
    what = {"time-limit": "tests without a time limit", "area": "tests without one area"}[check]
    sys.exit(f"{what} ({len(wrong)} of {len(listing['tests'])}):\n  " + "\n  ".join(wrong))
print(f"{len(listing['tests'])} tests checked")
