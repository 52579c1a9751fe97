/* Build check of the default rules: every rule must be gated by literals
 * (md_gate.h), or the prefilter would give libyara every window of every
 * process. "kvo_rule_gates OUT SOURCE..." exits 1 naming the ungated rules;
 * when all are gated it writes the sources, joined, to OUT. With OUT "-" it
 * prints instead, for each rule, a rule of the same name that is true where
 * the rule's need holds (for measuring which rules' literals windows hold). */
#include "md_gate.h"

#include <cstdio>
#include <fstream>
#include <sstream>

/* A literal that counts only at some offsets is true only where one of its
 * matches is at such an offset, as the prefilter takes it. */
static std::string literal_text(const md_gate_rule &r, uint32_t i)
{
    std::string l = std::to_string(i);
    if (r.literals[i].align <= 1)
        return "$l" + l;
    return "for any j in (1..#l" + l + ") : (@l" + l + "[j] % " + std::to_string(r.literals[i].align) + " == 0)";
}

static std::string need_text(const md_gate_rule &r, const md_gate_node &n)
{
    std::string out = "(";
    for (size_t i = 0; i < n.lits.size(); i++)
        out += (i ? " or " : "") + literal_text(r, n.lits[i]);
    for (size_t i = 0; i < n.kids.size(); i++)
        out += (i ? (n.op == 1 ? " and " : " or ") : "") + need_text(r, n.kids[i]);
    return out + ")";
}

static void print_need_rule(const md_gate_rule &r)
{
    printf("rule %s {\n strings:\n", r.name.c_str());
    for (size_t i = 0; i < r.literals.size(); i++) {
        const md_gate_literal &l = r.literals[i];
        printf(l.nocase ? "  $l%zu = \"" : "  $l%zu = { ", i);
        for (unsigned char c : l.bytes)
            printf(l.nocase ? "\\x%02x" : "%02x ", c);
        printf(l.nocase ? "\" nocase\n" : "}\n");
    }
    printf(" condition:\n  %s and (true or any of them)\n}\n", need_text(r, r.need).c_str());
}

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
            print_need_rule(r);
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
