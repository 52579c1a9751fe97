#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under corpus/: the shipped
settings files, /proc texts of this machine and of typical processes, and
the binary inputs (IPC frames, spool files) built as the agent writes them.
Run again after a format changes; the files are kept in the tree."""
import os
import shutil
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.abspath(os.path.join(here, "..", ".."))
corpus = os.path.join(here, "corpus")


def put(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def copy(target, path, name=None):
    with open(path, "rb") as f:
        put(target, name or os.path.basename(path), f.read())


def frame(type_, cmd, msg=None):
    body = b"" if msg is None else msg.encode()
    return struct.pack("<IHHIII", 0x4B564F49, 1, type_, cmd, 0 if msg is None else 1,
                       len(body)) + body


def ipc_frame():
    rescan = '{"pCommand":"/usr/bin/python3 -m http.server","pFilePath":"/usr/bin/python3"}'
    put("ipc_frame", "status_query", b"\x00" + frame(2, 0))
    put("ipc_frame", "command_print", b"\x05" + frame(3, 0))
    put("ipc_frame", "scan_pid", b"\x11" + frame(3, 3, "1234"))
    put("ipc_frame", "rescan", b"\x03" + frame(3, 5, rescan))
    put("ipc_frame", "pipelined", b"\x07" + frame(3, 1) + frame(2, 0) + frame(1, 1))
    put("ipc_frame", "too_large", b"\x01" + struct.pack("<IHHIII", 0x4B564F49, 1, 3, 5, 1, 1 << 20))


def rescan_json():
    put("rescan_json", "request", '{"pCommand":"/usr/bin/python3 -m http.server 8080",'
        '"pFilePath":"/usr/bin/python3"}')
    put("rescan_json", "utf8", '{"pCommand":"/opt/d\u00e9mo/run --name=\u00fcber",'
        '"pFilePath":"/opt/d\u00e9mo/run"}')
    put("rescan_json", "escapes", '{"pCommand":"sh -c \\"echo \\\\u0041\\"","pFilePath":"\\/bin\\/sh",'
        '"extra":[1,2,{"a":null}]}')
    put("rescan_json", "missing_path", '{"pCommand":"x"}')
    put("rescan_json", "wrong_type", '{"pCommand":1,"pFilePath":true}')


def settings():
    for f in ("mem_scan.ini", "mem_trojans_conf.ini", "module_switch.ini", "agent.ini",
              "upload.ini", "host_state.ini"):
        copy("ini", os.path.join(top, "config", f))
    for f in ("mem_scan.ini", "mem_trojans_conf.ini"):
        copy("settings", os.path.join(top, "config", f))
    put("settings", "typos", "[config]\nproces_live_time = 60\nscan_max_time = 0x1e\n"
        "sqlite_num = -1\nwalk_pid_tree = 1, 2,3 ,4194304\nscore_upload_threshold = 12abc\n"
        "filter_interval_time = -1\ndump_max_size = 99999999999\n"
        "[cmdline]\nsum = 2\ncmdline0 = ^/usr/sbin/sshd\ncmdline1 = ([a-z\n"
        "[process_path]\nsum = 0x2\nprocess_path0 = ^/usr/lib/\n")
    put("ini", "odd_lines", "\xef\xbb\xbf[a]\nk=v\n k = v2 \n[ b ]\n=x\nbroken\n;c\n#d\n[c\nq = ; kept\n")
    for f in ("windows_strategy.ini", "md_storage.ini"):
        copy("strategy", os.path.join(top, "src", "engine", "config", f))
    put("strategy", "extremes", "[scan]\nwindow_kib = 4096\noverlap_kib = 1020\nthreads = 16\n"
        "[process]\ninclude = java;*/python3*; ;\nexclude = ;\n[limits]\nmax_process_mib = 0\n")
    copy("upload_settings", os.path.join(top, "config", "upload.ini"))
    put("upload_settings", "https", "[server]\nurl = https://collector.example:8443/events\n"
        "file_url = HTTP://collector.example/files\nallow_plaintext = 1\ntimeout_ms = 99\n"
        "token_file = /etc/hostname\n[spool]\nmax_mib = 0\nsegment_kib = 12abc\n"
        "max_record_kib = 65537\nbatch_max = -5\n")
    put("upload_settings", "kafka", "[kafka]\nbrokers = k1:9092,k2:9092\ntopic = kvo-events\n"
        "security_protocol = sasl_ssl\nsasl_mechanism = SCRAM-SHA-512\ncompression = zstd\n"
        "queue_max_messages = 100000\n")


def proc_texts():
    for pid in ("self", "1"):
        for f, target in (("stat", "proc_stat"), ("status", "proc_status"),
                          ("maps", "proc_maps"), ("smaps", "proc_maps"),
                          ("cmdline", "cap_texts"), ("cgroup", "cap_texts")):
            try:
                with open("/proc/%s/%s" % (pid, f), "rb") as fh:
                    data = fh.read()
            except OSError:
                continue
            if target == "cap_texts":
                data = b"\x20" + data
            if target == "proc_maps":
                data = data[:16384]
            put(target, "%s_%s" % (f, pid), data)
    copy("proc_stat", "/proc/stat", "proc_stat")
    put("proc_stat", "odd_name", "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 1 0 0 0 3 4 0 0 "
        "20 0 1 0 123456 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n")
    put("cap_texts", "cmdline_utf8", b"\x13/opt/d\xc3\xa9mo/run\x00--name=\xe2\x82\xac\xe2\x82\xac\x00\x00")
    put("cap_texts", "cgroup_v1", b"\x40" + b"12:pids:/user.slice\n1:name=systemd:/system.slice/"
        b"docker-0123.scope\n0::/\n")


def settings_check():
    # The first byte picks the file by its place in the settings tables
    # (src/host/base/settings_table.cpp, taken modulo their count).
    order = ["agent.ini", "module_switch.ini", "mem_scan.ini", "mem_trojans_conf.ini",
             "windows_strategy.ini", "md_storage.ini", "upload.ini", "host_state.ini"]
    for k, name in enumerate(order):
        path = os.path.join(top, "config", name)
        if not os.path.exists(path):
            path = os.path.join(top, "src", "engine", "config", name)
        with open(path, "rb") as fh:
            put("settings_check", name, bytes([k]) + fh.read())
    put("settings_check", "typos", b"\x02[config]\nproces_live_time = 60\nscan_max_time = 0\n"
        b"[cmdline]\nsum = 1\ncmdline0 = .*\n[bogus]\nx = 1\n")
    put("settings_check", "agent_plugins", b"\x00[agent]\nplugins = a.so, ../b.so,,c.so ,d,e,f,g,h,i\n"
        b"log_level = 9\nstop_timeout = -1\ncharset = " + b"x" * 100 + b"\n")


def fmt(formats_and_args):
    doubles = struct.pack("<8d", 1.5, -0.0, 1e300, 3.25, float("inf"), 2.0 ** -1070, 42.0, -7.125)
    return doubles + b"\0".join(x.encode() for x in formats_and_args)


def format_():
    put("format", "upload_warning", fmt(['upload.ini: [%s] %s = "%s" %s (%I64d to %I64d); using %I64d',
                                         "spool", "max_mib", "12abc", "is not a decimal number"]))
    put("format", "spool_opened", fmt(["%s: spool %s/%s opened: %I64u record(s) waiting, %I64u torn",
                                       "upload2mgr", "/opt/kvo/var/upload", "events"]))
    put("format", "widths", fmt(["[%-12.4s|%08I32d|%+I64i|%#llx|%5hhu|%hd|%zu|%p|%c|%%]", "abcdefgh"]))
    put("format", "wide", fmt(["%ls %S %.3ws %lc %C", "w\0i\0d\0e\0", "x"]))
    put("format", "floats", fmt(["%f %.2e %10.3g %a %Lf %F %E %G %A"]))
    put("format", "stars", fmt(["%*d|%-*.*s|%.*I64u", "text"]))
    put("format", "controls", fmt(["line\nbreak\r\x1b[31m %s \\x41", "\x07\x7f\xc2\x85\xff"]))


def rule_meta():
    put("rule_meta", "full", 'php_webshell_eval\nid = "KVO-PHP-001"\nname = "PHP eval webshell"\n'
        'description = "eval of a request parameter"\nversion = 3\nscore = 9\ntype = "webMemTrojan"\n'
        'own_image_exempt = true\n')
    put("rule_meta", "wrong_types", 'x\nid = 5\nname = ""\nscore = "high"\nscore = 4294967296\n'
        'type = 3\nversion = true\nown_image_exempt = 1\n')
    put("rule_meta", "long", "r\nname = \"" + "n" * 300 + "\"\ndescription = \"" + "\u00e9" * 200 + "\"\n")


SPOOL_MAGIC = 0x4B565331
ACK_MAGIC = 0x4B564131


def record(seq, payload, good=True):
    head = struct.pack("<IQ", len(payload), seq)
    crc = zlib.crc32(head + payload) & 0xFFFFFFFF if good else 0x12345678
    return struct.pack("<I", SPOOL_MAGIC) + head + struct.pack("<I", crc) + payload


def ack(seg, off, next_seq, sent=0, dropped=0):
    b = struct.pack("<IIQQQQ", ACK_MAGIC, seg, off, next_seq, sent, dropped)
    return b + struct.pack("<I", zlib.crc32(b) & 0xFFFFFFFF)


def spool():
    ev = [('{"event":%d,"host_uuid":"u"}' % i).encode() for i in range(4)]
    seg1 = record(1, ev[0]) + record(2, ev[1]) + record(3, ev[2])
    put("spool", "no_head", b"\x00" + seg1)
    put("spool", "head_mid", b"\x01" + ack(1, len(record(1, ev[0])), 4, sent=1) + seg1)
    put("spool", "damaged_middle", b"\x00" + record(1, ev[0]) + record(2, ev[1], good=False)
        + record(3, ev[2]))
    put("spool", "torn_tail", b"\x00" + seg1 + record(4, ev[3])[:25])
    put("spool", "two_segments", b"\x00" + record(1, ev[0]) + b"\n~~\n" + record(2, ev[1]))
    # CRC fields of 0 are set right by the target before the files are written.
    zero = struct.pack("<IIQI", SPOOL_MAGIC, len(ev[0]), 1, 0) + ev[0]
    put("spool", "crc_zero", b"\x00" + zero)


if __name__ == "__main__":
    if os.path.isdir(corpus):
        shutil.rmtree(corpus)
    ipc_frame()
    rescan_json()
    settings()
    proc_texts()
    format_()
    settings_check()
    rule_meta()
    spool()
