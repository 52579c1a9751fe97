#!/usr/bin/env python3
"""Share of windows the prefilter gives libyara on real servers.

hitrate.py BUILD_DIR starts the corpus's servers (tests/e2e: postgresql,
php8.2-fpm behind nginx, redis, a python3 WSGI application, a node HTTP
server, Tomcat), exercises them, then scans each server's processes with
BUILD_DIR/bin/kvo-scan and the build's default rules, and prints per server
the windows read, those given to libyara and their share (goal: 2 %).
--why adds, per server, the windows each rule's need of literals holds in;
--literals the windows each literal of each rule is found in (which
literal to replace by a rarer one); --count RULES.yar the windows each rule
of that file is true in (to try a candidate literal before a rule takes
it); --cpu N the medians of N first walks of each server, throttled as the
agent scans: CPU seconds with the prefilter and of libyara alone, with the
window table's digest and without it, and their ratios. Needs root, like the corpus tests."""

import os
import re
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import java_servers  # noqa: E402
import test_corpus_clean as corpus  # noqa: E402

SCANNED = re.compile(r"pid (\d+) scanned: .* (\d+) windows \((\d+) kept from libyara by the prefilter[,)]")


def tree(pid):
    out = [pid]
    for child in corpus.harness.children_of(pid):
        out.extend(tree(child))
    return out


def scan(kvo_scan, pids):
    done = subprocess.run([kvo_scan, "-v", "--no-throttle"] + [str(p) for p in pids],
                          capture_output=True, text=True)
    windows = kept = 0
    for line in done.stderr.splitlines():
        m = SCANNED.search(line)
        if m:
            windows += int(m.group(2))
            kept += int(m.group(3))
    return windows, kept


PASS = re.compile(r"pass 1 of 2: ([\d.]+) CPU s, [\d.]+ s wall, ([\d.]+) MiB read")


def cpu_of_scan(kvo_scan, pids, extra):
    """CPU seconds (user + system) and MiB read of one throttled scan, the
    first of two passes as kvo-scan's pass figures give them: the rules' load
    is not counted (the agent loads them once, not per walk)."""
    done = subprocess.run([kvo_scan, "--repeat", "2"] + extra + [str(p) for p in pids],
                          capture_output=True, text=True)
    m = PASS.search(done.stderr)
    if not m:
        raise SystemExit("kvo-scan gave no pass figures: " + done.stderr[-500:])
    return float(m.group(1)), float(m.group(2))


def cpu_rows(kvo_scan, pids, runs):
    """Medians of runs scans: with the prefilter, libyara alone, and both
    without the window table's digest (what the first walk pays beside
    reading and matching), alternating; and the MiB read."""
    table_off = ["--set", "scan.digest_table_kib=0"]
    alone = ["--set", "scan.prefilter=0"]
    cpu = [[], [], [], []]
    mib = 0
    for _ in range(runs):
        for i, extra in enumerate([[], alone, table_off, alone + table_off]):
            c, mib = cpu_of_scan(kvo_scan, pids, extra)
            cpu[i].append(c)
    return [statistics.median(c) for c in cpu] + [mib]


def need_rules(build):
    """A rule per rule of the set, true where its need of literals holds, as
    the build check prints them."""
    gates = os.path.join(build, "src", "engine", "rules", "kvo_rule_gates")
    sources = sorted(os.path.join(TOP, "src", "engine", "rules", f)
                     for f in os.listdir(os.path.join(TOP, "src", "engine", "rules")) if f.endswith(".yar"))
    return subprocess.run([gates, "-"] + sources, capture_output=True, text=True, check=True).stdout


NEED_RULE = re.compile(r"rule (\w+) \{\n strings:\n(.*?)\n condition:", re.S)
NEED_LITERAL = re.compile(r"  \$l(\d+) = (.*)")


def literal_text(value):
    """A literal of the need rules as text: its bytes, wide forms' zeros
    dropped, unprintable ones as \\xNN."""
    if value.startswith("{"):
        raw = bytes(int(h, 16) for h in value.strip("{} ").split())
    else:
        raw = bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", value))
    wide = len(raw) > 2 and all(b == 0 for b in raw[1::2])
    raw = raw[::2] if wide else raw
    text = "".join(chr(b) if 32 <= b < 127 else "\\x%02x" % b for b in raw)
    return text + (" (wide)" if wide else "") + (" nocase" if "nocase" in value else "")


def literal_rules(rules):
    """A rule per distinct literal of each need rule, named L1, L2, ... (rule
    ids are cut at 39 characters), and per name the rule and what the literal
    is, to count the windows each literal is found in."""
    out, names = [], {}
    for name, strings in NEED_RULE.findall(rules):
        seen = set()
        for m in NEED_LITERAL.finditer(strings):
            if m.group(2) in seen:
                continue
            seen.add(m.group(2))
            rule = "L%d" % (len(names) + 1)
            names[rule] = (name, literal_text(m.group(2)))
            out.append("rule %s {\n strings:\n  $a = %s\n condition:\n  $a\n}\n" % (rule, m.group(2)))
    return "".join(out), names


def which_hit(kvo_scan, rules, pids, work):
    """Windows in which each rule's need holds (so they go to libyara)."""
    path = os.path.join(work, "needs.yar")
    with open(path, "w") as f:
        f.write(rules)
    done = subprocess.run([kvo_scan, "--no-throttle", "--rules", path] + [str(p) for p in pids],
                          capture_output=True, text=True)
    counts = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            counts[parts[1]] = counts.get(parts[1], 0) + 1
    return counts


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
    kvo_scan = os.path.join(build, "bin", "kvo-scan")
    children = []
    tomcat = None
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)  # postgres and www-data reach their directories
        try:
            servers = corpus.Servers(children, top)
            servers.start_postgres()
            servers.start_php_nginx()
            servers.start_redis()
            servers.start_python()
            servers.start_node()
            servers.ssh_port = None  # sshd holds too little to measure
            for name, port in servers.ports().items():
                if name != "sshd" and not corpus.harness.wait_until(lambda: corpus.port_open(port)):
                    raise SystemExit("%s did not start: %s" % (name, servers.stderr_of(name)))
            for i in range(5):
                servers.expect_http(servers.nginx_port, "/app.php?q=%d" % i, b'"rows":20')
                servers.expect_http(servers.py_port, "/items/%d?x=%d" % (i, i), b'"path"')
                servers.expect_http(servers.node_port, "/api/%d" % i, b'"url"')
            targets = dict(servers.main)
            targets.pop("sshd", None)
            if not java_servers.missing():
                tomcat = java_servers.Tomcat()
                tomcat.start()
                for _ in range(5):
                    tomcat.get("/examples/")
                targets["tomcat (JVM)"] = tomcat.pid
            total_w = total_k = 0
            cpu = {}
            print("%-14s %8s %10s %7s" % ("server", "windows", "to libyara", "share"))
            for name, pid in targets.items():
                w, k = scan(kvo_scan, tree(pid))
                total_w, total_k = total_w + w, total_k + k
                print("%-14s %8d %10d %6.2f%%" % (name, w, w - k, 100.0 * (w - k) / w if w else 0))
                if "--why" in sys.argv:
                    hits = which_hit(kvo_scan, need_rules(build), tree(pid), top)
                    for rule, n in sorted(hits.items(), key=lambda x: -x[1]):
                        print("    %4d windows: %s" % (n, rule))
                if "--cpu" in sys.argv:
                    cpu[name] = cpu_rows(kvo_scan, tree(pid), int(sys.argv[sys.argv.index("--cpu") + 1]))
                if "--count" in sys.argv:
                    with open(sys.argv[sys.argv.index("--count") + 1]) as f:
                        hits = which_hit(kvo_scan, f.read(), tree(pid), top)
                    for rule, n in sorted(hits.items(), key=lambda x: -x[1]):
                        print("    %4d windows: %s" % (n, rule))
                if "--literals" in sys.argv:
                    lits, names = literal_rules(need_rules(build))
                    hits = which_hit(kvo_scan, lits, tree(pid), top)
                    for rule, n in sorted(hits.items(), key=lambda x: (names[x[0]][0], -x[1])):
                        print("    %4d windows: %s %s" % (n, names[rule][0], names[rule][1]))
            print("%-14s %8d %10d %6.2f%%" % ("all", total_w, total_w - total_k,
                                              100.0 * (total_w - total_k) / total_w if total_w else 0))
            if cpu:
                print("\nCPU s of a first walk, throttled (medians): with the prefilter and libyara alone,")
                print("with the window table (the default) and without it, and the prefilter's share of libyara's")
                print("%-14s %8s %9s %9s %6s %9s %9s %6s" % ("server", "MiB read", "filter", "libyara", "share",
                                                         "no table", "libyara", "share"))
                rows = list(cpu.items()) + [("all", [sum(c[i] for c in cpu.values()) for i in range(5)])]
                for name, (on, off, bare_on, bare_off, mib) in rows:
                    print("%-14s %8.0f %9.3f %9.3f %6.2f %9.3f %9.3f %6.2f" % (
                        name, mib, on, off, on / off if off else 0, bare_on, bare_off,
                        bare_on / bare_off if bare_off else 0))
        finally:
            if tomcat is not None:
                tomcat.stop()
            # Workers first (nginx, php-fpm): killing only a master leaves them.
            for p in children:
                for pid in reversed(tree(p.pid)[1:]):
                    try:
                        os.kill(pid, 9)
                    except OSError:
                        pass
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
