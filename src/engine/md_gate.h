/* Which rules a window without any of their literals cannot make true.
 *
 * The analysis reads the rule source: for each string, the literals every
 * match of it must contain (a text string's own bytes in its ascii and wide
 * forms, the longest run of fixed bytes of a hex string, the fixed runs of a
 * regular expression's top level); for each condition, which string matches
 * it cannot be true without (this string and that one, or one of these). A
 * rule is gated when that gives a condition on literals of at least
 * MD_GATE_MIN_LITERAL bytes each; anything the analysis does not understand
 * leaves the rule ungated. */
#ifndef KVO_ENGINE_MD_GATE_H
#define KVO_ENGINE_MD_GATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Shorter literals are found in nearly every window: they gate nothing. */
static const size_t MD_GATE_MIN_LITERAL = 4;

struct md_gate_literal {
    std::string bytes;
    bool nocase; /* ASCII letters in either case, as yara's nocase */
    /* 0: counts wherever it is. Otherwise a power of two: counts only where
     * its first byte is at an offset libyara reports (block base plus offset
     * in the block) that is a multiple of it. */
    uint32_t align = 0;
    /* It begins every match it is part of (a text string's forms, a hex
     * string's fixed prefix): only then does a condition on the match's
     * offset say where the literal is. */
    bool at_start = false;
};

/* What a window must hold for a rule to be true in it: op 0, any of the
 * literals lits (indexes into the rule's literals); op 1, every kid; op 2,
 * some kid. */
struct md_gate_node {
    int op;
    std::vector<uint32_t> lits;
    std::vector<md_gate_node> kids;
};

struct md_gate_rule {
    std::string name;
    std::vector<std::string> strings; /* the rule's string identifiers, in order */
    bool gated;
    std::string why;                       /* when ungated: the reason */
    std::vector<md_gate_literal> literals; /* when gated: the literals need refers to */
    md_gate_node need;                     /* when gated: true of every window the rule is true in */
    /* What it takes to compile the rule apart from the others: */
    std::string text;                 /* its source, from its modifiers to its closing brace */
    bool global;                      /* a global rule: the others are false where it is */
    std::vector<std::string> refs;    /* rules of this or earlier sources its condition names */
    std::vector<std::string> imports; /* modules its source imported before it */
};

/* need, with present[i] telling whether literal i is in the window. */
bool md_gate_holds(const md_gate_node &need, const uint8_t *present);
/* Adds by to every literal index of the node (rules' literals joined). */
void md_gate_shift(md_gate_node *need, uint32_t by);

/* Analyses one rule source file's text, appending its rules to rules (rules
 * of earlier files may be referred to by name). Returns 0, or -1 when the
 * text cannot be read as rules (error says where): then none of its rules
 * is appended and the caller treats them all as ungated. */
int md_gate_analyse(const std::string &text, std::vector<md_gate_rule> *rules, std::string *error);

#endif
