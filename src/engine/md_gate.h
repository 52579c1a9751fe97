/* Which rules a window without any of their literals cannot make true.
 *
 * The analysis reads the rule source: for each string, the literals every
 * match of it must contain (a text string's own bytes in its ascii and wide
 * forms, the longest run of fixed bytes of a hex string, the fixed runs of a
 * regular expression's top level); for each condition, whether it can be
 * true only when some string of a known set matched. A rule is gated when
 * both hold, with a set of literals of at least MD_GATE_MIN_LITERAL bytes
 * each; anything the analysis does not understand leaves the rule ungated. */
#ifndef KVO_ENGINE_MD_GATE_H
#define KVO_ENGINE_MD_GATE_H

#include <cstddef>
#include <string>
#include <vector>

/* Shorter literals are found in nearly every window: they gate nothing. */
static const size_t MD_GATE_MIN_LITERAL = 4;

struct md_gate_literal {
    std::string bytes;
    bool nocase; /* ASCII letters in either case, as yara's nocase */
};

struct md_gate_rule {
    std::string name;
    std::vector<std::string> strings; /* the rule's string identifiers, in order */
    bool gated;
    std::string why;                       /* when ungated: the reason */
    std::vector<md_gate_literal> literals; /* when gated: one of them is in every window the rule is true in */
};

/* Analyses one rule source file's text, appending its rules to rules (rules
 * of earlier files may be referred to by name). Returns 0, or -1 when the
 * text cannot be read as rules (error says where): then none of its rules
 * is appended and the caller treats them all as ungated. */
int md_gate_analyse(const std::string &text, std::vector<md_gate_rule> *rules, std::string *error);

#endif
