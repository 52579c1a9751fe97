#!/usr/bin/env python3
"""The JVM class inventory's cost on a running JVM.

Starts Debian's Tomcat 10 (tests/e2e/java_servers.Tomcat: its own base
directory, a free port, the examples and manager applications), requests a
few pages of the examples so that their classes load, waits for the JVM to
go idle, and runs kvo_bench_jvm_inventory (the reader, RUNS reads of the
same JVM) on it. Without Tomcat a JVM that loads every class of java.base,
java.xml and java.desktop it can stands in.

    python3 bench/jvm_inventory/jvm_inventory_bench.py --build build-dir [--runs 21] [--json]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import java_servers  # noqa: E402

# Loads the classes of a few modules by name until LIMIT are loaded.
MANY_CLASSES = r"""
import java.net.URI;
import java.nio.file.*;
public class ManyClasses {
    public static void main(String[] a) throws Exception {
        int limit = Integer.parseInt(a[0]), n = 0;
        FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
        for (String m : new String[] {"java.base", "java.xml", "java.desktop", "java.logging"}) {
            try (var s = Files.walk(jrt.getPath("/modules", m))) {
                for (Path p : (Iterable<Path>) s::iterator) {
                    String f = p.toString();
                    if (!f.endsWith(".class") || f.endsWith("module-info.class") || n >= limit) continue;
                    String c = f.substring(("/modules/" + m + "/").length(), f.length() - 6).replace('/', '.');
                    try { Class.forName(c, false, ManyClasses.class.getClassLoader()); n++; } catch (Throwable t) {}
                }
            }
        }
        System.out.println("ready " + n);
        System.out.flush();
        Thread.sleep(Long.MAX_VALUE);
    }
}
"""


def start_many_classes(tmp, limit):
    src = os.path.join(tmp, "ManyClasses.java")
    with open(src, "w") as f:
        f.write(MANY_CLASSES)
    java_servers.run(java_servers.JAVAC, "-d", tmp, src)
    p = subprocess.Popen([java_servers.JAVA, "-cp", tmp, "ManyClasses", str(limit)],
                         stdout=subprocess.PIPE, text=True, env=java_servers.java_env())
    line = p.stdout.readline()
    if not line.startswith("ready"):
        p.kill()
        raise SystemExit("the stand-in JVM did not start")
    return p, "JVM with %s classes loaded by name (no Tomcat)" % line.split()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build directory (bench/kvo_bench_jvm_inventory)")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "kvo_bench_jvm_inventory")
    tomcat = proc = None
    with tempfile.TemporaryDirectory(prefix="kvo-jvm-bench-") as tmp:
        try:
            if os.path.exists(os.path.join(java_servers.TOMCAT_HOME, "bin", "catalina.sh")):
                tomcat = java_servers.Tomcat().start()
                for path in ("/", "/examples/", "/examples/servlets/servlet/HelloWorldExample",
                             "/examples/jsp/jsp2/el/basic-arithmetic.jsp", "/examples/jsp/dates/date.jsp"):
                    tomcat.get(path)
                pid, what = tomcat.pid, "Tomcat 10 (examples, manager), after start-up and 5 requests"
            else:
                proc, what = start_many_classes(tmp, 15000)
                pid = proc.pid
            time.sleep(2)  # let start-up's compilation threads settle: the JVM idle, as on a quiet server
            out = subprocess.run([bench, str(pid), str(args.runs)], capture_output=True, text=True)
            if out.returncode != 0:
                raise SystemExit(out.stdout + out.stderr)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            result["target"] = what
            if args.json:
                print(json.dumps(result))
            else:
                print(out.stdout, end="")
                print("%s: %d classes, %d loaders; %.1f ms CPU per inventory (median of %d; first %.1f), "
                      "%.2f MiB read" % (what, result["classes"], result["loaders"], result["cpu_ms_median"],
                                         result["runs"], result["cpu_ms_first"], result["bytes_read"] / 2**20))
        finally:
            if tomcat is not None:
                tomcat.stop()
            if proc is not None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
