#!/usr/bin/env python3
"""How fast a stop is served while the worker walks the processes.

    KVO_BUILD_DIR=build python3 bench/stop/stop_bench.py [--runs N]

On a tree staged from the build (tests/e2e/harness.py), with the shipped
settings and process_live_time 60 so that this machine's processes are
taken: counts the entries of a process snapshot of this machine (all pids,
and without kernel threads), times the first full walk (from "memory scan
start success" to "process snapshot walked to its end", the scans of the
queued processes included), then starts the agent, lets the first walk run
for a few seconds and measures
  - SIGTERM to the agent's exit (and its exit status),
  - "kvo-ctl switch mem_scan off" to the log line "memory scan thread exit.".
Figures are wall-clock seconds, the median and the worst of the runs."""

import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

PF_KTHREAD = 0x00200000
WALK_RUN_S = 4.0


def snapshot_entries():
    """(all pids, pids that are not kernel threads) of this machine."""
    total = kernel = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        total += 1
        flags, ppid = int(fields[6]), int(fields[1])
        if flags & PF_KTHREAD or ppid == 2:
            kernel += 1
    return total, total - kernel


def stage(name):
    tree = harness.Tree(name)
    tree.set_ini("mem_scan.ini", "config", "process_live_time", "60")
    tree.set_ini("agent.ini", "agent", "log_level", "3")
    return tree


def mid_walk(tree):
    agent = tree.start_agent()
    if not tree.wait_for_log("memory scan start success"):
        raise SystemExit("the worker did not start")
    time.sleep(WALK_RUN_S)
    return agent


def log_time(line):
    """Seconds of the day of a log line ("YYYY-MM-DD HH:MM:SS.mmm ...")."""
    clock = line.split(" ", 2)[1]
    h, m, sec = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def cpu_seconds(pid):
    """utime + stime of every thread of pid, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def walk_once():
    """(seconds from "memory scan start success" to the end of the first
    walk, scans of the queued processes included; the agent's CPU seconds up
    to then), or (None, None) when no end is logged within ten minutes."""
    with stage("bench-stop-walk") as tree:
        agent = tree.start_agent()
        ended = harness.wait_until(lambda: tree.log_count("process snapshot walked to its end") > 0,
                                   timeout=600, poll=0.01)
        cpu = cpu_seconds(agent.pid) if ended else None
        lines = tree.log_lines()
        agent.stop()
        if not ended:
            return None, None
        start = next(l for l in lines if l.endswith("memory scan start success"))
        end = next(l for l in lines if l.endswith("process snapshot walked to its end"))
        return log_time(end) - log_time(start), cpu


def sigterm_once():
    with stage("bench-stop-term") as tree:
        agent = mid_walk(tree)
        t0 = time.monotonic()
        agent.send(signal.SIGTERM)
        status = agent.proc.wait(timeout=120)
        return time.monotonic() - t0, status


def switch_off_once():
    with stage("bench-stop-switch") as tree:
        agent = mid_walk(tree)
        t0 = time.monotonic()
        done = tree.ctl("switch", "mem_scan", "off")
        if done.returncode != 0:
            raise SystemExit("kvo-ctl switch failed: " + done.stderr)
        tree.wait_for_log("memory scan thread exit.", timeout=120)
        took = time.monotonic() - t0
        agent.stop()
        return took


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    total, processes = snapshot_entries()
    print("snapshot entries: %d pids, %d without kernel threads" % (total, processes))
    print("walk pauses alone: %.1f s with every pid, %.1f s without kernel threads"
          % (total * 0.1, processes * 0.1))
    walk, cpu = walk_once()
    print("first full walk: %s" % ("%.1f s, agent CPU %.2f s" % (walk, cpu)
                                   if walk is not None else "no end logged"))
    terms = [sigterm_once() for _ in range(args.runs)]
    times = [t for t, _ in terms]
    print("SIGTERM to exit: median %.2f s, worst %.2f s, exit statuses %s"
          % (statistics.median(times), max(times), sorted({s for _, s in terms})))
    offs = [switch_off_once() for _ in range(args.runs)]
    print("switch off to \"memory scan thread exit.\": median %.2f s, worst %.2f s"
          % (statistics.median(offs), max(offs)))


if __name__ == "__main__":
    main()
