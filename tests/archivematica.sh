#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the README's three commands for Archivematica's format policy
# registry as Archivematica runs them: the variables substituted into the
# command, run by Bash, the validation's standard output read with
# Python's ast.literal_eval and its status taken as "the command failed"
# when it is not 0. For a valid, a mended, an invalid, a non-raster and
# an unreadable file. Exits 77 (skipped) where python3 is missing, unless
# CI=true.
#
#   archivematica.sh BINDIR README
set -u
if ! command -v python3 >/dev/null 2>&1 || ! command -v bash >/dev/null 2>&1; then
    echo "python3 or bash not found: the Archivematica commands not run"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
exec python3 - "$@" <<'EOF'
import ast, os, re, shutil, struct, subprocess, sys, tempfile

bindir, readme = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
commands = {}
for slot in ("Validation", "Normalization", "Event detail"):
    m = re.search(r"^# " + slot + r"[^\n]*\n([^\n]+)\n", text, re.M)
    assert m, "README has no command for " + slot
    commands[slot] = m.group(1)

def raster(width, height, depth, length, typ, data):
    return struct.pack(">8i", 0x59a66a95, width, height, depth, length, typ, 0, 0) + bytes(data)

work = tempfile.mkdtemp(prefix="archivematica test ")
files = {
    "valid": raster(3, 2, 8, 8, 1, [1, 2, 3, 0, 4, 5, 6, 0]),
    "mended": raster(4, 1, 8, 3, 2, [0x80, 0x05, 0x41]),
    "invalid": raster(1, 1, 16, 2, 1, [0, 0]),
    "not-rasterfile": b"P6\n1 1\n255\n\x01\x02\x03",
}
expected = {"valid": "pass", "mended": "partial pass", "invalid": "fail", "not-rasterfile": "fail"}
for name, data in files.items():
    with open(os.path.join(work, name + ".ras"), "wb") as f:
        f.write(data)

def run(command, path):
    # Archivematica puts the paths into the command as they are.
    out_stem = os.path.join(work, "out", os.path.basename(path).rsplit(".", 1)[0])
    command = command.replace("%fileFullName%", path).replace("%outputFileName%", out_stem)
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    r = subprocess.run(["bash", "-c", command], capture_output=True, env=env)
    return r, out_stem

os.makedirs(os.path.join(work, "out"))
failures = []
def check(condition, what):
    if not condition:
        failures.append(what)

for name in list(files) + ["unreadable"]:
    path = os.path.join(work, name + ".ras")
    r, _ = run(commands["Validation"], path)
    if name == "unreadable":
        check(r.returncode == 3, "%s: validation status %d" % (name, r.returncode))
        continue
    check(r.returncode == 0, "%s: validation status %d" % (name, r.returncode))
    check(r.stdout.count(b"\n") == 1, "%s: not one line: %r" % (name, r.stdout))
    try:
        result = ast.literal_eval(r.stdout.decode("utf-8"))
    except Exception as e:
        failures.append("%s: literal_eval: %s: %r" % (name, e, r.stdout))
        continue
    check(isinstance(result, dict) and all(isinstance(v, str) for v in result.values()),
          "%s: not a dict of strings: %r" % (name, result))
    check(result.get("eventOutcomeInformation") == expected[name],
          "%s: outcome %r" % (name, result.get("eventOutcomeInformation")))
    note = result.get("eventOutcomeDetailNote", "")
    if name == "mended":
        check("run-cut" in note and "RAS-003" in note and "offset 32" in note, "mended note: " + note)
    if name == "invalid":
        check("invalid depth: 16" in note, "invalid note: " + note)
    if name == "not-rasterfile":
        check("not a rasterfile" in note, "not-rasterfile note: " + note)

    r, stem = run(commands["Normalization"], path)
    converts = name in ("valid", "mended")
    check(r.returncode == (0 if converts else 1), "%s: normalization status %d" % (name, r.returncode))
    check(os.path.exists(stem + ".tif") == converts, "%s: TIFF made: %s" % (name, not converts))
    if converts:
        with open(stem + ".tif", "rb") as f:
            check(f.read(4) == b"II*\0", name + ": not a TIFF")

# A name with a quote, a backslash and a byte that is not UTF-8 comes back
# exactly, as Python's file system decoding gives it.
odd = os.fsdecode(os.path.join(work, "it's a \\ \xff").encode("utf-8", "surrogateescape") + b"\xff.ras")
shutil.copy(os.path.join(work, "valid.ras"), odd)
r, _ = run(commands["Validation"], odd)
try:
    check(ast.literal_eval(r.stdout.decode("utf-8"))["file"] == odd, "odd name: %r" % r.stdout)
except Exception as e:
    failures.append("odd name: %s: %r" % (e, r.stdout))

r, _ = run(commands["Event detail"], os.path.join(work, "valid.ras"))
version = subprocess.run([os.path.join(bindir, "rastconv"), "--version"],
                         capture_output=True).stdout.decode().split("\n")[0].split(" ")[1]
check(r.returncode == 0 and r.stdout.decode() == 'program="rastconv"; version="%s"\n' % version,
      "event detail: %r" % r.stdout)

shutil.rmtree(work)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
EOF
