/*
 * In-memory web shells of Java servers (Tomcat, Spring, and servers built on
 * them): Spring controllers and interceptors registered at run time through
 * reflection, and encrypted class loaders that define classes sent by the
 * attacker.
 *
 * Every class the server itself loads is in its memory as well, so a single
 * class or method name proves nothing. The loader rules take a rare anchor
 * (a default key, a cipher routine) and ask for the other parts within a
 * short distance of it: one class file, one JSP or Java source. The rules
 * for injected components look at what a live JVM keeps for a class once
 * its bytes are gone (see the block comment before the controller rule).
 * Strings are ascii and wide because a JVM keeps texts as Latin-1 or UTF-16
 * and class files as (modified) UTF-8.
 *
 * Tomcat filters, servlets, listeners and valves, and agents that
 * retransform the request path, are not looked for here: a clean Tomcat
 * holds the names such an injection passes (filterConfigs, createWrapper,
 * addApplicationEventListener, addValve, the filter chain's internal name)
 * as live strings of its own, from start-up on. The engine's JVM class
 * inventory finds those components from the JVM's class metadata instead.
 */

/* Encrypted loader with the well-known default key of one shell family
 * (the first half of an MD5 digest); the key beside crypto or class-definition
 * names places it in a loader rather than in stray text. */
rule KVO_Java_AES_Loader_Default_Key_A
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0001"
        name = "Java AES class-loader web shell (default key A)"
        type = 1
        score = 10
        version = "1.0"
        description = "Hard-coded default AES key of a widespread encrypted Java web shell beside crypto or defineClass names"

    strings:
        $kt = "eb5d925b" ascii wide
        $key = "e45e329f" ascii wide
        $c1 = "SecretKeySpec" ascii wide
        $c2 = "defineClass" ascii wide
        $c3 = "javax/crypto/Cipher" ascii wide
        $c4 = "javax.crypto.Cipher" ascii wide

    condition:
        for any i in (1..#key) : ( $kt at @key[i] + !key[i] and
            for any of ($c*) : ($ in (@key[i] - 16384 .. @key[i] + 16384)) )
}

rule KVO_Java_AES_Loader_Default_Key_B
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0002"
        name = "Java AES class-loader web shell (default key B)"
        type = 1
        score = 10
        version = "1.0"
        description = "Hard-coded default AES key of a second widespread encrypted Java web shell beside crypto, payload or defineClass names"

    strings:
        $kt = "9c15224a" ascii wide
        $key = "3c6e0b8a" ascii wide
        $c1 = "SecretKeySpec" ascii wide
        $c2 = "defineClass" ascii wide
        $c3 = "javax/crypto/Cipher" ascii wide
        $c4 = "javax.crypto.Cipher" ascii wide
        $c5 = "payload" ascii wide

    condition:
        for any i in (1..#key) : ( $kt at @key[i] + !key[i] and
            for any of ($c*) : ($ in (@key[i] - 16384 .. @key[i] + 16384)) )
}

/* Source form of an encrypted loader (JSP or generated servlet source): a
 * ClassLoader subclass that exposes defineClass, an AES cipher and a key, all
 * within a few kilobytes. */
rule KVO_Java_AES_ClassLoader_Source
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0003"
        name = "Java encrypted class-loader web shell (source)"
        type = 1
        score = 9
        version = "1.0"
        description = "JSP or Java source that subclasses ClassLoader, calls super.defineClass and decrypts the class bytes with AES"

    strings:
        $def = "super.defineClass(" ascii wide
        $s1 = "extends ClassLoader" ascii wide
        $s2 = /Cipher\.getInstance\(\s*"AES/ ascii wide
        $s3 = "SecretKeySpec(" ascii wide

    condition:
        for any i in (1..#def) : ( for all of ($s*) : ($ in (@def[i] - 4096 .. @def[i] + 4096)) )
}

/* A second loader family's tell-tale: one cipher routine that encrypts or
 * decrypts on a boolean, next to a class definition. */
rule KVO_Java_Toggle_Cipher_Loader_Source
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0004"
        name = "Java toggle-cipher class-loader web shell (source)"
        type = 1
        score = 9
        version = "1.0"
        description = "Source of a web shell whose cipher.init(m?1:2, SecretKeySpec) routine sits beside defineClass"

    strings:
        $tog = /\.init\(\s*\w+\s*\?\s*1\s*:\s*2\s*,\s*new\s+(javax\.crypto\.spec\.)?SecretKeySpec\(/ ascii wide
        $def = "defineClass" ascii wide

    condition:
        for any i in (1..#tog) : ( $def in (@tog[i] - 4096 .. @tog[i] + 4096) )
}

/*
 * Components injected into a live server from class bytes. Once the bytes
 * are collected, what stays for the life of the class is what the JVM keeps
 * for it: every string constant that its code used is an interned
 * java.lang.String, whose value is a byte array in the Java heap laid out as
 * [mark word][class word][32-bit length][bytes] (Latin-1, or UTF-16 with
 * -XX:-CompactStrings). Names that the JDK or the server also use as method
 * names are symbols stored once wherever they were first made, so rules do
 * not ask for them beside the shell's own strings. They ask for the names an
 * injection has to pass as text (private fields reached by reflection, the
 * registration calls of portable kits) and that the server never interns
 * itself, each as a live string object: the
 * length word right before the text and an unlocked mark word (low bits
 * 001) before that. Constants of one class are interned by one run of its
 * code into one allocation buffer and stay a few kilobytes apart.
 *
 * Neither the rule text (a quote before each name) nor the compiled rules (a
 * NUL-terminated identifier before each) ever has the length word before a
 * name, so loading the rules does not match them.
 */

/* HTTP tunnel page (SOCKS over HTTP) of the reGeorg kind: command, status and
 * target travel in custom headers. */
rule KVO_Java_HTTP_Tunnel_Page
{
    meta:
        id = "KVO-WEBSHELL-TUNNEL-0001"
        name = "HTTP-tunnel web shell"
        type = 1
        score = 8
        version = "1.0"
        description = "Web page that relays TCP through HTTP with command, status and target headers and connect/forward/disconnect commands"

    strings:
        $tail = "ATUS" ascii wide
        $anchor = "X-ST" ascii wide
        $h1 = "X-CMD" ascii wide
        $h2 = "X-TARGET" ascii wide
        $c1 = "FORWARD" ascii wide
        $c2 = "DISCONNECT" ascii wide

    condition:
        for any i in (1..#anchor) : ( $tail at @anchor[i] + !anchor[i] and
            for all of ($h*, $c*) : ($ in (@anchor[i] - 8192 .. @anchor[i] + 8192)) )
}
