#!/usr/bin/env python3
"""The long soak: switch off/on cycles with their RSS and descriptor series,
under memcheck, and one walk over a snapshot of 2000 short-lived processes.

    KVO_BUILD_DIR=build python3 bench/soak/soak_bench.py [--cycles 100]
    KVO_BUILD_DIR=build python3 bench/soak/soak_bench.py --valgrind [--cycles 100]
    KVO_BUILD_DIR=build-asan python3 bench/soak/soak_bench.py [--cycles 100]
    KVO_BUILD_DIR=build python3 bench/soak/soak_bench.py --short-lived 2000

Cycles (tests/e2e/harness.py's switch_off_on on a staged tree, a planted
process reported once before the first cycle): the agent's descriptors and
VmRSS after each worker exit, printed every tenth cycle and summed up as the
first, the mean of cycles 10-19, the mean of the last ten and the peak; the
seconds per cycle; the exit status and, under a sanitized build, whether
LeakSanitizer spoke; with --valgrind the memcheck summary (errors, definitely
and possibly lost bytes).

--short-lived N: starts N sleepers, takes them into one walk (scan-all after
the first walk), and kills them one by one at random while the walk runs,
so that most have ended before the walk visits them. Prints the walk's
length, its counts (var/data/mem_scan_state.json) and the agent's peak RSS.

--mappings N: "kvo-ctl scan-pid" of a process with N one-page mappings of
alternating protections (tests/e2e/many_maps.c, the test string in the last
one; N above vm.max_map_count needs root, and the limit is left raised, as
the test leaves it).
Prints the scan's wall time and result, and the agent's RSS before and peak
after."""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_soak  # noqa: E402

SLOW = 600


def plant(tree):
    python = os.path.realpath(sys.executable)
    tree.set_ini("agent.ini", "agent", "log_level", "3")
    tree.scan_only(python)
    children = harness.Children()
    planted = children.start([python, "-c", harness.PLANTED, *harness.TEST_PIECES])
    return children, planted


def cycles(args):
    with harness.Tree("bench-soak") as tree:
        children, planted = plant(tree)
        wrapper = ()
        report = tree.file("memcheck.log")
        if args.valgrind:
            wrapper = ("valgrind", "--tool=memcheck", "--leak-check=full",
                       "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                       "--suppressions=" + test_soak.SUPPRESSIONS, "--log-file=" + report)
        try:
            agent = tree.start_scanning_agent(wrapper=wrapper, timeout=SLOW)
            if not tree.wait_old_enough([planted.pid], timeout=SLOW) or not harness.wait_until(
                    lambda: harness.reported_events(tree.log_lines()), SLOW):
                raise SystemExit("the planted process was not reported")
            samples, took = [], []
            for i in range(args.cycles):
                t0 = time.monotonic()
                samples.append(tree.switch_off_on(
                    lambda: (agent.fd_count(), agent.memory_kb()), timeout=SLOW))
                took.append(time.monotonic() - t0)
                if i % 10 == 0 or i == args.cycles - 1:
                    print("cycle %3d: %d descriptors, RSS %d kB" % (i, *samples[-1]), flush=True)
            status = agent.stop(timeout=SLOW)
        finally:
            children.stop()
        fds, rss = [s[0] for s in samples], [s[1] for s in samples]
        warm = slice(10, 20) if len(samples) >= 30 else slice(0, 1)
        print("descriptors: first %d, cycles 10-19 max %d, last ten max %d"
              % (fds[0], max(fds[warm]), max(fds[-10:])))
        print("RSS kB: first %d, cycles 10-19 mean %.0f, last ten mean %.0f, peak %d"
              % (rss[0], statistics.mean(rss[warm]), statistics.mean(rss[-10:]), max(rss)))
        print("seconds per cycle: median %.2f, worst %.2f" % (statistics.median(took), max(took)))
        print("reports: %d; exit status %s" % (len(harness.reported_events(tree.log_lines())), status))
        if test_soak.sanitized_build():
            print("LeakSanitizer: %s" % ("spoke" if "LeakSanitizer" in agent.stderr_text() else "silent"))
        if args.valgrind:
            with open(report) as f:
                text = f.read()
            for key in ("ERROR SUMMARY", "definitely lost", "possibly lost", "still reachable"):
                m = re.search(r"%s: [^\n]*" % key, text)
                print("memcheck %s" % (m.group(0) if m else key + ": (not in the report)"))


def short_lived(args):
    with harness.Tree("bench-soak-walk") as tree:
        tree.set_ini("agent.ini", "agent", "log_level", "3")
        tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        agent = tree.start_scanning_agent()
        if not tree.wait_for_log(harness.WALK_END):
            raise SystemExit("the first walk did not end")
        procs = [subprocess.Popen([harness.sleeper(), "600"]) for _ in range(args.short_lived)]
        stop = threading.Event()

        def killer():
            """Ends the sleepers in a random order, one every 80 ms: the
            walk visits one every 100 ms, so the last end before the walk
            is four fifths through."""
            order = list(procs)
            random.Random(len(order)).shuffle(order)
            for p in order:
                if stop.wait(0.08):
                    break
                p.kill()
                p.wait()

        t0 = time.monotonic()
        if tree.ctl("scan-all").returncode != 0:
            raise SystemExit("kvo-ctl scan-all failed")
        thread = threading.Thread(target=killer)
        thread.start()
        ended = tree.wait_for_log(harness.WALK_END, 2, timeout=SLOW + 0.2 * args.short_lived)
        took = time.monotonic() - t0
        stop.set()
        thread.join()
        for p in procs:
            p.kill()
            p.wait()
        with open(tree.file("var/data/mem_scan_state.json")) as f:
            state = json.load(f)
        print("walk over %d short-lived processes: %s in %.1f s" %
              (args.short_lived, "ended" if ended else "NOT ended", took))
        print("last walk: %s" % json.dumps(state.get("last_walk")))
        print("agent VmHWM %d kB; reports %d; running %s; exit status %s"
              % (agent.memory_kb("VmHWM"), len(harness.reported_events(tree.log_lines())),
                 agent.running(), agent.stop()))


def mappings(args):
    test_soak.raise_map_count(args.mappings + 1000)
    children = harness.Children()
    try:
        with harness.Tree("bench-soak-maps") as tree:
            target = children.start([harness.many_maps(), str(args.mappings), *harness.TEST_PIECES])
            agent = tree.start_scanning_agent()
            base = agent.memory_kb("VmRSS")
            t0 = time.monotonic()
            done = tree.ctl("--timeout", str(SLOW), "scan-pid", str(target.pid), timeout=SLOW)
            took = time.monotonic() - t0
            print("scan-pid of %d mappings: %.1f s, exit %d: %s"
                  % (args.mappings, took, done.returncode, done.stdout.strip()))
            print("agent RSS before %d kB, VmHWM after %d kB; exit status %s"
                  % (base, agent.memory_kb("VmHWM"), agent.stop()))
    finally:
        children.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=100)
    ap.add_argument("--valgrind", action="store_true")
    ap.add_argument("--short-lived", type=int, default=0)
    ap.add_argument("--mappings", type=int, default=0)
    args = ap.parse_args()
    if args.mappings:
        mappings(args)
    elif args.short_lived:
        short_lived(args)
    else:
        cycles(args)


if __name__ == "__main__":
    main()
