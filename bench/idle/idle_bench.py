#!/usr/bin/env python3
"""Idle cost of kvo-agent with the memory scanner: runs the agent for a while
(60 s by default) once the scanner has started, and reports the CPU time it
used (utime + stime from /proc/PID/stat, all threads) and its memory (VmRSS
and VmHWM from /proc/PID/status).

    idle_bench.py --root /opt/kvo            an installed tree (left as it was,
                                             apart from its logs)
    idle_bench.py --build build              a tree staged from a build
    idle_bench.py ... --seconds 60 --json    duration; one JSON line as well

The agent must not be running on that root already (one socket per root).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

STARTED = "memory scan start success"


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def count_lines(path, text):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if line.rstrip("\n").endswith(text))
    except FileNotFoundError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--root", help="an installed tree")
    where.add_argument("--build", help="a build directory to stage a tree from")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--json", action="store_true", help="print one JSON line as well")
    args = ap.parse_args()

    tree = None
    if args.build:
        os.environ["KVO_BUILD_DIR"] = os.path.abspath(args.build)
        tree = harness.Tree("bench-idle")
        root = tree.path
    else:
        root = os.path.abspath(args.root)
    log = os.path.join(root, "var/log/agent/mem_scan/mem_scan.log")
    before = count_lines(log, STARTED)
    stderr = open(os.path.join(root, "var", "bench-idle.stderr") if tree is None
                  else os.path.join(root, "agent.stderr"), "ab")
    agent = subprocess.Popen([os.path.join(root, "bin", "kvo-agent"), "--root", root],
                             stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
    try:
        if not harness.wait_until(lambda: count_lines(log, STARTED) > before, timeout=60):
            print("the scanner did not start; see %s" % stderr.name, file=sys.stderr)
            return 1
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.monotonic(), cpu_ticks(agent.pid)
        time.sleep(args.seconds)
        t1, c1 = time.monotonic(), cpu_ticks(agent.pid)
        rss, hwm = status_kb(agent.pid, "VmRSS"), status_kb(agent.pid, "VmHWM")
        threads = len(os.listdir("/proc/%d/task" % agent.pid))
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            code = agent.wait(timeout=60)
        except subprocess.TimeoutExpired:
            agent.kill()
            code = None
        stderr.close()
        if tree is not None:
            tree.cleanup()

    wall = t1 - t0
    cpu_ms = (c1 - c0) * 1000.0 / hz
    print("idle kvo-agent over %.1f s: CPU %.0f ms (%.3f %% of one core), RSS %d kB "
          "(peak %d kB), %d threads, exit status %s"
          % (wall, cpu_ms, cpu_ms / (wall * 10.0), rss, hwm, threads, code))
    if args.json:
        print(json.dumps({"bench": "idle", "seconds": round(wall, 3), "cpu_ms": cpu_ms,
                          "cpu_percent": cpu_ms / (wall * 10.0), "rss_kb": rss, "hwm_kb": hwm,
                          "threads": threads, "exit_status": code}))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
