/*
 * Attack tools found running on Linux servers: credential dumpers and
 * crackers, post-exploitation implants, tunnels and proxies, scanners,
 * coin miners. Most are Go or Python programs whose package paths and
 * protocol names stay in memory; each rule asks for several of them.
 */

/* Dumper of clear-text passwords from the memory of desktop and service
 * processes (keyring, display manager, sshd, vsftpd) checked against the
 * shadow file. */
rule KVO_Tool_Linux_Memory_Password_Dumper
{
    meta:
        id = "KVO-HACKTOOL-CRED-0001"
        name = "Linux memory password dumper"
        type = 2
        score = 9
        version = "1.0"
        description = "Tool that searches process memory of gnome-keyring, display managers, sshd or vsftpd for passwords and checks them against the shadow password file"

    strings:
        $name = "mimipenguin" nocase ascii wide
        $sh_tail = "shadow" ascii wide
        $shadow = "/etc/" ascii wide
        $p1 = "gnome-keyring-daemon" ascii wide
        $p2 = "gdm-password" ascii wide
        $p3 = "lightdm" ascii wide
        $p4 = "vsftpd" ascii wide
        $p5 = "sshd:" ascii wide
        $mem1 = /\/proc\/[^\/\s]{1,16}\/mem/ ascii wide
        $mem2 = /\/proc\/[^\/\s]{1,16}\/maps/ ascii wide

    condition:
        for any i in (1..#shadow) : ( $sh_tail at @shadow[i] + !shadow[i] and (
            ( $name in (@shadow[i] - 16384 .. @shadow[i] + 16384) and
              for any of ($p*) : ($ in (@shadow[i] - 16384 .. @shadow[i] + 16384)) ) or
            ( for 3 of ($p*) : ($ in (@shadow[i] - 4096 .. @shadow[i] + 4096)) and
              for any of ($mem*) : ($ in (@shadow[i] - 4096 .. @shadow[i] + 4096)) ) )
        )
}

/* Credential harvester written in Python (bundled or run from source): its
 * module tree names the software it robs. */
rule KVO_Tool_Python_Credential_Harvester
{
    meta:
        id = "KVO-HACKTOOL-CRED-0002"
        name = "Python credential harvester (LaZagne-like)"
        type = 2
        score = 9
        version = "1.0"
        description = "Module names of a multi-software credential recovery tool (its config and softwares packages)"

    strings:
        $c1 = ".config" ascii wide
        $c2 = "/config" ascii wide
        $s1 = ".softwares" ascii wide
        $s2 = "/softwares" ascii wide
        $pkg = "lazagne" ascii wide

    condition:
        for any i in (1..#pkg) : (
            ($s1 at @pkg[i] + !pkg[i] or $s2 at @pkg[i] + !pkg[i]) and
            for any j in (1..#pkg) : ( @pkg[j] > @pkg[i] - 65536 and @pkg[j] < @pkg[i] + 65536 and
                ($c1 at @pkg[j] + !pkg[j] or $c2 at @pkg[j] + !pkg[j]) ) )
}

/* Password crackers: banners and option names of the two common ones. */
rule KVO_Tool_Password_Cracker
{
    meta:
        id = "KVO-HACKTOOL-CRED-0003"
        name = "Password cracker"
        type = 2
        score = 7
        version = "1.0"
        description = "John or hashcat running: banner beside option names"

    strings:
        $jt = "Ripper" ascii wide
        $john = "John the " ascii wide
        $jo1 = "--wordlist" ascii wide
        $jo2 = "--format=" ascii wide
        $ht = "cat (v" ascii wide
        $hc = "hash" ascii wide
        $ho1 = "--hash-type" ascii wide
        $ho2 = "--attack-mode" ascii wide

    condition:
        for any i in (1..#john) : ( $jt at @john[i] + !john[i] and
            for all of ($jo*) : ($ in (@john[i] - 32768 .. @john[i] + 32768)) ) or
        for any i in (1..#hc) : ( $ht at @hc[i] + !hc[i] and
            for all of ($ho*) : ($ in (@hc[i] - 32768 .. @hc[i] + 32768)) )
}

/* Post-exploitation implant (meterpreter and its native Linux port): the
 * names of its core and stdapi commands and of its TLV types. */
rule KVO_Tool_Meterpreter_Implant
{
    meta:
        id = "KVO-HACKTOOL-C2-0001"
        name = "Meterpreter / mettle implant"
        type = 2
        score = 10
        version = "1.0"
        description = "Core and stdapi command names or TLV type names of a meterpreter-family implant"

    strings:
        $at = "process_execute" ascii wide
        $anchor = "stdapi_sys_" ascii wide
        $tt = "CHANNEL_ID" ascii wide
        $tlv = "TLV_TYPE_" ascii wide
        $c1 = "core_channel_open" ascii wide
        $c2 = "core_loadlib" ascii wide
        $c3 = "core_machine_id" ascii wide
        $c4 = "stdapi_fs_stat" ascii wide
        $c5 = "stdapi_net_config_get_interfaces" ascii wide
        $c6 = "TLV_TYPE_PROCESS_HANDLE" ascii wide
        $c7 = "mettle" ascii

    condition:
        for any i in (1..#anchor) : ( $at at @anchor[i] + !anchor[i] and
            for 2 of ($c*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) ) or
        for any i in (1..#tlv) : ( $tt at @tlv[i] + !tlv[i] and
            for 2 of ($c*) : ($ in (@tlv[i] - 16384 .. @tlv[i] + 16384)) )
}

/* Beacon configuration of a commercial red-team framework (also used by
 * its Linux ports): the first three settings (type, port, sleep) as
 * big-endian TLVs, in clear and with the XOR keys of versions 3 and 4.
 * The type's value is one of the framework's six listener kinds (HTTP 0,
 * hybrid HTTP and DNS 1, SMB 2, TCP 4, HTTPS 8, bind TCP 16), so the first
 * 14 bytes are fixed but for that choice: they gate the rule, where the
 * 6-byte TLV heads alone are in many windows of a JVM (class files are
 * big-endian too). */
rule KVO_Tool_Beacon_Config
{
    meta:
        id = "KVO-HACKTOOL-C2-0002"
        name = "Beacon configuration block"
        type = 2
        score = 10
        version = "1.1"
        description = "Settings block of a beacon implant (setting 1 short of a known listener kind, 2 short, 3 int) in clear or XOR-encoded with 0x69 or 0x2e"

    strings:
        $plain = { 00 01 00 01 00 02 00 (00 | 01 | 02 | 04 | 08 | 10) 00 02 00 01 00 02 ?? ?? 00 03 00 02 00 04 }
        $x69 = { 69 68 69 68 69 6B 69 (69 | 68 | 6B | 6D | 61 | 79) 69 6B 69 68 69 6B ?? ?? 69 6A 69 6B 69 6D }
        $x2e = { 2E 2F 2E 2F 2E 2C 2E (2E | 2F | 2C | 2A | 26 | 3E) 2E 2C 2E 2F 2E 2C ?? ?? 2E 2D 2E 2C 2E 2A }

    condition:
        any of them
}

/* Fast reverse proxy (client or server): Go package paths and its login
 * protocol, or its configuration text. */
rule KVO_Tool_FRP_Tunnel
{
    meta:
        id = "KVO-HACKTOOL-TUNNEL-0001"
        name = "frp reverse-proxy tunnel"
        type = 2
        score = 8
        version = "1.0"
        description = "Go package paths of the frp tunnel (client, server, message protocol) or an frpc configuration"

    strings:
        $t1 = "/frp/client" ascii
        $t2 = "/frp/server" ascii
        $t3 = "/frp/pkg/msg" ascii
        $t4 = "/frp/models/msg" ascii
        $org = "github.com/fatedier" ascii
        $cfg_tail = "_addr" ascii wide
        $cfg = "server" ascii wide
        $cf1 = "server_port" ascii wide
        $cf2 = "local_port" ascii wide
        $cf3 = "remote_port" ascii wide

    condition:
        for any i in (1..#org) : ( ($t1 at @org[i] + 19 or $t2 at @org[i] + 19) and
            for any j in (1..#org) : ( @org[j] > @org[i] - 65536 and @org[j] < @org[i] + 65536 and
                ($t3 at @org[j] + 19 or $t4 at @org[j] + 19) ) ) or
        for any i in (1..#cfg) : ( $cfg_tail at @cfg[i] + !cfg[i] and
            for all of ($cf*) : ($ in (@cfg[i] - 2048 .. @cfg[i] + 2048)) )
}

/* Intranet penetration proxy: server (nps) and client (npc). */
rule KVO_Tool_NPS_Tunnel
{
    meta:
        id = "KVO-HACKTOOL-TUNNEL-0002"
        name = "nps/npc intranet proxy"
        type = 2
        score = 8
        version = "1.0"
        description = "Go package paths of the nps server or npc client"

    strings:
        $t1 = "/nps/client" ascii
        $t2 = "/nps/bridge" ascii
        $t3 = "/nps/lib" ascii
        $o1 = "ehang.io" ascii
        $o2 = "github.com/cnlh" ascii

    condition:
        for any i in (1..#o1) : ( ($t1 at @o1[i] + 8 or $t2 at @o1[i] + 8) and
            for any j in (1..#o1) : ( @o1[j] > @o1[i] - 65536 and @o1[j] < @o1[i] + 65536 and $t3 at @o1[j] + 8 ) ) or
        for any i in (1..#o2) : ( ($t1 at @o2[i] + 15 or $t2 at @o2[i] + 15) and
            for any j in (1..#o2) : ( @o2[j] > @o2[i] - 65536 and @o2[j] < @o2[i] + 65536 and $t3 at @o2[j] + 15 ) )
}

/* TCP/UDP tunnel over HTTP and SSH. */
rule KVO_Tool_Chisel_Tunnel
{
    meta:
        id = "KVO-HACKTOOL-TUNNEL-0003"
        name = "chisel tunnel"
        type = 2
        score = 8
        version = "1.0"
        description = "Go package paths of the chisel tunnel client or server"

    strings:
        $t1 = "/chisel/client" ascii
        $t2 = "/chisel/server" ascii
        $t3 = "/chisel/share" ascii
        $org = "github.com/jpillora" ascii

    condition:
        for any i in (1..#org) : ( ($t1 at @org[i] + 19 or $t2 at @org[i] + 19) and
            for any j in (1..#org) : ( @org[j] > @org[i] - 65536 and @org[j] < @org[i] + 65536 and $t3 at @org[j] + 19 ) )
}

/* Intranet scanner with built-in brute force and exploits. */
rule KVO_Tool_Fscan
{
    meta:
        id = "KVO-HACKTOOL-SCAN-0001"
        name = "fscan intranet scanner"
        type = 2
        score = 8
        version = "1.0"
        description = "Go package paths of the fscan scanner (Plugins, WebScan, common)"

    strings:
        $t1 = "/fscan/Plugins" ascii
        $t2 = "/fscan/WebScan" ascii
        $t3 = "/fscan/common" ascii
        $org = "github.com/shadow1ng" ascii

    condition:
        for any i in (1..#org) : ( $t1 at @org[i] + 20 and
            for any j in (1..#org) : ( @org[j] > @org[i] - 65536 and @org[j] < @org[i] + 65536 and
                ($t2 at @org[j] + 20 or $t3 at @org[j] + 20) ) )
}

/* Local privilege-escalation enumeration script run by a shell. */
rule KVO_Tool_Privesc_Enumeration_Script
{
    meta:
        id = "KVO-HACKTOOL-SCAN-0002"
        name = "Privilege-escalation enumeration script"
        type = 2
        score = 7
        version = "1.0"
        description = "Text of a PEASS-family or LinEnum-like local enumeration script held by its shell"

    strings:
        $at = "S-ng" ascii wide
        $a1 = "PEAS" ascii wide
        $a2 = "linpeas" ascii wide
        $bt = "user.com" ascii wide
        $b1 = "reboot" ascii wide
        $b2 = "LinEnum" ascii wide

    condition:
        for any i in (1..#a1) : ( $at at @a1[i] + !a1[i] and $a2 in (@a1[i] - 65536 .. @a1[i] + 65536) ) or
        for any i in (1..#b1) : ( $bt at @b1[i] + !b1[i] and $b2 in (@b1[i] - 65536 .. @b1[i] + 65536) )
}

/* Monero miner: its name beside pool protocol and algorithm names. */
rule KVO_Tool_XMRig_Miner
{
    meta:
        id = "KVO-HACKTOOL-MINER-0001"
        name = "XMRig coin miner"
        type = 2
        score = 8
        version = "1.0"
        description = "XMRig name beside its donation-level option and RandomX/CryptoNight algorithm names"

    strings:
        $lt = "level" ascii wide
        $donate = "donate-" ascii wide
        $n1 = "XMRig" ascii wide
        $n2 = "xmrig" ascii wide
        $a1 = "randomx" nocase ascii wide
        $a2 = "cryptonight" nocase ascii wide

    condition:
        for any i in (1..#donate) : ( $lt at @donate[i] + !donate[i] and
            for any of ($n*) : ($ in (@donate[i] - 65536 .. @donate[i] + 65536)) and
            for any of ($a*) : ($ in (@donate[i] - 65536 .. @donate[i] + 65536)) )
}

/* Any stratum mining client: subscribe and authorize calls of the pool
 * protocol next to a pool URL. */
rule KVO_Tool_Stratum_Miner
{
    meta:
        id = "KVO-HACKTOOL-MINER-0002"
        name = "Stratum pool mining client"
        type = 2
        score = 7
        version = "1.0"
        description = "Subscribe and authorize calls of the mining pool protocol beside a stratum URL"

    strings:
        $st = "subscribe" ascii wide
        $mining = "mining." ascii wide
        $m2 = "mining.authorize" ascii wide
        $u1 = "stratum+tcp://" ascii wide
        $u2 = "stratum+ssl://" ascii wide
        $u3 = "stratum2+tcp://" ascii wide

    condition:
        for any i in (1..#mining) : ( $st at @mining[i] + !mining[i] and
            $m2 in (@mining[i] - 16384 .. @mining[i] + 16384) and
            for any of ($u*) : ($ in (@mining[i] - 65536 .. @mining[i] + 65536)) )
}
