/*
 * Harmless test rule: lets an operator prove detection end to end by planting
 * the documented test string in a live process (docs/rules.md).
 *
 * The rule holds the string in two pieces, tail first, and asks for the head
 * directly followed by the tail. So neither this file nor the compiled rules
 * hold the whole string, and no process that merely loaded the rules (the
 * agent, kvo-scan, the yara command line) ever matches it.
 */

rule KVO_Test_Signature
{
    meta:
        id = "KVO-TEST-0001"
        name = "KVO memory-scan test signature"
        type = 2
        score = 10
        version = "1.0"
        description = "Harmless test string planted by an operator to prove that memory scanning and reporting work; not a threat"

    strings:
        $tail = "SIGNATURE-7f3a9c" ascii wide
        $head = "KVO-MEMSCAN-TEST-" ascii wide

    condition:
        for any i in (1..#head) : ( $tail at (@head[i] + !head[i]) )
}
