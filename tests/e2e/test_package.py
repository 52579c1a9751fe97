"""The Debian package installed into a scratch Debian 12 root with
dpkg --root (its maintainer scripts run chrooted there, without systemd):
files, owners and modes, conffiles, the enabled unit, an upgrade that keeps
an edited setting, the caches and the spool, then remove and purge."""

import os
import stat
import unittest

import debian_package as dp
import harness

ROOT = "/opt/kvo"
INI = ("agent.ini", "host_state.ini", "md_storage.ini", "mem_scan.ini", "mem_trojans_conf.ini",
       "module_switch.ini", "upload.ini", "windows_strategy.ini")
VAR = ("var", "var/data", "var/log", "var/log/agent", "var/log/agent/mem_scan", "var/mem_block",
       "var/run", "var/upload")
UNITS = ("kvo-agent.service", "kvo-agent-root.service")
WANTS = "etc/systemd/system/multi-user.target.wants/kvo-agent.service"
EDIT = "\n; an operator's edit\n"
NEW_DEFAULT = "\n; a changed default of the next version\n"


class Package(unittest.TestCase):
    def setUp(self):
        why = dp.unavailable()
        if why:
            self.skipTest(why)
        self.deb = dp.build_deb()
        try:
            base = dp.base_root(self.deb)
        except RuntimeError as e:
            self.skipTest("no Debian root to install into (no mirror reachable?): %s" % e)
        self.root = dp.copy_root(base)

    # ---- helpers ------------------------------------------------------------
    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def dpkg(self, *args):
        done = dp.run(["dpkg", "--root=" + self.root, "--force-confdef", "--force-confold", *args])
        self.assertEqual(done.returncode, 0, "dpkg %s: %s%s" % (args, done.stdout, done.stderr))
        return done

    def status(self):
        done = dp.run(["dpkg-query", "--root=" + self.root, "-W", "-f=${Status} ${Version}", dp.PACKAGE])
        return done.stdout.strip()

    def kvo_ids(self):
        with open(self.path("etc/passwd")) as lines:
            for line in lines:
                f = line.strip().split(":")
                if f[0] == "kvo":
                    return int(f[2]), int(f[3]), f[6]
        return None

    def write(self, rel, text, mode="a"):
        with open(self.path(rel), mode) as f:
            f.write(text)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def check_installed(self, version):
        self.assertEqual(self.status(), "install ok installed " + version)
        ids = self.kvo_ids()
        self.assertIsNotNone(ids, "no user kvo")
        uid, gid, shell = ids
        self.assertEqual(shell, "/usr/sbin/nologin")
        for d in VAR:
            st = os.lstat(self.path(ROOT + "/" + d))
            self.assertTrue(stat.S_ISDIR(st.st_mode), d)
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (uid, gid, 0o700), d)
        for f in INI:
            st = os.stat(self.path(ROOT + "/config/" + f))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, gid, 0o640), f)
        for f in ("bin/kvo-agent", "bin/kvo-ctl", "bin/kvo-scan"):
            st = os.stat(self.path(ROOT + "/" + f))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755), f)
        for u in UNITS:
            self.assertTrue(os.path.isfile(self.path("lib/systemd/system/" + u)), u)
        # The programs run from the tree and find their libraries in it
        # (through the loader: the root has no /proc for $ORIGIN).
        done = dp.run(["chroot", self.root, "/lib64/ld-linux-x86-64.so.2", ROOT + "/bin/kvo-agent",
                       "--version"])
        self.assertEqual(done.stdout.strip(), "kvo-agent " + dp.deb_field(self.deb, "Version"))
        return uid, gid

    # ---- the test -------------------------------------------------------------
    def test_install_upgrade_remove_purge(self):
        version = dp.deb_field(self.deb, "Version")
        self.dpkg("-i", self.deb)
        uid, gid = self.check_installed(version)
        conffiles = self.read("var/lib/dpkg/info/%s.conffiles" % dp.PACKAGE).split()
        self.assertEqual(sorted(conffiles), sorted(ROOT + "/config/" + f for f in INI))
        # Every settings file the package holds, should one be added later.
        listed = dp.run(["dpkg-deb", "-c", self.deb]).stdout.split()
        held = [p[1:] for p in listed if p.startswith("./opt/kvo/config/") and p.endswith(".ini")]
        self.assertEqual(sorted(conffiles), sorted(held))
        self.assertNotIn(ROOT + "/config/mmdt.db", conffiles)
        # Enabled by the scripts, though no systemd runs in the root.
        self.assertEqual(os.readlink(self.path(WANTS)), "/lib/systemd/system/kvo-agent.service")
        self.assertFalse(os.path.lexists(self.path("etc/systemd/system/multi-user.target.wants/"
                                                   "kvo-agent-root.service")))

        # What an operator and the agent leave: an edited setting, caches,
        # a dump, the spool and a log, owned by the service user.
        self.write(ROOT + "/config/agent.ini", EDIT)
        kept = {"var/data/mem_scan_cache.db": "cache", "var/data/mt_filter_cache.db": "filter",
                "var/mem_block/0123456789abcdef0123456789abcdef": "dump",
                "var/upload/spool.0001": "spool", "var/log/agent/mem_scan/mem_scan.log": "log"}
        for rel, text in kept.items():
            self.write(ROOT + "/" + rel, text, "w")
            os.chown(self.path(ROOT + "/" + rel), uid, gid)

        def check_kept():
            self.assertTrue(self.read(ROOT + "/config/agent.ini").endswith(EDIT))
            for rel, text in kept.items():
                self.assertEqual(self.read(ROOT + "/" + rel), text, rel)
                st = os.stat(self.path(ROOT + "/" + rel))
                self.assertEqual((st.st_uid, st.st_gid), (uid, gid), rel)

        # The same version again, then the next one, whose defaults of the
        # edited agent.ini and of the untouched mem_scan.ini changed.
        self.dpkg("-i", self.deb)
        self.check_installed(version)
        check_kept()

        def new_defaults(tree):
            for f in ("agent.ini", "mem_scan.ini"):
                with open(os.path.join(tree, "opt/kvo/config", f), "a") as out:
                    out.write(NEW_DEFAULT)

        bumped = dp.bumped_deb(self.deb, version + "+next1", new_defaults)
        self.dpkg("-i", bumped)
        self.check_installed(version + "+next1")
        check_kept()
        # The edited file is kept and the new default put beside it; the
        # untouched one takes the new default (and the agent's group again).
        self.assertNotIn(NEW_DEFAULT, self.read(ROOT + "/config/agent.ini"))
        self.assertTrue(self.read(ROOT + "/config/agent.ini.dpkg-dist").endswith(NEW_DEFAULT))
        self.assertTrue(self.read(ROOT + "/config/mem_scan.ini").endswith(NEW_DEFAULT))
        self.assertEqual(self.kvo_ids()[0], uid, "the user was made again")

        # remove: programs and units go; settings, var/ and the user stay.
        self.dpkg("-r", dp.PACKAGE)
        self.assertTrue(self.status().startswith("deinstall ok config-files"), self.status())
        self.assertFalse(os.path.exists(self.path(ROOT + "/bin/kvo-agent")))
        self.assertFalse(os.path.exists(self.path("lib/systemd/system/kvo-agent.service")))
        check_kept()

        # purge: settings and var/ go too; the system user stays, as Debian
        # keeps system users.
        self.dpkg("-P", dp.PACKAGE)
        self.assertEqual(self.status(), "")
        self.assertFalse(os.path.lexists(self.path(ROOT)))
        self.assertFalse(os.path.lexists(self.path(WANTS)))
        self.assertFalse(os.path.lexists(self.path("etc/systemd/system/kvo-agent.service")))
        self.assertIsNotNone(self.kvo_ids())


if __name__ == "__main__":
    unittest.main()
