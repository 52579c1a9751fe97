#!/usr/bin/env python3
"""Mutation pass: puts small, realistic faults into the product code one at
a time and runs the tests that should see each. A mutation the tests do not
see "survives"; the pass reports the kill ratio and every survivor.

    python3 bench/mutation/mutate.py                    # every mutation in mutations.txt
    python3 bench/mutation/mutate.py --only spool       # those whose file path holds "spool"
    python3 bench/mutation/mutate.py --list             # what would be tried

The pass works in a clone of the committed tree in a temporary folder of its
own (the working tree is never touched), with its own build directory; each
mutation is one text replacement that must match exactly once, built
incrementally, and tested with the CTest name pattern its line gives (the
whole suite when it gives none). The original text is put back before the
next. A mutation that does not build counts as killed by the compiler and is
listed apart.

mutations.txt: one mutation per line, fields separated by " ||| ":
    FILE ||| TEXT ||| REPLACEMENT ||| CTEST PATTERN (optional) ||| WHAT (optional)
Lines starting with '#' and empty lines are skipped."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def load(path):
    out = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" ||| ")]
            if len(parts) < 3:
                sys.exit("%s:%d: needs FILE ||| TEXT ||| REPLACEMENT" % (path, n))
            parts += [""] * (5 - len(parts))
            out.append({"line": n, "file": parts[0], "old": parts[1].replace("\\n", "\n"),
                        "new": parts[2].replace("\\n", "\n"), "tests": parts[3], "what": parts[4]})
    return out


def run(cmd, cwd, timeout):
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired as e:
        return "timeout", (e.stdout or "") if isinstance(e.stdout, str) else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mutations", default=os.path.join(HERE, "mutations.txt"))
    ap.add_argument("--only", default="", help="only mutations whose file path holds this text")
    ap.add_argument("--list", action="store_true", help="print the mutations and stop")
    ap.add_argument("--keep", action="store_true", help="keep the clone and its build")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--test-timeout", type=int, default=900, help="seconds for one mutation's tests")
    ap.add_argument("--verbose", action="store_true", help="print the end of each build's and test run's output")
    args = ap.parse_args()

    muts = [m for m in load(args.mutations) if args.only in m["file"]]
    if args.list:
        for m in muts:
            print("%3d %s: %s" % (m["line"], m["file"], m["what"] or m["new"][:60]))
        return 0
    work = tempfile.mkdtemp(prefix="kvo-mutate-")
    src, build = os.path.join(work, "src"), os.path.join(work, "build")
    try:
        subprocess.run(["git", "clone", "-q", TOP, src], check=True)
        subprocess.run([os.path.join(src, "scripts", "setup-deps.sh")], check=True)
        subprocess.run(["cmake", "-S", src, "-B", build, "-DKVO_BUILD_BENCH=OFF"], check=True,
                       capture_output=True)
        rc, out = run(["cmake", "--build", build, "-j%d" % args.jobs], src, 3600)
        if rc != 0:
            sys.exit("the unmutated tree does not build:\n" + out[-3000:])
        killed, survived, no_build, broken = [], [], [], []
        for m in muts:
            path = os.path.join(src, m["file"])
            with open(path) as f:
                original = f.read()
            if original.count(m["old"]) != 1:
                broken.append((m, "text found %d times" % original.count(m["old"])))
                continue
            with open(path, "w") as f:
                f.write(original.replace(m["old"], m["new"]))
            t0 = time.monotonic()
            try:
                rc, out = run(["cmake", "--build", build, "-j%d" % args.jobs], src, 3600)
                if rc != 0:
                    no_build.append(m)
                    verdict = "does not build"
                else:
                    cmd = ["ctest", "-j%d" % args.jobs, "--timeout", "300"]
                    if m["tests"]:
                        cmd += ["-R", m["tests"]]
                    rc, out = run(cmd, build, args.test_timeout)
                    if rc == 0 and "No tests were found" in out:
                        broken.append((m, "its test pattern names no test"))
                        verdict = "no tests"
                    elif rc == 0:
                        survived.append(m)
                        verdict = "SURVIVED"
                    else:
                        killed.append(m)
                        verdict = "killed"
            finally:
                with open(path, "w") as f:
                    f.write(original)
            if args.verbose:
                print(out[-2000:])
            print("%-14s %4.0f s  %s:%d  %s" % (verdict, time.monotonic() - t0, m["file"], m["line"],
                                               m["what"] or m["new"][:60]), flush=True)
        # The tree is built back to its unmutated state for --keep.
        run(["cmake", "--build", build, "-j%d" % args.jobs], src, 3600)
        tried = len(killed) + len(survived) + len(no_build)
        caught = len(killed) + len(no_build)
        print("\n%d mutations tried: %d killed by tests, %d by the compiler, %d survived; kill ratio %.1f %%"
              % (tried, len(killed), len(no_build), len(survived), 100.0 * caught / tried if tried else 0))
        for m in survived:
            print("survived: %s (mutations.txt:%d) %s" % (m["file"], m["line"], m["what"]))
        for m, why in broken:
            print("not tried: %s (mutations.txt:%d): %s" % (m["file"], m["line"], why))
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept", work)


if __name__ == "__main__":
    sys.exit(main())
