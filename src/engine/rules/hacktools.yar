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
        description = "Tool that searches process memory of gnome-keyring, display managers, sshd or vsftpd for passwords and checks them against /etc/shadow"

    strings:
        $name = "mimipenguin" nocase ascii wide
        $shadow = "/etc/shadow" ascii wide
        $p1 = "gnome-keyring-daemon" ascii wide
        $p2 = "gdm-password" ascii wide
        $p3 = "lightdm" ascii wide
        $p4 = "vsftpd" ascii wide
        $p5 = "sshd:" ascii wide
        $mem1 = /\/proc\/[^\/\s]{1,16}\/mem/ ascii wide
        $mem2 = /\/proc\/[^\/\s]{1,16}\/maps/ ascii wide

    condition:
        for any i in (1..#shadow) : (
            ( $name in (@shadow[i] - 16384 .. @shadow[i] + 16384) and
              for any of ($p*) : ($ in (@shadow[i] - 16384 .. @shadow[i] + 16384)) ) or
            ( for 3 of ($p*) : ($ in (@shadow[i] - 4096 .. @shadow[i] + 4096)) and
              for any of ($mem*) : ($ in (@shadow[i] - 4096 .. @shadow[i] + 4096)) )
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
        description = "Module names of a multi-software credential recovery tool (lazagne.config, lazagne.softwares)"

    strings:
        $m1 = "lazagne.config" ascii wide
        $m2 = "lazagne.softwares" ascii wide
        $m3 = "lazagne/softwares" ascii wide
        $m4 = "lazagne/config" ascii wide

    condition:
        2 of them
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
        description = "John the Ripper or hashcat running: banner beside option names"

    strings:
        $john = "John the Ripper" ascii wide
        $jo1 = "--wordlist" ascii wide
        $jo2 = "--format=" ascii wide
        $hc = "hashcat (v" ascii wide
        $ho1 = "--hash-type" ascii wide
        $ho2 = "--attack-mode" ascii wide

    condition:
        ( $john and all of ($jo*) ) or ( $hc and all of ($ho*) )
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
        $c1 = "core_channel_open" ascii wide
        $c2 = "core_loadlib" ascii wide
        $c3 = "core_machine_id" ascii wide
        $c4 = "stdapi_sys_process_execute" ascii wide
        $c5 = "stdapi_fs_stat" ascii wide
        $c6 = "stdapi_net_config_get_interfaces" ascii wide
        $c7 = "COMMAND_ID_STDAPI_SYS_PROCESS_EXECUTE" ascii wide
        $c8 = "TLV_TYPE_CHANNEL_ID" ascii wide
        $c9 = "TLV_TYPE_PROCESS_HANDLE" ascii wide
        $m1 = "mettle" ascii
        $m2 = "METTLE_" ascii

    condition:
        4 of ($c*) or ( any of ($m*) and 2 of ($c*) )
}

/* Beacon configuration of a commercial red-team framework (also used by
 * its Linux ports): the first three settings (type, port, sleep) as
 * big-endian TLVs, in clear and with the XOR keys of versions 3 and 4. */
rule KVO_Tool_Beacon_Config
{
    meta:
        id = "KVO-HACKTOOL-C2-0002"
        name = "Beacon configuration block"
        type = 2
        score = 10
        version = "1.0"
        description = "Settings block of a beacon implant (setting 1 short, 2 short, 3 int) in clear or XOR-encoded with 0x69 or 0x2e"

    strings:
        $plain = { 00 01 00 01 00 02 ?? ?? 00 02 00 01 00 02 ?? ?? 00 03 00 02 00 04 }
        $x69 = { 69 68 69 68 69 6B ?? ?? 69 6B 69 68 69 6B ?? ?? 69 6A 69 6B 69 6D }
        $x2e = { 2E 2F 2E 2F 2E 2C ?? ?? 2E 2C 2E 2F 2E 2C ?? ?? 2E 2D 2E 2C 2E 2A }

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
        $p1 = "github.com/fatedier/frp/client" ascii
        $p2 = "github.com/fatedier/frp/server" ascii
        $p3 = "github.com/fatedier/frp/pkg/msg" ascii
        $p4 = "github.com/fatedier/frp/models/msg" ascii
        $cfg = "server_addr" ascii wide
        $cf1 = "server_port" ascii wide
        $cf2 = "local_port" ascii wide
        $cf3 = "remote_port" ascii wide

    condition:
        2 of ($p*) or
        for any i in (1..#cfg) : ( for all of ($cf*) : ($ in (@cfg[i] - 2048 .. @cfg[i] + 2048)) )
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
        $p1 = "ehang.io/nps/client" ascii
        $p2 = "ehang.io/nps/lib" ascii
        $p3 = "github.com/cnlh/nps/client" ascii
        $p4 = "github.com/cnlh/nps/lib" ascii
        $p5 = "ehang.io/nps/bridge" ascii
        $p6 = "github.com/cnlh/nps/bridge" ascii

    condition:
        2 of them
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
        $p1 = "github.com/jpillora/chisel/client" ascii
        $p2 = "github.com/jpillora/chisel/server" ascii
        $p3 = "github.com/jpillora/chisel/share" ascii
        $v = "chisel-v3" ascii

    condition:
        2 of them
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
        $p1 = "github.com/shadow1ng/fscan/Plugins" ascii
        $p2 = "github.com/shadow1ng/fscan/WebScan" ascii
        $p3 = "github.com/shadow1ng/fscan/common" ascii

    condition:
        2 of them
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
        $a1 = "PEASS-ng" ascii wide
        $a2 = "linpeas" ascii wide
        $b1 = "LinEnum" ascii wide
        $b2 = "rebootuser.com" ascii wide

    condition:
        all of ($a*) or all of ($b*)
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
        description = "XMRig name beside stratum URLs, donate-level or RandomX/CryptoNight algorithm names"

    strings:
        $n1 = "XMRig" ascii wide
        $n2 = "xmrig" ascii wide
        $s1 = "stratum+tcp://" ascii wide
        $s2 = "stratum+ssl://" ascii wide
        $s3 = "donate-level" ascii wide
        $a1 = "randomx" nocase ascii wide
        $a2 = "cryptonight" nocase ascii wide

    condition:
        any of ($n*) and any of ($s*) and any of ($a*)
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
        description = "mining.subscribe and mining.authorize pool calls beside a stratum URL"

    strings:
        $m1 = "mining.subscribe" ascii wide
        $m2 = "mining.authorize" ascii wide
        $u1 = "stratum+tcp://" ascii wide
        $u2 = "stratum+ssl://" ascii wide
        $u3 = "stratum2+tcp://" ascii wide

    condition:
        all of ($m*) and any of ($u*)
}
