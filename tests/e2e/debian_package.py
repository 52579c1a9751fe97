"""The Debian package of the build, and a Debian 12 root folder to install it
into, for the package and service tests.

    deb = debian_package.build_deb()           # path of kvo-agent_*.deb
    base = debian_package.base_root(deb)       # cached under the build folder
    root = debian_package.copy_root(base)      # a scratch copy for one test

The base root is made once by debootstrap (minbase, systemd and the
package's dependencies) and kept in <build>/debian-root; it is made again
when the package's dependencies change. Each test works on its own copy.
None of this works without root, debootstrap or a reachable Debian mirror;
the callers skip with the reason `unavailable()` gives."""

import fcntl
import functools
import os
import re
import shutil
import subprocess
import tempfile

import harness

SUITE = "bookworm"
# What the service tests need in the root besides the package's own
# dependencies: a booting systemd with its helpers, and python3 for the
# planted process.
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "init-system-helpers", "python3")
PACKAGE = "kvo-agent"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)


def unavailable():
    """Why the package tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (dpkg --root, debootstrap)"
    for p in ("cpack", "dpkg-deb", "dpkg", "debootstrap"):
        if harness.program(p) is None:
            return "%s is not installed (scripts/setup-deps.sh installs it)" % p
    return None


@functools.lru_cache(maxsize=None)
def build_deb():
    """Builds the package with CPack from the build folder, into a folder of
    this test process (so tests beside it do not share CPack's staging)."""
    out = tempfile.mkdtemp(prefix="deb-")
    done = run(["cpack", "-G", "DEB", "--config", os.path.join(harness.build_dir(), "CPackConfig.cmake"),
                "-B", out])
    if done.returncode != 0:
        raise RuntimeError("cpack failed (exit %d): %s%s" % (done.returncode, done.stdout, done.stderr))
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise RuntimeError("cpack made %r in %s" % (debs, out))
    return os.path.join(out, debs[0])


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.strip()


def dependencies(deb):
    """The package names in the deb's Depends, without versions."""
    names = []
    for alt in deb_field(deb, "Depends").split(","):
        name = re.sub(r"\(.*?\)", "", alt.split("|")[0]).strip()
        if name:
            names.append(name)
    return names


def base_root(deb):
    """The cached Debian root for the deb, made or remade as needed; its
    path. Raises RuntimeError with debootstrap's output when it fails."""
    root = os.path.join(harness.build_dir(), "debian-root")
    wanted = ",".join(sorted(set(BASE_PACKAGES) | set(dependencies(deb))))
    stamp = root + ".packages"
    with open(root + ".lock", "w") as lock:
        # Two tests of one run may want it at once: one makes it.
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp) as f:
                if f.read() == wanted and os.path.isdir(os.path.join(root, "var/lib/dpkg")):
                    return root
        except FileNotFoundError:
            pass
        shutil.rmtree(root, ignore_errors=True)
        done = run(["debootstrap", "--variant=minbase", "--include=" + wanted, SUITE, root])
        if done.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            raise RuntimeError("debootstrap failed (exit %d): %s"
                               % (done.returncode, (done.stdout + done.stderr)[-2000:]))
        # Nothing of the cache's download is needed again.
        run(["chroot", root, "apt-get", "clean"])
        with open(stamp, "w") as f:
            f.write(wanted)
    return root


def copy_root(base):
    """A scratch copy of the base root, removed with the test's folder."""
    dest = os.path.join(tempfile.mkdtemp(prefix="root-"), "root")
    done = run(["cp", "-a", "--reflink=auto", base, dest])
    if done.returncode != 0:
        raise RuntimeError("copying %s failed: %s" % (base, done.stderr))
    return dest


def bumped_deb(deb, version, edit=None):
    """A copy of deb with another version; edit(folder), when given, changes
    the unpacked tree first (a new default of a setting, say)."""
    work = tempfile.mkdtemp(prefix="bump-")
    tree = os.path.join(work, "tree")
    done = run(["dpkg-deb", "-R", deb, tree])
    if done.returncode != 0:
        raise RuntimeError("dpkg-deb -R: " + done.stderr)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
    if edit is not None:
        edit(tree)
        # The md5sums must describe the files as they now are.
        sums = run(["sh", "-c", "cd '%s' && find opt lib -type f -exec md5sum {} +" % tree])
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as f:
            f.write(sums.stdout)
    out = os.path.join(work, "%s_%s_amd64.deb" % (PACKAGE, version))
    done = run(["dpkg-deb", "--root-owner-group", "-b", tree, out])
    if done.returncode != 0:
        raise RuntimeError("dpkg-deb -b: " + done.stderr)
    return out
