/* Build check of the default rules: every rule must be gated by literals
 * (md_gate.h), or the prefilter would give libyara every window of every
 * process. "kvo_rule_gates OUT SOURCE..." exits 1 naming the ungated rules;
 * when all are gated it writes the sources, joined, to OUT ("-" for none:
 * then each rule's literals are listed on stdout, "RULE NOCASE HEX"). */
#include "md_gate.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: kvo_rule_gates OUT SOURCE...\n");
        return 2;
    }
    std::vector<md_gate_rule> rules;
    std::string joined;
    for (int i = 2; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            fprintf(stderr, "%s: cannot be read\n", argv[i]);
            return 2;
        }
        std::stringstream text;
        text << f.rdbuf();
        joined += text.str();
        if (!joined.empty() && joined.back() != '\n')
            joined += '\n';
        std::string error;
        if (md_gate_analyse(text.str(), &rules, &error) != 0) {
            fprintf(stderr, "%s: not read as rules: %s\n", argv[i], error.c_str());
            return 2;
        }
    }
    int ungated = 0;
    for (const md_gate_rule &r : rules) {
        if (r.gated)
            continue;
        fprintf(stderr, "rule %s is not gated by a literal: %s\n", r.name.c_str(), r.why.c_str());
        ungated++;
    }
    if (ungated > 0) {
        fprintf(stderr, "%d of %zu rules not gated; give each a literal of at least %zu bytes that its condition "
                "requires (docs/rules.md)\n", ungated, rules.size(), MD_GATE_MIN_LITERAL);
        return 1;
    }
    if (std::string(argv[1]) == "-") {
        for (const md_gate_rule &r : rules)
            for (const md_gate_literal &l : r.literals) {
                printf("%s %d ", r.name.c_str(), l.nocase ? 1 : 0);
                for (unsigned char c : l.bytes)
                    printf("%02x", c);
                printf("\n");
            }
        return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << joined;
    out.close();
    if (!out) {
        fprintf(stderr, "%s: cannot be written\n", argv[1]);
        return 2;
    }
    return 0;
}
