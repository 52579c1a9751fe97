/* The engine's reading of rule source for its prefilter, on any text: it
 * either refuses the text or gives each rule a need whose literal indexes
 * are the rule's own literals, every literal at least MD_GATE_MIN_LITERAL
 * bytes long, an offset a literal counts at only a power of two and only
 * for a literal that begins its string, and an ungated rule a reason. */
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "md_gate.h"

void fuzz_setup(void) {}

namespace {

void check_need(const md_gate_node &n, size_t literals)
{
    if (n.op < 0 || n.op > 2)
        abort();
    for (uint32_t i : n.lits)
        if (i >= literals)
            abort();
    if (n.op == 0 && (n.lits.empty() || !n.kids.empty()))
        abort();
    if (n.op != 0 && n.kids.empty())
        abort();
    for (const md_gate_node &k : n.kids)
        check_need(k, literals);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    std::vector<md_gate_rule> rules;
    std::string error;
    if (md_gate_analyse(text, &rules, &error) != 0) {
        if (error.empty() || !rules.empty())
            abort();
        return 0;
    }
    for (const md_gate_rule &r : rules) {
        if (!r.gated) {
            if (r.why.empty())
                abort();
            continue;
        }
        for (const md_gate_literal &l : r.literals) {
            if (l.bytes.size() < MD_GATE_MIN_LITERAL)
                abort();
            if (l.align != 0 && (l.align < 2 || (l.align & (l.align - 1)) != 0 || !l.at_start))
                abort();
        }
        check_need(r.need, r.literals.size());
    }
    return 0;
}
