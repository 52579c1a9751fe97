#!/usr/bin/env python3
"""Upload benchmark on a tree staged from a build.

    python3 bench/upload/upload_bench.py --build build [--count 20000] [--bytes 1500]
        [--sinks spool,file,https,kafka] [--rss-count 100000] [--json]

- spool: --count calls of _upload2mgr (each durable, fdatasync'ed, before it
  returns) in a process that hosts the real plugin, its sink unreachable and
  its back-off long, so only the appends are timed;
- file / https / kafka: the same process, then a fresh one whose plugin
  delivers that spool; timed from the plugin's start until status.json shows
  nothing queued (the sender's rate, spool reads and head updates included).
  https posts to a local HTTPS receiver (tests/e2e/https_receiver.py, Python,
  its own CA); kafka to librdkafka's mock cluster hosted by
  build/tests/fakes/kvo_kafka_mock in a process of its own, reached over TCP;
- spool bytes per envelope: the segment files' size over the count;
- RSS: kvo-agent with only the upload plugin on a tree holding --rss-count
  spooled envelopes (sink unreachable), VmRSS / VmHWM after the spool was
  opened, against the same agent on an empty spool.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from https_receiver import Receiver  # noqa: E402

WORKER = r"""
import ctypes, json, os, sys, time
root, mode, n, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
base = ctypes.CDLL(root + "/lib/libobxbase.so", mode=ctypes.RTLD_GLOBAL)
base.obx_set_root(root.encode())
up = ctypes.CDLL(root + "/bin/kvo_upload2mgr.2.so")
def envelope(i):
    head = ('{"send_time":"2026-01-02 03:04:05","send_timestamp":1767322245000,'
            '"host_uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","host_ip":"10.0.0.7",'
            '"ip_list":"10.0.0.7","seq_id":"%d","app_name":"zuld-windows","message":"' % i)
    body = '{\\"event_id\\":\\"MEM_DETECTION\\",\\"i\\":%d,\\"pad\\":\\"' % i
    return (head + body + "x" * max(0, size - len(head) - len(body) - 6) + '\\"}"}').encode()
if mode == "append":
    texts = [envelope(i) for i in range(n)]
    t0 = time.monotonic()
    for t in texts:
        assert up._upload2mgr(6, t, len(t), 1) == 0
    print(json.dumps({"seconds": time.monotonic() - t0, "bytes": len(texts[0])}))
else:
    status = root + "/var/upload/status.json"
    t0 = time.monotonic()
    assert up.kvo_upload2mgr_init() == 0
    while True:
        try:
            with open(status) as f:
                st = json.load(f)
            if st.get("queued") == 0 and st.get("sent", 0) >= n:
                break
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    print(json.dumps({"seconds": time.monotonic() - t0}))
"""

REFUSED = "https://127.0.0.1:1/events"


def worker(tree, mode, n, size):
    done = subprocess.run([sys.executable, "-c", WORKER, tree.path, mode, str(n), str(size)],
                          check=True, capture_output=True, text=True, timeout=3600)
    return json.loads(done.stdout.strip().splitlines()[-1])


def spooled_tree(name, n, size):
    """A tree whose events spool holds n envelopes; (tree, append result)."""
    tree = harness.Tree("bench-upload-" + name)
    tree.set_ini("upload.ini", "server", "url", REFUSED)
    tree.set_ini("upload.ini", "spool", "retry_first_ms", "3600000")
    tree.set_ini("upload.ini", "spool", "retry_max_ms", "3600000")
    tree.set_ini("upload.ini", "spool", "max_mib", "4096")
    return tree, worker(tree, "append", n, size)


def spool_bytes(tree):
    return sum(os.path.getsize(p) for p in glob.glob(tree.file("var/upload/events.*.seg")))


def kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def agent_rss(tree, n):
    """(VmRSS, VmHWM) in KiB of kvo-agent with only the upload plugin once
    its status shows n queued."""
    tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so")
    agent = tree.start_agent()
    status = tree.file("var/upload/status.json")

    def queued():
        try:
            with open(status) as f:
                return json.load(f).get("queued") == n
        except (OSError, ValueError):
            return False
    if not harness.wait_until(queued, timeout=600):
        raise SystemExit("the agent did not open the spool")
    time.sleep(1.0)
    out = (kb(agent.pid, "VmRSS"), kb(agent.pid, "VmHWM"))
    agent.stop()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=harness.build_dir())
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--bytes", type=int, default=1500)
    ap.add_argument("--sinks", default="spool,file,https,kafka")
    ap.add_argument("--rss-count", type=int, default=100000)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    os.environ["KVO_BUILD_DIR"] = os.path.abspath(args.build)
    n, size = args.count, args.bytes
    res = {"count": n}
    sinks = args.sinks.split(",")

    for sink in sinks:
        tree, app = spooled_tree(sink, n, size)
        try:
            res.setdefault("envelope_bytes", app["bytes"])
            res.setdefault("spool_append_per_s", []).append(n / app["seconds"])
            res.setdefault("spool_bytes_per_envelope", spool_bytes(tree) / n)
            if sink == "spool":
                continue
            recv = mock = None
            tree.set_ini("upload.ini", "spool", "retry_first_ms", "100")
            if sink == "file":
                tree.set_ini("upload.ini", "server", "url", "")
                tree.set_ini("upload.ini", "file", "max_mib", "4096")
            elif sink == "https":
                recv = Receiver()
                tree.set_ini("upload.ini", "server", "url", recv.url())
                tree.set_ini("upload.ini", "server", "ca_file", recv.ca)
            elif sink == "kafka":
                host = os.path.join(args.build, "tests", "fakes", "kvo_kafka_mock")
                if not os.path.exists(host):
                    res["kafka_per_s"] = None
                    continue
                mock = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
                tree.set_ini("upload.ini", "kafka", "brokers", mock.stdout.readline().strip())
                tree.set_ini("upload.ini", "kafka", "topic", "bench.events")
            try:
                res[sink + "_per_s"] = n / worker(tree, "drain", n, size)["seconds"]
                if recv:
                    assert len(recv.lines()) >= n
                if mock:
                    mock.stdin.write("count\n")
                    mock.stdin.flush()
                    got = int(mock.stdout.readline())
                    assert got >= n, "the topic holds %d of %d" % (got, n)
            finally:
                if recv:
                    recv.close()
                if mock:
                    mock.stdin.close()
                    mock.wait()
        finally:
            tree.cleanup()

    empty = harness.Tree("bench-upload-rss0")
    empty.set_ini("upload.ini", "server", "url", REFUSED)
    try:
        res["agent_rss_kib_empty"], res["agent_hwm_kib_empty"] = agent_rss(empty, 0)
    finally:
        empty.cleanup()
    tree, _ = spooled_tree("rss", args.rss_count, size)
    try:
        res["agent_rss_kib_spooled"], res["agent_hwm_kib_spooled"] = agent_rss(tree, args.rss_count)
        res["rss_spooled_count"] = args.rss_count
    finally:
        tree.cleanup()

    rates = res.pop("spool_append_per_s")
    res["spool_append_per_s"] = sorted(rates)[len(rates) // 2]
    if args.json:
        print(json.dumps(res, indent=1))
        return
    print("envelopes: %d of %d bytes" % (n, res["envelope_bytes"]))
    print("_upload2mgr -> spool: %.0f /s (median of %d runs)" % (res["spool_append_per_s"],
                                                               len(rates)))
    for sink in ("file", "https", "kafka"):
        if sink in sinks:
            v = res.get(sink + "_per_s")
            print("spool -> %s: %s" % (sink, "%.0f /s" % v if v else "not built"))
    print("spool bytes per envelope: %.1f (envelope %d)" % (res["spool_bytes_per_envelope"],
                                                           res["envelope_bytes"]))
    print("kvo-agent RSS: %d KiB empty spool, %d KiB with %d spooled (HWM %d / %d KiB)"
          % (res["agent_rss_kib_empty"], res["agent_rss_kib_spooled"], args.rss_count,
             res["agent_hwm_kib_empty"], res["agent_hwm_kib_spooled"]))


if __name__ == "__main__":
    main()
