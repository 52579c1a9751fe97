/*
 * PHP web shells as they sit in the memory of php-fpm, mod_php or the CLI:
 * the script text (read from disk or sent in a request) and the strings of
 * its compiled opcodes. Ordinary applications do not evaluate request
 * variables or chains of decoders, and do not carry the default keys of
 * encrypted shells.
 *
 * A call is asked for with its name, its parenthesis and its argument
 * written together, as shells write them, with an @ or at most one space
 * beside the parenthesis. Those joined texts are what gates the rules: the
 * names apart (eval, system, base64_decode, the request arrays) are in every
 * PHP worker's memory. (Written out here they would make this file match.)
 */

/* One-liner that evaluates a request variable (the classic two-part shell:
 * a tiny server side, all logic in the client). */
rule KVO_PHP_Eval_Request_Variable
{
    meta:
        id = "KVO-WEBSHELL-PHP-0001"
        name = "PHP one-liner evaluating request input"
        type = 1
        score = 10
        version = "1.1"
        description = "eval, assert or create_function applied directly to $_POST, $_GET, $_REQUEST, $_COOKIE or $_SERVER input"

    strings:
        $e1 = /\b(eval|assert)(\(|\(@|\( | \()\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase ascii wide
        $e2 = /\b(eval|assert)(\(|\(@|\( | \()(base64_decode|str_rot13|gzinflate|gzuncompress|hex2bin)\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase ascii wide
        $e3 = /\bcreate_function(\(| \()[^)]{0,32}\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase ascii wide

    condition:
        any of them
}

/* Obfuscated payload: eval or assert of at least two nested decoders, the
 * packing that dropped PHP shells use almost without exception. */
rule KVO_PHP_Eval_Decoder_Chain
{
    meta:
        id = "KVO-WEBSHELL-PHP-0002"
        name = "PHP eval of nested decoders"
        type = 1
        score = 8
        version = "1.1"
        description = "eval or assert of two or more nested base64_decode, gzinflate, gzuncompress, gzdecode, str_rot13 or strrev calls"

    strings:
        $chain = /\b(eval|assert)(\(|\(@|\( | \()(base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev)\s*\(\s*@?\s*(base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev)\s*\(/ nocase ascii wide
        $long = /\b(eval|assert)(\(|\(@|\( | \()base64_decode\s*\(\s*['"][A-Za-z0-9+\/]{200}/ ascii wide

    condition:
        any of them
}

/* Encrypted PHP shell with the widespread default key: AES via
 * openssl_decrypt (or an XOR fallback) on the request body, then eval. */
rule KVO_PHP_AES_Shell_Default_Key_A
{
    meta:
        id = "KVO-WEBSHELL-PHP-0003"
        name = "PHP encrypted web shell (default key A)"
        type = 1
        score = 10
        version = "1.0"
        description = "Default AES key of a widespread encrypted shell beside openssl_decrypt or php://input"

    strings:
        $kt = "eb5d925b" ascii wide
        $key = "e45e329f" ascii wide
        $c1 = "openssl_decrypt" ascii wide
        $c2 = "php://input" ascii wide
        $c3 = "AES128" ascii wide

    condition:
        for any i in (1..#key) : ( $kt at @key[i] + !key[i] and
            for any of ($c*) : ($ in (@key[i] - 8192 .. @key[i] + 8192)) )
}

/* XOR-encoding shell that keeps its payload in the session: key indexed with
 * "$i+1&15" and a session slot named after the payload. */
rule KVO_PHP_XOR_Session_Payload_Shell
{
    meta:
        id = "KVO-WEBSHELL-PHP-0004"
        name = "PHP XOR shell with session-held payload"
        type = 1
        score = 9
        version = "1.1"
        description = "Key indexed with $i+1&15 in an XOR loop, a session-held payload and eval, or the default key of that shell"

    strings:
        $xor = /\$\w+\[\s*\$i(\+1&15|\+1 & 15| \+ 1 & 15)\s*\]/ ascii wide
        $kt = "9c15224a" ascii wide
        $key = "3c6e0b8a" ascii wide
        $s1 = "$_SESSION[" ascii wide
        $s2 = "payloadName" ascii wide
        $s3 = "eval(" ascii wide

    condition:
        for any i in (1..#xor) : ( for 2 of ($s*) : ($ in (@xor[i] - 4096 .. @xor[i] + 4096)) ) or
        for any i in (1..#key) : ( $kt at @key[i] + !key[i] and
            for 2 of ($s*) : ($ in (@key[i] - 4096 .. @key[i] + 4096)) )
}

/* Command runner that takes its command straight from the request. */
rule KVO_PHP_Exec_Request_Variable
{
    meta:
        id = "KVO-WEBSHELL-PHP-0005"
        name = "PHP command execution from request input"
        type = 1
        score = 9
        version = "1.1"
        description = "system, passthru, shell_exec, exec, popen or proc_open applied directly to request input"

    strings:
        $x1 = /\b(system|passthru|shell_exec|exec)(\(|\(@|\( | \()\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase ascii wide
        $x2 = /\b(popen|proc_open|pcntl_exec)(\(|\(@|\( | \()\$_(POST|GET|REQUEST|COOKIE)\s*\[/ nocase ascii wide

    condition:
        any of them
}
