/*
 * .NET web shells on Linux (ASP.NET Core, Kestrel): middleware or endpoints
 * that decrypt the request body and load it as an assembly. A running CLR
 * keeps source texts as UTF-16 strings and the names of a loaded assembly in
 * its metadata string heap (UTF-8, NUL-separated), so both forms are looked
 * for, each time as several names close together.
 */

/* Source of a middleware or handler that loads a decrypted assembly from the
 * request. */
rule KVO_DotNet_Assembly_Load_Request_Source
{
    meta:
        id = "KVO-WEBSHELL-NET-0001"
        name = ".NET web shell loading an assembly from the request (source)"
        type = 1
        score = 9
        version = "1.0"
        description = "Assembly.Load of bytes decrypted with CreateDecryptor and the final-block transform from the HTTP request, in C# source"

    strings:
        $load = /Assembly\.Load\s*\(/ ascii wide
        $dec1 = "CreateDecryptor(" ascii wide
        $dec2 = "TransformFinalBlock(" ascii wide
        $req1 = "Request.Body" ascii wide
        $req2 = "Request.Form" ascii wide
        $req3 = "Request.BinaryRead" ascii wide
        $req4 = "Request.Headers" ascii wide

    condition:
        for any i in (1..#load) : (
            for any of ($dec*) : ($ in (@load[i] - 4096 .. @load[i] + 4096)) and
            for any of ($req*) : ($ in (@load[i] - 4096 .. @load[i] + 4096))
        )
}

/* Compiled form: the metadata of a small assembly that references HTTP
 * context, a symmetric decryptor and Assembly.Load/CreateInstance. Framework
 * assemblies hold some of these names, but not all of them in one heap. */
rule KVO_DotNet_Assembly_Load_Request_Metadata
{
    meta:
        id = "KVO-WEBSHELL-NET-0002"
        name = ".NET web shell loading an assembly from the request (metadata)"
        type = 1
        score = 8
        version = "1.0"
        description = "One metadata string heap naming HttpContext, a decryptor, its final-block transform, Assembly.Load and CreateInstance"

    strings:
        $tail = "Block\x00"
        $anchor = "\x00TransformFinal"
        $m1 = "\x00CreateDecryptor\x00"
        $m2 = "\x00HttpContext\x00"
        $m3 = "\x00get_Request\x00"
        $m4 = "\x00CreateInstance\x00"
        $m5 = "\x00Load\x00"
        $m6 = "\x00Assembly\x00"

    condition:
        for any i in (1..#anchor) : ( $tail at @anchor[i] + !anchor[i] and
            for all of ($m*) : ($ in (@anchor[i] - 2048 .. @anchor[i] + 2048)) )
}

/* Encrypted .NET shells that keep the widespread default keys. */
rule KVO_DotNet_AES_Shell_Default_Key
{
    meta:
        id = "KVO-WEBSHELL-NET-0003"
        name = ".NET encrypted web shell (default key)"
        type = 1
        score = 10
        version = "1.0"
        description = "Default key of a widespread encrypted web shell beside Rijndael/AES decryptor or Assembly.Load names"

    strings:
        $t1 = "eb5d925b" ascii wide
        $t2 = "9c15224a" ascii wide
        $k1 = "e45e329f" ascii wide
        $k2 = "3c6e0b8a" ascii wide
        $c1 = "CreateDecryptor" ascii wide
        $c2 = "RijndaelManaged" ascii wide
        $c3 = "Assembly.Load" ascii wide
        $c4 = "TransformFinalBlock(" ascii wide

    condition:
        for any i in (1..#k1) : ( $t1 at @k1[i] + !k1[i] and
            for any of ($c*) : ($ in (@k1[i] - 8192 .. @k1[i] + 8192)) ) or
        for any i in (1..#k2) : ( $t2 at @k2[i] + !k2[i] and
            for any of ($c*) : ($ in (@k2[i] - 8192 .. @k2[i] + 8192)) )
}
