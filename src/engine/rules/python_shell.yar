/*
 * Python back doors in the memory of an interpreter: the source of a
 * one-liner or dropped script (kept as text by the interpreter and as
 * constants of its code objects). Ordinary programs neither execute decoded
 * blobs directly nor wire a socket onto their standard descriptors.
 */

/* exec/eval/compile applied directly to a decoded (and maybe decompressed or
 * unmarshalled) blob. Each form is asked for with the module (or the
 * __import__ call's closing parenthesis) and its function joined by the dot,
 * as generators and hand-written one-liners spell them. Those joined names
 * are what gates the rule; the words apart (exec, base64, loads) are in
 * every interpreter's memory. */
rule KVO_Python_Exec_Encoded_Payload
{
    meta:
        id = "KVO-WEBSHELL-PY-0001"
        name = "Python execution of an encoded payload"
        type = 1
        score = 8
        version = "1.1"
        description = "exec, eval or compile applied directly to base64/base32/hex decoding, optionally through zlib, bz2, lzma or marshal"

    strings:
        $x1 = /\b(exec|eval|compile)\s*\(\s*base64\.(b64decode|b32decode|b16decode|b85decode|decodebytes|urlsafe_b64decode)\s*\(/ ascii wide
        $x2 = /\b(exec|eval|compile)\s*\(\s*__import__\(\s*['"]base64['"]\s*\)\.(b64decode|b32decode|b16decode|b85decode|decodebytes|urlsafe_b64decode)\s*\(/ ascii wide
        $x3 = /\b(exec|eval|compile)\s*\(\s*(zlib|bz2|lzma|marshal)\.(decompress|loads)\s*\(\s*(__import__\(\s*['"]base64['"]\s*\)|base64)\s*\.\s*\w+\s*\(/ ascii wide
        $x4 = /\b(exec|eval|compile)\s*\(\s*__import__\(\s*['"](zlib|bz2|lzma|marshal)['"]\s*\)\.(decompress|loads)\s*\(\s*(__import__\(\s*['"]base64['"]\s*\)|base64)\s*\.\s*\w+\s*\(/ ascii wide
        $x5 = /\bexec\s*\(\s*(bytes\.fromhex|codecs\.decode)\s*\(\s*['"][0-9A-Za-z+\/=]{64}/ ascii wide

    condition:
        any of them
}

/* Reverse shell: a connected socket duplicated onto descriptors 0, 1 and 2
 * (or handed to a pty or a shell subprocess). */
rule KVO_Python_Reverse_Shell
{
    meta:
        id = "KVO-WEBSHELL-PY-0002"
        name = "Python reverse shell"
        type = 1
        score = 9
        version = "1.0"
        description = "socket connect, the socket's descriptor duplicated onto two of stdin, stdout, stderr, and a shell started through pty.spawn or subprocess"

    strings:
        $dup = /os\.dup2\(\s*\w+\.fileno\(\)\s*,\s*[012]\s*\)\s*[;\n]\s*os\.dup2\(\s*\w+\.fileno\(\)\s*,\s*[012]\s*\)/ ascii wide
        $con = /\.connect\(\s*\(\s*['"]?[\w.:-]+['"]?\s*,\s*\d{1,5}\s*\)\s*\)/ ascii wide
        $sh1 = /pty\.spawn\(\s*['"\[]*\/bin\/(ba|da|z)?sh/ ascii wide
        $sh2 = /subprocess\.(call|Popen|run)\(\s*\[\s*['"]\/bin\/(ba|da|z)?sh['"]\s*,\s*['"]-i['"]/ ascii wide

    condition:
        for any i in (1..#con) : (
            $dup in (@con[i] - 1024 .. @con[i] + 1024) and
            for any of ($sh*) : ($ in (@con[i] - 1024 .. @con[i] + 1024))
        )
}

/* Bind or reverse shell through a pty without dup2: a pty spawned with the
 * socket's descriptor, common in one-liners that upgrade a shell. */
rule KVO_Python_Pty_Socket_Shell
{
    meta:
        id = "KVO-WEBSHELL-PY-0003"
        name = "Python pty shell over a socket"
        type = 1
        score = 8
        version = "1.0"
        description = "socket.socket, connect or accept and pty.spawn of a shell in one short piece of source"

    strings:
        $pty = /pty\.spawn\(\s*['"\[]*\/bin\/(ba|da|z)?sh/ ascii wide
        $sock = "socket.socket(" ascii wide
        $c1 = ".connect((" ascii wide
        $c2 = ".accept()" ascii wide

    condition:
        for any i in (1..#pty) : (
            $sock in (@pty[i] - 1024 .. @pty[i] + 1024) and
            for any of ($c*) : ($ in (@pty[i] - 1024 .. @pty[i] + 1024))
        )
}
