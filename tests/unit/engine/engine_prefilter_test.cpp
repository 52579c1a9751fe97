/* The literal prefilter gives the answers libyara gives alone: the rules'
 * reading (which rules are gated, by what), random rules over random windows
 * with planted matches, and the engine on victims and on every process of
 * this machine, with each window the prefilter kept from libyara matched all
 * the same and checked to match nothing. */
#include "md_test_util.h"
#include "md_gate.h"
#include "md_internal.h"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>

namespace {

/* Built a second time against the engine without Hyperscan, where only the
 * engine's cases run: the reading of rules is the same code. */
#ifndef MD_PREFILTER_ENGINE_ONLY

/* ---- The reading of rules ------------------------------------------------- */

struct gate_case {
    const char *name;
    const char *rule;    /* a rule named r, after a rule named g gated by "gatedlit" */
    bool gated;
    const char *literal; /* one literal the gate must hold, or the reason's text */
    uint32_t align = 0;  /* the offsets that literal counts at */
};

const gate_case GATE_CASES[] = {
    {"text", R"($a = "abcdef" condition: $a)", true, "abcdef"},
    {"text_at", R"($a = "abcdef" condition: $a at 0)", true, "abcdef"},
    {"wide", R"($a = "abcd" wide condition: $a)", true, "(the wide form)"},
    {"too_short", R"($a = "abc" condition: $a)", false, "no literal of 4"},
    {"not", R"($a = "abcdef" condition: not $a)", false, "not"},
    {"filesize_or", R"($a = "abcdef" condition: $a or filesize > 10)", false, "filesize"},
    {"filesize_and", R"($a = "abcdef" condition: filesize > 10 and $a)", true, "abcdef"},
    {"count_zero", R"($a = "abcdef" condition: #a == 0)", false, "may be 0"},
    {"count_pos", R"($a = "abcdef" condition: #a > 2)", true, "abcdef"},
    {"any_of", R"($a = "abcdef" $b = "ghijkl" condition: any of them)", true, "ghijkl"},
    {"any_of_short", R"($a = "abcdef" $b = "gh" condition: any of them)", false, "$b"},
    {"and_rarer", R"($a = "abcd" $b = "ghijklmn" condition: $a and $b)", true, "ghijklmn"},
    {"for_range", R"($h = "headpart" $t = "tail" condition: for any i in (1..#h) : ($t at @h[i] + !h[i]))", true,
     "headpart"},
    {"for_all_range", R"($h = "headpart" condition: for all i in (1..#h) : (@h[i] > 4))", false, "empty"},
    {"for_of", R"($a1 = "abcdef" $a2 = "uvwxyz" condition: for any of ($a*) : ($ in (0..100)))", true, "uvwxyz"},
    {"for_of_no_dollar", R"($a1 = "abcdef" condition: for any of ($a*) : (filesize > 10))", false, "filesize"},
    {"all_of_best", R"($a = "abcd" $b = "efghijklmn" $c = "xy" condition: all of them)", true, "efghijklmn"},
    {"two_of_three", R"($a = "ab" $b = "cdefgh" $c = "ijklmnop" condition: 2 of them)", true, "cdefgh"},
    {"xor", R"($a = "abcdef" xor condition: $a)", false, "xor"},
    {"hex_run", R"($a = { 41 42 ?? 43 44 45 46 [1-4] 47 } condition: $a)", true, "CDEF"},
    {"hex_choice", R"($a = { 2F 62 69 6E 2F (2F 73 68 | 73 68 00) } condition: $a)", true, "(/bin/sh NUL)"},
    {"hex_gaps", R"($a = { 41 ?? 42 ?? 43 } condition: $a)", false, "no literal of 4"},
    {"regex_run", R"($a = /exec\s+\d{1,3}<>\/dev\/(tcp|udp)\// condition: $a)", true, "<>/dev/tcp/"},
    {"regex_optional", R"($a = /(ba)?sh\s+-i/ condition: $a)", false, "no literal"},
    {"regex_branches", R"($a = /abcdef|ghijkl/ condition: $a)", true, "ghijkl"},
    {"regex_class", R"($a = /[a-z]+foo[0-9]bar/ condition: $a)", false, "no literal"},
    {"regex_nocase", R"($a = /ABCDEF/i condition: $a)", true, "ABCDEF"},
    {"rule_ref", R"(condition: g)", true, "gatedlit"},
    {"uint32", R"(condition: uint32(0) == 0x464C457F)", false, "uint32"},
    /* A loop over a string's matches that asks its offset to be a multiple
     * of a power of two: the literals that begin the string count only there. */
    {"aligned_text", R"($h = "headpart" condition: for any i in (1..#h) : (@h[i] % 4096 == 0 and uint8(@h[i] + 8) == 0))",
     true, "headpart", 4096},
    {"aligned_hex_prefix", R"($e = { 7F 45 4C 46 02 01 ?? 00 } condition: for any i in (1..#e) : (uint16(@e[i] + 18) == 0x3E and (@e[i] % 0x1000 == 0)))",
     true, "\x7F" "ELF\x02\x01", 4096},
    {"aligned_hex_choice", R"($a = { ( 41 42 | 43 ) 44 45 46 47 } condition: for any i in (1..#a) : (@a[i] % 4 == 0))", true,
     "ABDEFG", 4},
    {"aligned_hex_inner", R"($a = { 41 ?? 42 43 44 45 } condition: for any i in (1..#a) : (@a[i] % 16 == 0))", true, "BCDE"},
    {"aligned_hex_after_jump", R"($a = { 41 42 43 44 [2-4] 45 46 47 48 } condition: for any i in (1..#a) : (@a[i] % 16 == 0))",
     true, "EFGH"},
    {"aligned_regex", R"($a = /abcdef[0-9]/ condition: for any i in (1..#a) : (@a[i] % 16 == 0))", true, "abcdef"},
    {"aligned_or", R"($h = "headpart" condition: for any i in (1..#h) : (@h[i] % 4096 == 0 or @h[i] > 10))", true,
     "headpart"},
    {"aligned_not_power_of_two", R"($h = "headpart" condition: for any i in (1..#h) : (@h[i] % 4000 == 0))", true,
     "headpart"},
    {"aligned_leading_zero", R"($h = "headpart" condition: for any i in (1..#h) : (@h[i] % 020 == 0))", true, "headpart"},
    {"aligned_other_string", R"($h = "headpart" $t = "tailpart" condition: for any i in (1..#h) : (@t[i] % 16 == 0 and $t))",
     true, "headpart"},
    {"aligned_constant_index", R"($h = "headpart" condition: for any i in (1..#h) : (@h[1] % 16 == 0))", true, "headpart"},
    {"aligned_wide_nocase", R"($a = "abcd" wide nocase condition: for any i in (1..#a) : (@a[i] % 8 == 0))", true,
     "(the wide form)", 8},
};

TEST(EnginePrefilterGates, RulesAreGatedOnlyWhenEveryTrueWindowHoldsALiteral)
{
    for (const gate_case &c : GATE_CASES) {
        SCOPED_TRACE(c.name);
        std::string rule = c.rule;
        size_t cond = rule.find("condition:");
        std::string src = "rule g { strings: $g = \"gatedlit\" condition: $g }\nrule r {\n";
        if (cond > 0)
            src += "strings: " + rule.substr(0, cond) + "\n";
        src += rule.substr(cond) + "\n}\n";
        std::vector<md_gate_rule> rules;
        std::string error;
        ASSERT_EQ(md_gate_analyse(src, &rules, &error), 0) << error;
        ASSERT_EQ(rules.size(), 2u);
        const md_gate_rule &r = rules[1];
        EXPECT_EQ(r.gated, c.gated) << r.why;
        std::string want = c.literal;
        if (std::string(c.name) == "wide" || std::string(c.name) == "aligned_wide_nocase")
            want = std::string("a\0b\0c\0d\0", 8);
        if (std::string(c.name) == "hex_choice")
            want = std::string("/bin/sh\0", 8);
        if (std::string(c.name) == "all_of_best" || std::string(c.name) == "two_of_three") {
            EXPECT_EQ(r.literals.size(), 2u); /* all of: both; 2 of 3: the two longer */
        }
        if (c.gated) {
            bool found = false;
            for (const md_gate_literal &l : r.literals)
                found = found || (l.bytes == want && l.align == c.align);
            EXPECT_TRUE(found) << "literal " << want << " at multiples of " << c.align << " not among "
                               << r.literals.size();
        } else {
            EXPECT_NE(r.why.find(want), std::string::npos) << r.why;
        }
    }
}

TEST(EnginePrefilterGates, UnreadableSourceGatesNothing)
{
    const char *bad[] = {"include \"other.yar\"\nrule a { condition: true }", "rule a { strings: $a = \"x",
                         "rule { condition: true }"};
    for (const char *src : bad) {
        SCOPED_TRACE(src);
        std::vector<md_gate_rule> rules;
        std::string error;
        EXPECT_EQ(md_gate_analyse(src, &rules, &error), -1);
        EXPECT_TRUE(rules.empty());
        EXPECT_FALSE(error.empty());
    }
}

/* ---- Random rules over random windows ------------------------------------- */

/* A string of a random rule: its source text, and a way to write one of its
 * matches. */
struct rand_string {
    std::string source;
    std::vector<std::string> samples; /* a few matches, drawn when generated */
};

const char ALPHA[] = "abcdAB01-/.";

struct rand_gen {
    std::mt19937 rng;
    int pick(int n) { return (int)(rng() % (uint32_t)n); }
    char ch() { return ALPHA[pick((int)sizeof ALPHA - 1)]; }
    char vary_case(char c, bool nocase)
    {
        if (nocase && isalpha((unsigned char)c) && pick(2))
            return (char)(isupper((unsigned char)c) ? tolower(c) : toupper(c));
        return c;
    }
    static std::string widen(const std::string &s)
    {
        std::string w;
        for (char c : s) {
            w += c;
            w += '\0';
        }
        return w;
    }

    /* Modifiers of text and regular-expression strings. */
    std::string modifiers(bool *nocase, bool *wide, bool *ascii)
    {
        std::string m;
        *nocase = pick(3) == 0;
        *wide = pick(3) == 0;
        *ascii = *wide && pick(2);
        if (*nocase)
            m += " nocase";
        if (*wide)
            m += " wide";
        if (*ascii)
            m += " ascii";
        if (pick(5) == 0)
            m += " fullword";
        return m;
    }

    rand_string text()
    {
        bool nocase, wide, ascii;
        std::string s;
        int len = 1 + pick(10);
        for (int i = 0; i < len; i++)
            s += ch();
        rand_string r;
        r.source = "\"" + s + "\"" + modifiers(&nocase, &wide, &ascii);
        for (int k = 0; k < 3; k++) {
            std::string v;
            for (char c : s)
                v += vary_case(c, nocase);
            r.samples.push_back(wide && (!ascii || pick(2)) ? widen(v) : v);
        }
        return r;
    }

    rand_string hex()
    {
        std::vector<std::string> parts;
        std::vector<std::vector<std::string>> choices; /* what each part may be as bytes */
        int n = 2 + pick(9);
        for (int i = 0; i < n; i++) {
            bool edge = i == 0 || i == n - 1;
            int kind = edge ? 0 : pick(5);
            char b = ch();
            char hx[4];
            snprintf(hx, sizeof hx, "%02X", (unsigned char)b);
            if (kind == 0 || kind == 4) {
                parts.push_back(hx);
                choices.push_back({std::string(1, b)});
            } else if (kind == 1) {
                parts.push_back("??");
                choices.push_back({std::string(1, ch())});
            } else if (kind == 2) {
                int lo = pick(3), hi = lo + pick(3);
                parts.push_back("[" + std::to_string(lo) + "-" + std::to_string(hi) + "]");
                std::vector<std::string> fill;
                for (int k = lo; k <= hi; k++)
                    fill.push_back(std::string((size_t)k, ch()));
                choices.push_back(fill);
            } else {
                char c2 = ch(), c3 = ch();
                char h2[4], h3[4];
                snprintf(h2, sizeof h2, "%02X", (unsigned char)c2);
                snprintf(h3, sizeof h3, "%02X", (unsigned char)c3);
                parts.push_back(std::string("( ") + hx + " | " + h2 + " " + h3 + " )");
                choices.push_back({std::string(1, b), std::string{c2, c3}});
            }
        }
        rand_string r;
        r.source = "{";
        for (const std::string &p : parts)
            r.source += " " + p;
        r.source += " }";
        for (int k = 0; k < 3; k++) {
            std::string v;
            for (const auto &c : choices)
                v += c[(size_t)pick((int)c.size())];
            r.samples.push_back(v);
        }
        return r;
    }

    rand_string regex()
    {
        struct piece {
            std::string re;
            std::vector<std::string> alts; /* what one repetition may be */
            int min, max;
            std::string q;
        };
        std::vector<piece> ps;
        int n = 1 + pick(6);
        for (int i = 0; i < n; i++) {
            piece p;
            int kind = i == 0 ? 0 : pick(7);
            char c = ch();
            if (kind <= 1) {
                p.re = (c == '.' || c == '/' || c == '-') ? std::string("\\") + c : std::string(1, c);
                p.alts = {std::string(1, c)};
            } else if (kind == 2) {
                p.re = ".";
                p.alts = {std::string(1, ch())};
            } else if (kind == 3) {
                p.re = "[ab]";
                p.alts = {"a", "b"};
            } else if (kind == 4) {
                p.re = "\\d";
                p.alts = {"0", "1"};
            } else if (kind == 5) {
                p.re = "(ab|c0)";
                p.alts = {"ab", "c0"};
            } else {
                /* A group that is more than a choice of fixed texts. */
                auto word = [this](int n) {
                    std::string w;
                    for (int k = 0; k < n; k++)
                        w += "abcdAB01"[pick(8)];
                    return w;
                };
                std::string a = word(1 + pick(5)), b = word(1 + pick(5)), c3 = word(2 + pick(5));
                p.re = "(" + a + "\\d?" + b + "|" + c3 + ")";
                p.alts = {a + b, a + "7" + b, c3};
            }
            int q = i == 0 ? 0 : pick(6);
            static const char *qs[] = {"", "", "*", "+", "?", "{1,2}"};
            static const int mins[] = {1, 1, 0, 1, 0, 1}, maxs[] = {1, 1, 2, 2, 1, 2};
            p.q = qs[q];
            p.min = mins[q];
            p.max = maxs[q];
            ps.push_back(p);
        }
        bool nocase, wide, ascii;
        bool flag_i = pick(4) == 0;
        rand_string r;
        r.source = "/";
        for (const piece &p : ps)
            r.source += p.re + p.q;
        r.source += std::string("/") + (flag_i ? "i" : "") + modifiers(&nocase, &wide, &ascii);
        for (int k = 0; k < 3; k++) {
            std::string v;
            for (const piece &p : ps) {
                int reps = p.min + pick(p.max - p.min + 1);
                for (int j = 0; j < reps; j++)
                    for (char c : p.alts[(size_t)pick((int)p.alts.size())])
                        v += vary_case(c, nocase || flag_i);
            }
            r.samples.push_back(wide && (!ascii || pick(2)) ? widen(v) : v);
        }
        return r;
    }

    std::string condition(int n, const std::string &prev_rule)
    {
        std::vector<std::string> c = {
            "$s0", "any of them", "all of them", "#s0 > 1", "#s0 == 1", "not $s0", "$s0 or filesize > 300",
            "filesize > 10 and $s0", "2 of them", "$s0 at 0", "uint8(0) == 0x61 or $s0", "#s0 == 0",
            "for any of them : ($ in (0..200))", "for all i in (1..#s0) : (@s0[i] > 5)", "$s0 in (10..500)",
            "for any of them : (filesize > 300)", "for all of them : ($)", "for 2 of them : (# > 1)",
            "any of ($s*)", "true", "filesize > 100",
            /* Matches at offsets that are multiples of a power of two. */
            "for any i in (1..#s0) : (@s0[i] % 4 == 0)", "for any i in (1..#s0) : (@s0[i] % 2 == 0 and #s0 > 0)",
            "for any i in (1..#s0) : (uint8(@s0[i] + 1) != 7 and (@s0[i] % 8 == 0))",
        };
        if (n >= 2) {
            c.insert(c.end(), {"$s0 and $s1", "$s0 or $s1", "for any i in (1..#s0) : ($s1 in (@s0[i]..@s0[i] + 64))",
                               "$s1 and not $s0", "($s0 or $s1) and filesize < 5000",
                               "for any i in (1..#s0) : (@s0[i] % 4 == 0 and $s1)"});
        }
        if (!prev_rule.empty())
            c.insert(c.end(), {prev_rule, prev_rule + " and $s0", prev_rule + " or $s0"});
        return c[(size_t)pick((int)c.size())];
    }
};

struct rand_rule {
    std::string name;
    std::string source;
    std::vector<rand_string> strings;
};

struct scan_hits {
    std::vector<std::string> rules;
};

int on_rand_match(YR_SCAN_CONTEXT *, int message, void *data, void *user)
{
    if (message == CALLBACK_MSG_RULE_MATCHING)
        ((scan_hits *)user)->rules.push_back(((YR_RULE *)data)->identifier);
    return CALLBACK_CONTINUE;
}

/* Whether the literal is in the window where it counts (at an offset that
 * is a multiple of its align, when it has one). */
bool holds(const std::string &window, const md_gate_literal &l)
{
    auto eq = [&l](char a, char b) {
        return l.nocase ? tolower((unsigned char)a) == tolower((unsigned char)b) : a == b;
    };
    for (auto at = window.begin();; ++at) {
        at = std::search(at, window.end(), l.bytes.begin(), l.bytes.end(), eq);
        if (at == window.end())
            return false;
        if (l.align <= 1 || (size_t)(at - window.begin()) % l.align == 0)
            return true;
    }
}

std::string printable(const std::string &bytes)
{
    std::string out;
    char hx[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            snprintf(hx, sizeof hx, "\\x%02x", c);
            out += hx;
        }
    }
    return out;
}

/* Compiles the batch; false (the compiler's message in error) when yara
 * refuses it. */
bool compile_batch(const std::string &src, YR_RULES **out, std::string *error)
{
    YR_COMPILER *comp = nullptr;
    if (yr_compiler_create(&comp) != ERROR_SUCCESS)
        return false;
    struct sink {
        static void on(int level, const char *, int line, const YR_RULE *, const char *msg, void *user)
        {
            if (level == YARA_ERROR_LEVEL_ERROR)
                *(std::string *)user += "line " + std::to_string(line) + ": " + msg + "\n";
        }
    };
    yr_compiler_set_callback(comp, sink::on, error);
    bool ok = yr_compiler_add_string(comp, src.c_str(), nullptr) == 0 &&
              yr_compiler_get_rules(comp, out) == ERROR_SUCCESS;
    yr_compiler_destroy(comp);
    return ok;
}

/* A batch of random rules in one source, compiled: a rule yara refuses is
 * dropped (with any that refers to it) and the batch compiled again. One
 * batch in globals holds a global rule gated by "GLOBALLY", which the
 * windows hold or not. */
struct rand_batch {
    std::vector<rand_rule> rules;
    std::string src;
    YR_RULES *compiled = nullptr;
    int refused = 0;
};

const char GLOBAL_LITERAL[] = "GLOBALLY";

void random_batch(rand_gen &g, int batch_no, int size, int globals, rand_batch *b)
{
    std::vector<rand_rule> &rules = b->rules;
    if (globals > 0 && batch_no % globals == globals - 1) {
        rand_rule r;
        r.name = "global" + std::to_string(batch_no);
        r.source = "global rule " + r.name + " {\n strings:\n  $g = \"" + std::string(GLOBAL_LITERAL) +
                   "\"\n condition:\n  $g\n}\n";
        rules.push_back(r);
    }
    for (int i = 0; i < size; i++) {
        rand_rule r;
        r.name = "r" + std::to_string(batch_no) + "_" + std::to_string(i);
        int n = 1 + g.pick(3);
        r.source = std::string(g.pick(8) == 0 ? "private " : "") + "rule " + r.name + " {\n strings:\n";
        for (int k = 0; k < n; k++) {
            int kind = g.pick(3);
            rand_string s = kind == 0 ? g.text() : kind == 1 ? g.hex() : g.regex();
            r.source += "  $s" + std::to_string(k) + " = " + s.source + "\n";
            r.strings.push_back(s);
        }
        std::string prev = !rules.empty() && g.pick(6) == 0 ? rules.back().name : "";
        /* The tail refers to every string (yara refuses unused ones) and
         * changes nothing. */
        r.source += " condition:\n  (" + g.condition(n, prev) + ") and (true or any of them)\n}\n";
        rules.push_back(r);
    }
    std::string error;
    for (int attempt = 0; attempt < 40; attempt++) {
        b->src.clear();
        for (const rand_rule &r : rules)
            b->src += r.source;
        error.clear();
        if (compile_batch(b->src, &b->compiled, &error))
            return;
        b->compiled = nullptr;
        /* Drop the rule on the line named (and any that refers to it). */
        int line = atoi(error.c_str() + 5);
        int at = 1;
        for (size_t i = 0; i < rules.size(); i++) {
            int lines = (int)std::count(rules[i].source.begin(), rules[i].source.end(), '\n');
            if (line >= at && line < at + lines) {
                std::string gone = rules[i].name;
                rules.erase(rules.begin() + (long)i);
                for (rand_rule &o : rules)
                    if (o.source.find(gone) != std::string::npos)
                        o.source.clear();
                rules.erase(std::remove_if(rules.begin(), rules.end(),
                                           [](const rand_rule &o) { return o.source.empty(); }),
                            rules.end());
                b->refused++;
                break;
            }
            at += lines;
        }
    }
    ADD_FAILURE() << "batch " << batch_no << " not compiled: " << error;
}

/* Windows of random bytes, each rule's samples planted in two of them. */
std::vector<std::string> random_windows(rand_gen &g, const std::vector<rand_rule> &rules, int count)
{
    std::vector<std::string> windows((size_t)count);
    for (std::string &w : windows)
        for (int k = 100 + g.pick(900); k > 0; k--)
            w += g.pick(8) == 0 ? '\0' : g.ch();
    for (const rand_rule &r : rules)
        for (int k = 0; k < 2; k++) {
            std::string &w = windows[(size_t)g.pick(count)];
            for (const rand_string &s : r.strings)
                w.insert((size_t)g.pick((int)w.size() + 1), s.samples[(size_t)g.pick(3)]);
        }
    return windows;
}

TEST(EnginePrefilterRandom, NoRuleGatedByTheReadingIsTrueInAWindowWithoutItsLiterals)
{
    ASSERT_EQ(yr_initialize(), ERROR_SUCCESS);
    const uint32_t seed = 20270103;
    rand_gen g{std::mt19937(seed)};
    const int WANT = 10000, BATCH = 250, WINDOWS = 60;
    int analysed = 0, gated = 0, refused = 0, gated_true = 0, aligned_true = 0, batch_no = 0;
    while (analysed < WANT) {
        rand_batch batch;
        random_batch(g, batch_no++, BATCH, 0, &batch);
        ASSERT_NE(batch.compiled, nullptr);
        const std::vector<rand_rule> &rules = batch.rules;
        const std::string &src = batch.src;
        YR_RULES *compiled = batch.compiled;
        refused += batch.refused;
        std::vector<md_gate_rule> gates;
        std::string gerr;
        ASSERT_EQ(md_gate_analyse(src, &gates, &gerr), 0) << gerr;
        ASSERT_EQ(gates.size(), rules.size());
        analysed += (int)rules.size();
        for (const md_gate_rule &gr : gates)
            gated += gr.gated;

        std::vector<std::string> windows = random_windows(g, rules, WINDOWS);
        for (const std::string &w : windows) {
            scan_hits hits;
            ASSERT_EQ(yr_rules_scan_mem(compiled, (const uint8_t *)w.data(), w.size(), SCAN_FLAGS_FAST_MODE,
                                        on_rand_match, &hits, 0),
                      ERROR_SUCCESS);
            for (const std::string &name : hits.rules) {
                auto it = std::find_if(gates.begin(), gates.end(), [&](const md_gate_rule &x) { return x.name == name; });
                ASSERT_NE(it, gates.end());
                if (!it->gated)
                    continue;
                gated_true++;
                std::vector<uint8_t> present;
                bool aligned = false;
                for (const md_gate_literal &l : it->literals) {
                    present.push_back(holds(w, l) ? 1 : 0);
                    aligned = aligned || l.align > 1;
                }
                aligned_true += aligned;
                bool any = md_gate_holds(it->need, present.data());
                std::string rule_src;
                for (const rand_rule &r : rules)
                    if (r.name == name)
                        rule_src = r.source;
                ASSERT_TRUE(any) << "seed " << seed << ": gated rule true in a window without the literals it needs\n"
                                 << rule_src << "window: " << printable(w);
            }
        }
        yr_rules_destroy(compiled);
    }
    /* The test means something only when many rules are gated and true. */
    EXPECT_GT(gated, analysed / 8) << "gated " << gated << " of " << analysed;
    EXPECT_GT(gated_true, 1000);
    EXPECT_GT(aligned_true, 100) << aligned_true << " true rules gated at aligned offsets";
    EXPECT_LT(refused, analysed / 10);
    yr_finalize();
}

#endif

/* ---- The engine with and without the prefilter ---------------------------- */

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* The shipped rules' sources, as one source file. */
std::string shipped_rules()
{
    std::string all;
    for (const char *name : {"test.yar", "java_memshell.yar", "php_webshell.yar", "python_shell.yar",
                             "dotnet_shell.yar", "hacktools.yar", "linux_threats.yar"})
        all += read_all(std::string(MD_RULES_DIR) + "/" + name) + "\n";
    return all;
}

class EnginePrefilter : public md_victim_test {
protected:
    std::string strategy_name() const override { return "prefilter_strategy.ini"; }
    std::string strategy_text() const override
    {
        /* No window table: the scan without the prefilter would take the
         * results of the scan with it from the table instead of matching. */
        return "[scan]\nthreads = 2\ndigest_table_kib = 0\n[limits]\nmax_cpu_percent = 0\n[progress]\nprogress_mib = 0\n"
               "progress_ms = 0\n";
    }
    void SetUp() override
    {
        md_victim_test::SetUp();
        md_prefilter_set_checking(true);
        std::string ignored;
        errors0 = md_prefilter_errors(&ignored);
    }
    void TearDown() override
    {
        md_prefilter_set_faults(0);
        md_prefilter_set_checking(false);
        md_victim_test::TearDown();
    }
    void load(const std::string &rules)
    {
        ASSERT_EQ(md_load_rules(scanner, md_test_write("prefilter.yar", rules).c_str(), ""), MD_OK);
    }
    uint64_t kept() const { return ((md_scanner_impl *)scanner)->windows_prefiltered; }
    md_rule_set *set() const { return ((md_scanner_impl *)scanner)->rules; }
    /* With Hyperscan some of the windows were kept from libyara; without, none. */
    static void expect_kept_some(uint64_t kept)
    {
#ifdef KVO_HAVE_HYPERSCAN
        EXPECT_GT(kept, 0u);
#else
        EXPECT_EQ(kept, 0u);
#endif
    }
    void expect_no_errors()
    {
        std::string first;
        EXPECT_EQ(md_prefilter_errors(&first), errors0) << first;
    }
    struct seen {
        std::string rule;
        uint64_t address, size;
        bool operator==(const seen &o) const { return rule == o.rule && address == o.address && size == o.size; }
    };
    std::vector<seen> blocks_of_scan(pid_t pid, bool prefilter)
    {
        md_set_strategy_value(scanner, "scan", "prefilter", prefilter ? "1" : "0");
        rec.blocks.clear();
        EXPECT_EQ(scan(pid), MD_OK);
        std::vector<seen> out;
        for (const md_seen_block &b : rec.blocks)
            out.push_back({b.rule_id, b.address, b.size});
        return out;
    }
    uint64_t errors0 = 0;
};

TEST_F(EnginePrefilter, ShippedRulesAreAllGated)
{
    load(shipped_rules());
    EXPECT_GE(g_md_log.count_containing("rules gated by"), 1) << g_md_log.dump();
    md_rule_set *set = ((md_scanner_impl *)scanner)->rules;
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->ungated_rules, 0u) << g_md_log.dump();
#ifdef KVO_HAVE_HYPERSCAN
    EXPECT_NE(set->prefilter, nullptr);
#else
    EXPECT_EQ(set->prefilter, nullptr);
    EXPECT_EQ(g_md_log.count_containing("this build has no Hyperscan; every window is matched by libyara"), 1)
        << g_md_log.dump();
#endif
}

#ifdef KVO_HAVE_HYPERSCAN
/* Literals a rule needs at offsets that are multiples of a power of two:
 * where the prefilter takes them in a window of runs, each run's offsets
 * being its offset in the window as libyara reports them. */
struct aligned_case {
    const char *name;
    std::vector<md_span> spans;
    std::vector<std::pair<uint64_t, std::string>> writes; /* at offsets of the window */
    int want;                                             /* MD_MATCH_ALL: libyara must see it */
};

/* The header's first 20 bytes, e_machine x86-64 at 18. */
const std::string HDR("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0", 20);
const std::string WORD_WIDE("a\0L\0i\0G\0n\0E\0d\0", 14); /* "aligned" wide, in mixed case */

const aligned_case ALIGNED_CASES[] = {
    {"header at a page start", {{0, 16384}}, {{8192, HDR}}, MD_MATCH_ALL},
    {"header off a page start", {{0, 16384}}, {{8200, HDR}, {4095, HDR}}, MD_MATCH_NONE},
    {"an unaligned copy before an aligned one", {{0, 16384}}, {{8, HDR}, {100, HDR}, {12288, HDR}}, MD_MATCH_ALL},
    {"header at the start of a later run", {{0, 4096}, {8192, 8192}}, {{8192, HDR}}, MD_MATCH_ALL},
    {"header off the start of a later run", {{0, 4096}, {8192, 8192}}, {{8200, HDR}}, MD_MATCH_NONE},
    {"header across two runs", {{0, 4096}, {4096, 4096}}, {{4093, HDR}}, MD_MATCH_NONE},
    {"header where no run is", {{0, 4096}, {8192, 4096}}, {{4096, HDR}}, MD_MATCH_NONE},
    {"wide nocase at a multiple of 64", {{0, 16384}}, {{640, WORD_WIDE}}, MD_MATCH_ALL},
    {"wide nocase off a multiple of 64", {{0, 16384}}, {{642, WORD_WIDE}, {700, WORD_WIDE}}, MD_MATCH_NONE},
    /* The hex string's later literal counts anywhere: its offset from the
     * match's start is not fixed. */
    {"later literal of a hex string off alignment", {{0, 16384}}, {{4096, "PFX1"}, {4101, "LATERLIT"}},
     MD_MATCH_ALL},
    {"hex string's prefix off alignment", {{0, 16384}}, {{4097, "PFX1"}, {4103, "LATERLIT"}}, MD_MATCH_NONE},
    /* Offsets past a page: a run's own start is not an offset of 0. */
    {"run start off a multiple of 8192", {{4096, 12288}}, {{4096, "EIGHTKIB"}}, MD_MATCH_NONE},
    {"multiple of 8192 inside a later run", {{4096, 12288}}, {{8192, "EIGHTKIB"}}, MD_MATCH_ALL},
};

/* libyara over the runs as the engine gives them (each a block based at its
 * offset in the window): whether any rule is true. */
struct runs_walk {
    const uint8_t *buf;
    const std::vector<md_span> *spans;
    size_t next;
    uint64_t size;
    YR_MEMORY_BLOCK block;
};

const uint8_t *run_data(YR_MEMORY_BLOCK *b)
{
    return (const uint8_t *)b->context;
}

YR_MEMORY_BLOCK *next_run(YR_MEMORY_BLOCK_ITERATOR *it)
{
    runs_walk *w = (runs_walk *)it->context;
    it->last_error = ERROR_SUCCESS;
    if (w->next >= w->spans->size())
        return nullptr;
    const md_span &sp = (*w->spans)[w->next++];
    w->block.base = sp.offset;
    w->block.size = (size_t)sp.len;
    w->block.context = (void *)(w->buf + sp.offset);
    w->block.fetch_data = run_data;
    return &w->block;
}

bool libyara_matches(YR_RULES *rules, const std::vector<uint8_t> &buf, const std::vector<md_span> &spans)
{
    runs_walk w{buf.data(), &spans, 0, buf.size(), {}};
    YR_MEMORY_BLOCK_ITERATOR it = {};
    it.context = &w;
    it.first = [](YR_MEMORY_BLOCK_ITERATOR *i) {
        ((runs_walk *)i->context)->next = 0;
        return next_run(i);
    };
    it.next = next_run;
    it.file_size = [](YR_MEMORY_BLOCK_ITERATOR *i) { return ((runs_walk *)i->context)->size; };
    YR_SCANNER *scanner = nullptr;
    if (yr_scanner_create(rules, &scanner) != ERROR_SUCCESS)
        return true;
    scan_hits hits;
    yr_scanner_set_callback(scanner, on_rand_match, &hits);
    EXPECT_EQ(yr_scanner_scan_mem_blocks(scanner, &it), ERROR_SUCCESS);
    yr_scanner_destroy(scanner);
    return !hits.rules.empty();
}

TEST_F(EnginePrefilter, AlignedLiteralsCountOnlyAtTheirOffsets)
{
    load("rule hdr { strings: $e = { 7F 45 4C 46 02 01 } condition: for any i in (1..#e) : "
         "(@e[i] % 4096 == 0 and uint16(@e[i] + 18) == 0x3E) }\n"
         "rule word { strings: $w = \"aligned\" wide nocase condition: for any i in (1..#w) : (@w[i] % 64 == 0) }\n"
         "rule later { strings: $h = { 50 46 58 31 [1-3] 4C 41 54 45 52 4C 49 54 } condition: "
         "for any i in (1..#h) : (@h[i] % 16 == 0) }\n"
         "rule pages { strings: $p = \"EIGHTKIB\" condition: for any i in (1..#p) : (@p[i] % 8192 == 0) }\n");
    ASSERT_NE(set()->prefilter, nullptr) << g_md_log.dump();
    ASSERT_EQ(set()->ungated_rules, 0u) << g_md_log.dump();
    for (const aligned_case &c : ALIGNED_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(16384, 0x20);
        for (const auto &w : c.writes)
            memcpy(buf.data() + w.first, w.second.data(), w.second.size());
        EXPECT_EQ(md_prefilter_choose(set(), buf.data(), c.spans), c.want);
        /* Each case is what libyara says of the same runs. */
        EXPECT_EQ(libyara_matches(set()->rules, buf, c.spans), c.want == MD_MATCH_ALL);
    }
}
#endif

/* Each shipped rule's own samples in a victim: one after another from a
 * window's start (page-aligned), then each across a window's edge, across
 * the end of its overlap, or inside the overlap. The same blocks with and
 * without the prefilter, and most windows kept from libyara. The region's
 * fill: "random" is one block per window for libyara, "none" leaves only
 * the pages written, so a window is several blocks. */
class EnginePrefilterSamples : public EnginePrefilter, public ::testing::WithParamInterface<const char *> {};

TEST_P(EnginePrefilterSamples, SamplesAndEdgesGiveTheSameBlocks)
{
    load(shipped_rules());
    std::vector<std::string> samples;
    DIR *d = opendir(MD_SAMPLES_DIR);
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (strstr(e->d_name, ".sample") != nullptr)
            samples.push_back(read_all(std::string(MD_SAMPLES_DIR) + "/" + e->d_name));
    closedir(d);
    ASSERT_GT(samples.size(), 10u);
    const uint64_t W = 4096 * 1024, O = 64 * 1024;
    const uint64_t windows = 3 + (samples.size() + 2) / 3, region = windows * W;
    uint64_t base = md_victim_addr(&victim, "region " + std::to_string(region / 4096) + " " + GetParam());
    ASSERT_NE(base, 0u);
    uint64_t at = W;
    for (const std::string &s : samples) {
        ASSERT_TRUE(md_victim_write(&victim, base + at, s));
        at += (s.size() + 4096) & ~4095ull;
    }
    ASSERT_LT(at, 2 * W);
    for (size_t i = 0; i < samples.size(); i++) {
        uint64_t edge = (3 + i / 3) * W, half = samples[i].size() / 2;
        uint64_t off = i % 3 == 0 ? edge - half : i % 3 == 1 ? edge + O - half : edge + O / 2;
        ASSERT_TRUE(md_victim_write(&victim, base + off, samples[i]));
    }
    std::vector<seen> with = blocks_of_scan(victim.pid, true);
    uint64_t kept_with = kept();
    std::vector<seen> without = blocks_of_scan(victim.pid, false);
    EXPECT_EQ(kept(), 0u);
    EXPECT_GE(with.size(), samples.size());
    EXPECT_TRUE(with == without) << with.size() << " blocks with the prefilter, " << without.size() << " without";
    expect_kept_some(kept_with);
    expect_no_errors();
}

INSTANTIATE_TEST_SUITE_P(Fill, EnginePrefilterSamples, ::testing::Values("random", "none"));

/* A rule true without a string match (here: in every window) is matched in
 * every window, while the gated rule is matched only where its literal is;
 * both report what they report without the prefilter. */
TEST_F(EnginePrefilter, AnUngatedRuleSeesEveryWindowWhileGatedRulesAreSkipped)
{
    std::string m = md_test_marker("UNGATED");
    load(md_test_rule("lit", {m}) + "rule every { condition: filesize > 0 }\n");
    EXPECT_GE(g_md_log.count_containing("every (condition: filesize needs no string)"), 1) << g_md_log.dump();
    uint64_t heap = md_victim_addr(&victim, "heap");
    md_victim_plant(&victim, heap + 100, m);
    std::vector<seen> with = blocks_of_scan(victim.pid, true);
    md_scan_stats k = stats();
    size_t lit = 0, every = 0;
    for (const seen &b : with) {
        lit += b.rule == "lit";
        every += b.rule == "every";
    }
    EXPECT_EQ(lit, 1u);
    EXPECT_EQ(every, 1u); /* a rule without string matches: once per scan */
    EXPECT_EQ(kept(), 0u);
    EXPECT_EQ(k.windows_prefiltered, 0u);
#ifdef KVO_HAVE_HYPERSCAN
    EXPECT_GT(k.windows_ungated, k.windows_scanned / 2);
    EXPECT_LT(k.windows_ungated, k.windows_scanned);
#else
    EXPECT_EQ(k.windows_ungated, 0u);
#endif
    EXPECT_TRUE(with == blocks_of_scan(victim.pid, false));
    EXPECT_EQ(stats().windows_ungated, 0u);
    expect_no_errors();
}

#ifdef KVO_HAVE_HYPERSCAN
/* Which sets are split into the ungated rules with what they depend on, and
 * which fall back to every rule for every window, with the reason logged. */
struct split_case {
    const char *name;
    const char *rules;
    bool split;
    uint32_t ungated_compiled; /* rules compiled apart, when split */
    const char *log;
};

const split_case SPLIT_CASES[] = {
    {"ungated alone", R"(rule g { strings: $a = "gatedliteral" condition: $a }
rule u { condition: filesize > 10 })", true, 1, "matched with only the 1 others and 0 rules they depend on"},
    {"ungated names a gated rule", R"(rule g1 { strings: $a = "gatedliteral" condition: $a }
rule g2 { strings: $a = "othergated" condition: $a }
rule u { condition: g1 or filesize > 10 })", true, 2, "the 1 others and 1 rules they depend on"},
    {"a global rule joins them", R"(global rule gl { strings: $a = "globalliteral" condition: $a }
rule g { strings: $a = "gatedliteral" condition: $a }
rule u { condition: filesize > 0 })", true, 2, "the 1 others and 1 rules they depend on"},
    {"ungated names every rule", R"(private rule pa { strings: $a = "gatedliteral" condition: $a }
rule pb { strings: $a = "othergated" condition: $a }
rule u { condition: pa or not pb })", false, 0, "the ungated rules depend on every rule"},
    {"no rule gated", R"(rule u { condition: filesize > 10 })", false, 0, "none of the 1 rules is gated"},
    {"imports kept", R"(import "math"
rule g { strings: $a = "gatedliteral" condition: $a }
rule u { condition: math.entropy(0, filesize) > 7.5 })", true, 1, "matched with only the 1 others"},
};

TEST_F(EnginePrefilter, UngatedRulesAreCompiledApartWhenTheirDependenciesAllow)
{
    for (const split_case &c : SPLIT_CASES) {
        SCOPED_TRACE(c.name);
        g_md_log.clear();
        load(c.rules);
        md_rule_set *rs = set();
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(rs->ungated != nullptr, c.split) << g_md_log.dump();
        if (c.split && rs->ungated != nullptr) {
            EXPECT_EQ(rs->ungated->num_rules, c.ungated_compiled);
            EXPECT_NE(rs->prefilter, nullptr);
        }
        EXPECT_EQ(g_md_log.count_containing(c.log), 1) << g_md_log.dump();
        /* The victim's windows hold none of the literals: the same answers
         * (none where a global rule is false everywhere). */
        std::vector<seen> with = blocks_of_scan(victim.pid, true);
        EXPECT_TRUE(with == blocks_of_scan(victim.pid, false));
        if (strstr(c.rules, "global rule") != nullptr) {
            EXPECT_TRUE(with.empty());
        }
    }
    expect_no_errors();
}

/* The literal database cannot be built, the CPU lacks what Hyperscan
 * needs, or the ungated rules cannot be compiled apart: libyara matches
 * every window with every rule, that is logged once, and the answers are
 * those without the prefilter. */
struct fault_case {
    const char *name;
    int faults;
    const char *log;
};

const fault_case FAULT_CASES[] = {
    {"database", MD_PF_FAULT_COMPILE, "the literal database cannot be built (refused for a test)"},
    {"platform", MD_PF_FAULT_PLATFORM, "this CPU lacks what Hyperscan needs"},
    {"ungated apart", MD_PF_FAULT_UNGATED, "cannot be matched apart (they do not compile apart"},
};

TEST_F(EnginePrefilter, WithoutThePrefilterLibyaraMatchesEveryWindowAndSaysSoOnce)
{
    std::string m = md_test_marker("FAULTED");
    uint64_t heap = md_victim_addr(&victim, "heap");
    md_victim_plant(&victim, heap + 200, m);
    for (const fault_case &c : FAULT_CASES) {
        SCOPED_TRACE(c.name);
        g_md_log.clear();
        md_prefilter_set_faults(c.faults);
        std::string rules = md_test_rule("lit", {m}) + "rule small { condition: filesize < 8192 }\n";
        load(rules + "// " + c.name + "\n");
        EXPECT_EQ(set()->prefilter, nullptr);
        EXPECT_EQ(set()->ungated, nullptr);
        /* Another scanner on the same files shares the set; other rules
         * are another set. */
        md_scanner_t other = nullptr;
        ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &other), MD_OK);
        EXPECT_EQ(md_load_rules(other, md_test_dir().append("/prefilter.yar").c_str(), ""), MD_OK);
        md_scanner_destroy(other);
        if (c.faults == MD_PF_FAULT_PLATFORM)
            load(rules + "rule more { strings: $a = \"anotherliteral\" condition: $a }\n");
        EXPECT_EQ(g_md_log.count_containing(c.log), 1) << g_md_log.dump();
        std::vector<seen> with = blocks_of_scan(victim.pid, true);
        EXPECT_EQ(stats().windows_prefiltered + stats().windows_ungated, 0u);
        EXPECT_GE(with.size(), 1u);
        EXPECT_TRUE(with == blocks_of_scan(victim.pid, false));
    }
}

/* Random rules, gated and ungated in one set (rules naming earlier ones,
 * private rules, and in some sets a global rule), over random windows
 * written into a victim, some across a window's edge: the same blocks in
 * the same order with the prefilter and without. The prefilter's choices
 * are what is reported here (no checking: it would report every rule's
 * results for the windows it chose less for). */
TEST_F(EnginePrefilter, RandomMixedRuleSetsGiveTheSameBlocks)
{
    md_prefilter_set_checking(false);
    md_set_strategy_value(scanner, "scan", "window_kib", "16");
    md_set_strategy_value(scanner, "scan", "overlap_kib", "4");
    const uint32_t seed = 20270104;
    rand_gen g{std::mt19937(seed)};
    /* Fewer rules than the reading's own test: each set is loaded, and each
     * window matched three times (with, checked, without). */
    const int WANT = 4000, BATCH = 250, WINDOWS = 48;
    const size_t W = 16 * 1024;
    uint64_t base = md_victim_addr(&victim, "region " + std::to_string(WINDOWS * W / 4096) + " none");
    ASSERT_NE(base, 0u);
    int analysed = 0, batch_no = 0, split = 0;
    uint64_t ungated_windows = 0, all_windows = 0, blocks = 0;
    while (analysed < WANT) {
        rand_batch batch;
        random_batch(g, batch_no++, BATCH, 4, &batch);
        ASSERT_NE(batch.compiled, nullptr);
        yr_rules_destroy(batch.compiled);
        analysed += (int)batch.rules.size();
        /* Half the windows as in the reading's test, where nearly every one
         * holds some gated rule's literal; half of bytes no literal has,
         * with the samples of the ungated rules planted. */
        std::vector<std::string> windows = random_windows(g, batch.rules, WINDOWS / 2);
        std::vector<md_gate_rule> gates;
        std::string gerr;
        ASSERT_EQ(md_gate_analyse(batch.src, &gates, &gerr), 0) << gerr;
        for (int i = 0; i < WINDOWS / 2; i++) {
            std::string w;
            for (int k = 200 + g.pick(800); k > 0; k--)
                w += g.pick(8) == 0 ? '\0' : (char)(0x80 + g.pick(128));
            windows.push_back(w);
        }
        for (size_t r = 0; r < gates.size(); r++)
            for (int k = 0; !gates[r].gated && k < 2; k++) {
                std::string &w = windows[(size_t)(WINDOWS / 2 + g.pick(WINDOWS / 2))];
                for (const rand_string &str : batch.rules[r].strings)
                    w.insert((size_t)g.pick((int)w.size() + 1), str.samples[(size_t)g.pick(3)]);
            }
        std::string region((size_t)WINDOWS * W, '\0');
        for (size_t i = 0; i < windows.size(); i++) {
            std::string &w = windows[i];
            if (g.pick(2))
                w.insert((size_t)g.pick((int)w.size() + 1), GLOBAL_LITERAL);
            size_t at = i * W + (g.pick(4) == 0 ? W - w.size() / 2 : (size_t)g.pick((int)(W - w.size())));
            at = std::min(at, region.size() - w.size());
            region.replace(at, w.size(), w);
        }
        ASSERT_TRUE(md_victim_write(&victim, base, region));
        load(batch.src);
        split += set()->ungated != nullptr;
        std::vector<seen> with = blocks_of_scan(victim.pid, true);
        ungated_windows += stats().windows_ungated;
        all_windows += stats().windows_scanned;
        std::vector<seen> without = blocks_of_scan(victim.pid, false);
        blocks += without.size();
        if (with == without)
            continue;
        size_t i = 0;
        while (i < with.size() && i < without.size() && with[i] == without[i])
            i++;
        const seen &d = i < without.size() ? without[i] : with[i];
        std::string rule_src = "(not a rule of the batch)";
        for (const rand_rule &r : batch.rules)
            if (r.name == d.rule)
                rule_src = r.source;
        std::string window = "(outside the written region)";
        if (d.address >= base && d.address + d.size <= base + region.size())
            window = printable(region.substr((size_t)(d.address - base), (size_t)d.size));
        FAIL() << "seed " << seed << " batch " << batch_no - 1 << ": block " << i << " differs: " << d.rule
               << " at 0x" << std::hex << d.address << std::dec << " (" << (i < with.size() ? "" : "not ")
               << "with the prefilter, " << (i < without.size() ? "" : "not ") << "without)\n"
               << rule_src << "window: " << window;
    }
    /* Meaningful only when most sets were split and many windows given
     * only their ungated rules. */
    EXPECT_GT(split, batch_no * 3 / 4) << split << " of " << batch_no << " sets split";
    EXPECT_GT(ungated_windows, all_windows / 3) << ungated_windows << " of " << all_windows;
    EXPECT_GT(blocks, 1000u);
}
#endif

/* Every process of this machine, as far as 32 MiB each: no window kept from
 * libyara, or given only the ungated rules, reports other than every rule
 * does (each is matched with every rule all the same and checked); with the
 * shipped rules alone, and with ungated rules beside them (one naming a
 * shipped rule, one true at an ELF header). */
TEST_F(EnginePrefilter, ProcessesOfThisMachineLoseNoFinding)
{
    const std::string ungated = "rule op_elf { condition: uint32(0) == 0x464C457F }\n"
                                "rule op_named { condition: KVO_Test_Signature or filesize < 4096 }\n";
    for (bool with_ungated : {false, true}) {
        SCOPED_TRACE(with_ungated ? "with ungated rules" : "shipped rules");
        g_md_log.clear();
        load(shipped_rules() + (with_ungated ? ungated : ""));
        md_set_strategy_value(scanner, "limits", "max_process_mib", "32");
        uint64_t kept_total = 0, ungated_total = 0, scanned = 0;
        DIR *d = opendir("/proc");
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0')
                continue;
            if (scan((pid_t)pid) == MD_OK) {
                scanned++;
                kept_total += kept();
                ungated_total += stats().windows_ungated;
            }
        }
        closedir(d);
        EXPECT_GT(scanned, 3u);
        if (!with_ungated) {
            expect_kept_some(kept_total);
            EXPECT_EQ(ungated_total, 0u);
        } else {
            EXPECT_EQ(kept_total, 0u);
            expect_kept_some(ungated_total);
            EXPECT_GE(g_md_log.count_containing("not gated: op_elf (condition: uint32"), 1) << g_md_log.dump();
        }
        expect_no_errors();
    }
}

} // namespace
