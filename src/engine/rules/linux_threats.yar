/*
 * Threats to Linux hosts that live only in memory: x86-64 shellcode stubs,
 * ELF images loaded without a file (memfd, anonymous mappings, deleted
 * files), and reverse shells as the text an interpreter keeps of them.
 *
 * Byte patterns are asked for as several pieces at fixed short distances,
 * which the compiled rules (each piece stored apart, or as pattern code)
 * never hold; text patterns are regular expressions, whose source does not
 * match what they describe.
 */

/* execve("/bin/sh") stub: the path loaded as an immediate (movabs of
 * "/bin//sh" or "/bin/sh\0"), syscall number 59 set within a few
 * instructions of it and the syscall itself. */
rule KVO_Shellcode_X64_Execve_Binsh
{
    meta:
        id = "KVO-SHELLCODE-X64-0001"
        name = "x86-64 execve /bin/sh shellcode"
        type = 2
        score = 9
        version = "1.0"
        description = "movabs of /bin//sh or /bin/sh into a register, syscall 59 (execve) set and, within 24 bytes of that, the syscall instruction, all within 48 bytes of the path"

    strings:
        $imm = { 48 (B8 | BB | BF | B9 | BA | BE) 2F 62 69 6E 2F (2F 73 68 | 73 68 00) }
        $nr = { (6A 3B 58 | B0 3B | B8 3B 00 00 00 | 48 8D 42 3B | 48 C7 C0 3B 00 00 00) [0-24] 0F 05 }

    condition:
        for any i in (1..#imm) : ( $nr in (@imm[i] - 48 .. @imm[i] + 48) )
}

/* Reverse-shell stub: connect(2) (syscall 42), dup2 (33) of the socket onto
 * the standard descriptors and execve of a shell, in one short run. */
rule KVO_Shellcode_X64_Reverse_Shell
{
    meta:
        id = "KVO-SHELLCODE-X64-0002"
        name = "x86-64 reverse-shell shellcode"
        type = 2
        score = 10
        version = "1.0"
        description = "connect, a dup2 loop and execve of /bin/sh as raw x86-64 system calls within 128 bytes"

    strings:
        $connect = { (6A 2A 58 | B0 2A | B8 2A 00 00 00) [0-8] 0F 05 }
        $dup2 = { (6A 21 58 | B0 21 | B8 21 00 00 00) [0-8] 0F 05 }
        $sh = { 48 (B8 | BB | BF | B9 | BA | BE) 2F 62 69 6E 2F (2F 73 68 | 73 68 00) }

    condition:
        for any i in (1..#connect) : (
            $dup2 in (@connect[i] .. @connect[i] + 64) and
            $sh in (@connect[i] .. @connect[i] + 128)
        )
}

/* A whole ELF image at the start of a page of memory that no file on disk
 * holds: the engine reads anonymous memory, memfd and deleted-file mappings
 * page by page, but of regular file mappings only their modified pages, and
 * an ELF header page of a mapped file is never modified. A fileless loader
 * (memfd_create + fexecve, or an ELF copied into an anonymous mapping and
 * jumped to) leaves the header of an x86-64 executable or shared object with
 * a program header table and an executable PT_LOAD segment at a page start.
 * A process still running a binary that was since deleted (a package
 * upgrade) shows the same; see docs/rules.md. A program that runs a memfd
 * (or deleted-file) copy of its own installed executable, as container
 * runtimes do at every start, is not reported: own_image_exempt has the
 * engine compare the mapping's file with the parent's executable and the
 * file the program came from. */
rule KVO_ELF_Image_In_Anonymous_Memory
{
    meta:
        id = "KVO-FILELESS-ELF-0001"
        name = "ELF image in memory without a file"
        type = 2
        score = 7
        version = "1.1"
        description = "Page-aligned x86-64 ELF header (ET_EXEC or ET_DYN, program headers at 64, an executable PT_LOAD) in anonymous, memfd or deleted-file memory"
        own_image_exempt = true

    strings:
        /* The identification bytes the header checks begin with: "\x7FELF",
         * 64-bit, little-endian. Only a page-aligned one counts. */
        $elf = { 7F 45 4C 46 02 01 }

    condition:
        for any i in (1..#elf) : (
            @elf[i] % 4096 == 0 and @elf[i] \ 4096 <= (filesize - 4096) \ 4096 and
            uint16(@elf[i] + 18) == 0x3E and
            (uint16(@elf[i] + 16) == 2 or uint16(@elf[i] + 16) == 3) and
            uint32(@elf[i] + 32) == 64 and uint32(@elf[i] + 36) == 0 and
            uint16(@elf[i] + 54) == 56 and uint16(@elf[i] + 56) <= 32 and
            for any k in (0 .. uint16(@elf[i] + 56) - 1) : (
                uint32(@elf[i] + 64 + k * 56) == 1 and uint32(@elf[i] + 68 + k * 56) & 1 == 1
            )
        )
}

/* bash reverse shell: an interactive shell with its descriptors on a
 * /dev/tcp connection, as the command text a shell keeps (a parent shell,
 * the history of an interactive one). */
rule KVO_Bash_Reverse_Shell
{
    meta:
        id = "KVO-REVSHELL-BASH-0001"
        name = "bash reverse shell"
        type = 1
        score = 9
        version = "1.0"
        description = "sh -i with its output and input redirected to /dev/tcp/HOST/PORT, or exec of a read-write descriptor on /dev/tcp with a shell"

    strings:
        $r1 = /(ba|z|da)?sh\s+-i\s*(>&|&>|>)\s*\/dev\/(tcp|udp)\/[\w.:-]{1,64}\/\d{1,5}\s*0>&1/ ascii wide
        $r2 = /(ba|z|da)?sh\s+-i\s*<&\s*\d\s*>&\s*\d/ ascii wide
        $r3 = /exec\s+\d{1,3}<>\/dev\/(tcp|udp)\/[\w.:-]{1,64}\/\d{1,5}/ ascii wide
        $sh = /(ba|z|da)?sh\s+(-i\s*)?<&\d{1,3}\s*>&\d{1,3}/ ascii wide

    condition:
        $r1 or for any i in (1..#r3) : (
            $sh in (@r3[i] - 1024 .. @r3[i] + 1024) or $r2 in (@r3[i] - 1024 .. @r3[i] + 1024)
        )
}

/* perl reverse shell: standard input and output opened onto a socket
 * handle, then a shell executed (exec) or started and waited for (system).
 * perl keeps the -e text and the strings of its op tree while it runs. */
rule KVO_Perl_Reverse_Shell
{
    meta:
        id = "KVO-REVSHELL-PERL-0001"
        name = "perl reverse shell"
        type = 1
        score = 9
        version = "1.0"
        description = "open(STDIN/STDOUT, \">&SOCKET\") beside connect and exec or system of a shell within 1 KiB"

    strings:
        $in = /open\s*\(\s*STDIN\s*,\s*["']<?&?>?&\s*\w+["']\s*\)/ ascii wide
        $out = /open\s*\(\s*STDOUT\s*,\s*["']>&\s*\w+["']\s*\)/ ascii wide
        $sock = /\bconnect\s*\(\s*\w+\s*,\s*sockaddr_in\(/ ascii wide
        $exec = /\b(exec|system)\s*\(?\s*["']\/bin\/(ba|da|z)?sh/ ascii wide

    condition:
        for any i in (1..#out) : (
            $in in (@out[i] - 1024 .. @out[i] + 1024) and
            $sock in (@out[i] - 1024 .. @out[i] + 1024) and
            $exec in (@out[i] - 1024 .. @out[i] + 1024)
        )
}

/* PHP reverse shell: fsockopen to a host and port, and a shell whose
 * descriptors are that socket (the socket's descriptor number or
 * proc_open with the socket as its pipes). The call is asked for with its
 * parenthesis and the quote of the host joined to it (one space allowed),
 * which gates the rule: the name alone is in every PHP worker. */
rule KVO_PHP_Reverse_Shell
{
    meta:
        id = "KVO-REVSHELL-PHP-0001"
        name = "PHP reverse shell"
        type = 1
        score = 9
        version = "1.1"
        description = "fsockopen of a host and port and, within 512 bytes, a shell started on the socket's descriptors (exec/system/popen with <&N >&N, or proc_open with the socket as pipes)"

    strings:
        $fs = /fsockopen(\("|\('|\( "|\( ')[\w.:-]{1,64}["']\s*,\s*\d{1,5}/ ascii wide
        $x1 = /\b(exec|shell_exec|system|passthru|popen)\s*\(\s*["']\/bin\/(ba|da|z)?sh\s+-i\s*<&\s*\d/ ascii wide
        $x2 = /\bproc_open\s*\(\s*["']\/bin\/(ba|da|z)?sh(\s+-i)?["']\s*,\s*array\s*\(\s*0\s*=>\s*\$\w+/ ascii wide

    condition:
        for any i in (1..#fs) : ( for any of ($x*) : ($ in (@fs[i] - 512 .. @fs[i] + 512)) )
}
