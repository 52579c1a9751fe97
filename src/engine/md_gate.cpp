/* Gates of rules, read from their source (see md_gate.h).
 *
 * The reading is deliberately narrow: it follows the forms it knows and
 * answers "ungated" for everything else, so an unknown construct can cost
 * time, never a detection. What a condition requires is worked out over its
 * top-level "or" and "and" terms:
 *   $a, $a at X, $a in (R)            $a matched
 *   #a > k (k >= 0), #a >= k, #a == k (k >= 1)
 *   any / N / all of (set), them      some string of the set matched
 *   N of (set)                        any set.size() - N + 1 of them matched
 *   for any / N of (set) : (E)        what E requires ($ in E: the set, as above)
 *   for any / N i in (R) : (E)        what E requires; with R = (k..#a), k >= 1: $a too,
 *                                     and when E is "C1 and ... and @a[i] % N == 0 and ..."
 *                                     (N a power of two): $a at an offset that is a
 *                                     multiple of N, for the literals that begin $a
 *   another rule's name               what that rule requires
 *   A and B                           what A requires and what B requires
 *   A or B                            what A requires or what B requires
 * Everything else (not, comparisons, filesize, uint32(), modules, for all
 * over a range) requires nothing. */
#include "md_gate.h"
#include "md_hex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <map>

namespace {

/* ---- Reading the source text ------------------------------------------- */

struct cursor {
    const std::string &t;
    size_t p;
    std::string err;
};

bool at_end(const cursor &c)
{
    return c.p >= c.t.size();
}

char peek(const cursor &c, size_t ahead = 0)
{
    return c.p + ahead < c.t.size() ? c.t[c.p + ahead] : '\0';
}

bool fail(cursor &c, const char *what)
{
    if (c.err.empty()) {
        size_t line = 1 + (size_t)std::count(c.t.begin(), c.t.begin() + (long)std::min(c.p, c.t.size()), '\n');
        c.err = std::string(what) + " at line " + std::to_string(line);
    }
    return false;
}

void skip_space(cursor &c)
{
    while (!at_end(c)) {
        char ch = peek(c);
        if (isspace((unsigned char)ch)) {
            c.p++;
        } else if (ch == '/' && peek(c, 1) == '/') {
            while (!at_end(c) && peek(c) != '\n')
                c.p++;
        } else if (ch == '/' && peek(c, 1) == '*') {
            size_t e = c.t.find("*/", c.p + 2);
            c.p = e == std::string::npos ? c.t.size() : e + 2;
        } else {
            return;
        }
    }
}

bool ident_char(char ch)
{
    return isalnum((unsigned char)ch) || ch == '_';
}

std::string read_ident(cursor &c)
{
    size_t b = c.p;
    while (!at_end(c) && ident_char(peek(c)))
        c.p++;
    return c.t.substr(b, c.p - b);
}


/* A text string after its opening quote, with its escapes decoded. */
bool read_text(cursor &c, std::string *out)
{
    out->clear();
    for (;;) {
        if (at_end(c) || peek(c) == '\n')
            return fail(c, "unterminated text string");
        char ch = c.t[c.p++];
        if (ch == '"')
            return true;
        if (ch != '\\') {
            *out += ch;
            continue;
        }
        char e = peek(c);
        c.p++;
        switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 't': *out += '\t'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 'x': {
            int h = md_hex_value(peek(c)), l = md_hex_value(peek(c, 1));
            if (h < 0 || l < 0)
                return fail(c, "bad \\x escape");
            *out += (char)(h * 16 + l);
            c.p += 2;
            break;
        }
        default: return fail(c, "unknown escape");
        }
    }
}

/* A regular expression after its opening slash: its text and flags. */
bool read_regex(cursor &c, std::string *body, bool *nocase)
{
    body->clear();
    for (;;) {
        if (at_end(c) || peek(c) == '\n')
            return fail(c, "unterminated regular expression");
        char ch = c.t[c.p++];
        if (ch == '/')
            break;
        *body += ch;
        if (ch == '\\') {
            if (at_end(c))
                return fail(c, "unterminated regular expression");
            *body += c.t[c.p++];
        }
    }
    *nocase = false;
    while (peek(c) == 'i' || peek(c) == 's') {
        if (peek(c) == 'i')
            *nocase = true;
        c.p++;
    }
    return true;
}

/* ---- Literals a match must contain -------------------------------------- */

/* A pattern's elements: a fixed byte, a choice of fixed byte sequences,
 * anything else (a gap: wildcards, jumps, classes, optional parts), or a
 * required group of a regular expression that is more than a choice (its
 * text in alts[0], read on its own). */
struct elem {
    int kind; /* 0 byte, 1 choice, 2 gap, 3 group */
    uint8_t byte;
    std::vector<std::string> alts;
};

const size_t MAX_EXPANSIONS = 64;

/* A gap-free stretch of a pattern as the byte sequences it may be, and
 * whether it is the pattern's first element on (then a match begins with
 * one of them). */
struct stretch {
    std::vector<std::string> alts;
    bool at_start;
};

/* The gap-free stretches of a pattern: every match holds one sequence of
 * every stretch. A stretch of too many combinations is given as its runs of
 * fixed bytes. */
std::vector<stretch> stretches(const std::vector<elem> &es)
{
    std::vector<stretch> out;
    size_t i = 0;
    while (i < es.size()) {
        if (es[i].kind >= 2) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < es.size() && es[j].kind < 2)
            j++;
        std::vector<std::string> all{""};
        bool small = true;
        for (size_t k = i; k < j && small; k++) {
            if (es[k].kind == 0) {
                for (std::string &s : all)
                    s += (char)es[k].byte;
                continue;
            }
            std::vector<std::string> next;
            for (const std::string &s : all)
                for (const std::string &a : es[k].alts)
                    next.push_back(s + a);
            small = next.size() <= MAX_EXPANSIONS;
            all.swap(next);
        }
        if (small) {
            out.push_back({all, i == 0});
        } else {
            for (size_t k = i; k < j; k++) {
                size_t from = k;
                std::string run;
                while (k < j && es[k].kind == 0)
                    run += (char)es[k++].byte;
                if (!run.empty())
                    out.push_back({{run}, from == 0});
            }
        }
        i = j;
    }
    return out;
}

/* Nesting beyond this is not read (the reading recurses once per level). */
const int MAX_NESTING = 32;

/* Hex string elements from after "{" up to the closing "}" (consumed). */
bool hex_elems(cursor &c, std::vector<elem> *out, bool in_group, int depth = 0)
{
    if (depth > MAX_NESTING)
        return fail(c, "hex string nested too deeply");
    std::vector<std::vector<elem>> alts;
    std::vector<elem> cur;
    for (;;) {
        skip_space(c);
        if (at_end(c))
            return fail(c, "unterminated hex string");
        char ch = peek(c);
        if (ch == '}' && !in_group) {
            c.p++;
            *out = cur;
            return true;
        }
        if (ch == ')' && in_group) {
            c.p++;
            alts.push_back(cur);
            bool pure = true;
            for (const std::vector<elem> &a : alts)
                for (const elem &e : a)
                    pure = pure && e.kind == 0;
            elem g{2, 0, {}};
            if (pure) {
                g.kind = 1;
                for (const std::vector<elem> &a : alts) {
                    std::string s;
                    for (const elem &e : a)
                        s += (char)e.byte;
                    g.alts.push_back(s);
                }
            }
            out->push_back(g);
            return true;
        }
        if (ch == '|' && in_group) {
            c.p++;
            alts.push_back(cur);
            cur.clear();
            continue;
        }
        if (ch == '(') {
            c.p++;
            if (!hex_elems(c, &cur, true, depth + 1))
                return false;
            continue;
        }
        if (ch == '[') {
            size_t e = c.t.find(']', c.p);
            if (e == std::string::npos)
                return fail(c, "unterminated jump");
            c.p = e + 1;
            cur.push_back({2, 0, {}});
            continue;
        }
        if (ch == '~') {
            c.p++;
            skip_space(c);
            c.p += 2;
            cur.push_back({2, 0, {}});
            continue;
        }
        char lo = peek(c, 1);
        bool h_ok = md_hex_value(ch) >= 0 || ch == '?', l_ok = md_hex_value(lo) >= 0 || lo == '?';
        if (!h_ok || !l_ok)
            return fail(c, "bad hex string");
        c.p += 2;
        if (ch == '?' || lo == '?')
            cur.push_back({2, 0, {}});
        else
            cur.push_back({0, (uint8_t)(md_hex_value(ch) * 16 + md_hex_value(lo)), {}});
    }
}

/* A regular expression's alternatives at one level, split at "|" outside
 * groups and classes. */
std::vector<std::string> regex_branches(const std::string &re)
{
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < re.size(); i++) {
        char ch = re[i];
        if (ch == '\\' && i + 1 < re.size()) {
            cur += ch;
            cur += re[++i];
            continue;
        }
        if (in_class) {
            if (ch == ']')
                in_class = false;
        } else if (ch == '[') {
            in_class = true;
            cur += ch;
            if (i + 1 < re.size() && re[i + 1] == '^')
                cur += re[++i];
            if (i + 1 < re.size() && re[i + 1] == ']')
                cur += re[++i]; /* a leading "]" is a member */
            continue;
        } else if (ch == '(') {
            depth++;
        } else if (ch == ')') {
            depth--;
        } else if (ch == '|' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += ch;
    }
    out.push_back(cur);
    return out;
}

/* Elements of one branch of a regular expression; *pure when every element
 * is a fixed character without a quantifier (a choice's branch). */
void regex_elems(const std::string &re, std::vector<elem> *out, bool *pure)
{
    *pure = true;
    size_t i = 0;
    while (i < re.size()) {
        char ch = re[i];
        elem e{2, 0, {}};
        if (ch == '\\' && i + 1 < re.size()) {
            char x = re[i + 1];
            i += 2;
            if (x == 'x' && i + 1 < re.size() && md_hex_value(re[i]) >= 0 && md_hex_value(re[i + 1]) >= 0) {
                e = {0, (uint8_t)(md_hex_value(re[i]) * 16 + md_hex_value(re[i + 1])), {}};
                i += 2;
            } else if (x == 'n' || x == 't' || x == 'r' || x == 'f' || x == 'a') {
                static const char from[] = "ntrfa", to[] = "\n\t\r\f\a";
                e = {0, (uint8_t)to[std::string(from).find(x)], {}};
            } else if (!isalnum((unsigned char)x)) {
                e = {0, (uint8_t)x, {}};
            }
        } else if (ch == '[') {
            size_t j = i + 1;
            if (j < re.size() && re[j] == '^')
                j++;
            if (j < re.size() && re[j] == ']')
                j++;
            while (j < re.size() && re[j] != ']') {
                if (re[j] == '\\')
                    j++;
                j++;
            }
            i = j + 1;
        } else if (ch == '(') {
            int depth = 0;
            bool in_class = false;
            size_t j = i;
            for (; j < re.size(); j++) {
                if (re[j] == '\\') {
                    j++;
                    continue;
                }
                if (in_class) {
                    in_class = re[j] != ']';
                    continue;
                }
                if (re[j] == '[')
                    in_class = true;
                else if (re[j] == '(')
                    depth++;
                else if (re[j] == ')' && --depth == 0)
                    break;
            }
            std::string inner = re.substr(i + 1, j > i + 1 ? j - i - 1 : 0);
            i = j + 1;
            std::vector<std::string> alts;
            bool all_pure = true;
            for (const std::string &b : regex_branches(inner)) {
                std::vector<elem> be;
                bool p;
                regex_elems(b, &be, &p);
                std::string s;
                for (const elem &x : be)
                    s += (char)x.byte;
                all_pure = all_pure && p;
                alts.push_back(s);
            }
            if (all_pure && !inner.empty())
                e = {1, 0, alts};
            else if (!inner.empty())
                e = {3, 0, {inner}};
        } else if (ch == '.' || ch == '^' || ch == '$' || ch == '|' || ch == ')') {
            i++;
        } else if (ch == '*' || ch == '+' || ch == '?' || ch == '{') {
            i++; /* a quantifier without an element: nothing fixed here */
        } else {
            e = {0, (uint8_t)ch, {}};
            i++;
        }
        /* A quantifier: optional parts become gaps; a required repeated one
         * is kept once, followed by a gap. */
        bool optional = false, repeated = false;
        if (i < re.size() && (re[i] == '*' || re[i] == '?')) {
            optional = true;
            i++;
        } else if (i < re.size() && re[i] == '+') {
            repeated = true;
            i++;
        } else if (i < re.size() && re[i] == '{') {
            size_t j = i + 1;
            while (j < re.size() && isdigit((unsigned char)re[j]))
                j++;
            std::string lo = re.substr(i + 1, j - i - 1);
            bool comma = j < re.size() && re[j] == ',';
            if (comma) {
                j++;
                while (j < re.size() && isdigit((unsigned char)re[j]))
                    j++;
            }
            if (j < re.size() && re[j] == '}' && (!lo.empty() || comma)) {
                long min = lo.empty() ? 0 : strtol(lo.c_str(), nullptr, 10);
                optional = min == 0;
                repeated = min > 0;
                i = j + 1;
            } else {
                /* A brace that quantifies nothing: nothing fixed assumed. */
                repeated = true;
            }
        }
        if (i < re.size() && re[i] == '?' && (optional || repeated))
            i++; /* lazy */
        if (optional || e.kind >= 2)
            *pure = false;
        if (repeated)
            *pure = false;
        out->push_back(optional ? elem{2, 0, {}} : e);
        if (repeated)
            out->push_back({2, 0, {}});
    }
}

/* ---- Strings -------------------------------------------------------------- */

struct str_info {
    std::string id; /* "$a", "$" for an anonymous string */
    bool ok;
    std::string why;
    std::vector<md_gate_literal> literals;
    md_gate_node need; /* what every match holds, over literals */
};

std::string wide_of(const std::string &s, bool keep_last_nul)
{
    std::string w;
    for (char ch : s) {
        w += ch;
        w += '\0';
    }
    if (!keep_last_nul && !w.empty())
        w.pop_back();
    return w;
}

/* The forms a string's literals are searched in; anchored: a match begins
 * where its pattern's first element does (text and hex strings, not a
 * regular expression, whose match may begin before its first fixed run). */
struct forms {
    bool ascii, wide, nocase, text, anchored;
};

md_gate_node stretch_node(const stretch &st, const forms &f, std::vector<md_gate_literal> *lits)
{
    md_gate_node any{0, {}, {}};
    bool at_start = f.anchored && st.at_start;
    for (const std::string &a : st.alts) {
        if (f.ascii) {
            any.lits.push_back((uint32_t)lits->size());
            lits->push_back({a, f.nocase, 0, at_start});
        }
        if (f.wide) {
            any.lits.push_back((uint32_t)lits->size());
            lits->push_back({wide_of(a, f.text), f.nocase, 0, at_start});
        }
    }
    return any;
}

/* What every match of a pattern holds: one of its branches, each with all
 * of its stretches of MD_GATE_MIN_LITERAL bytes or more (shorter ones would
 * be found everywhere) and what its required groups hold. False when a
 * branch holds nothing of that length. */
bool branches_need(const std::vector<std::vector<elem>> &branches, const forms &f, std::vector<md_gate_literal> *lits,
                   md_gate_node *out, int depth)
{
    *out = {2, {}, {}};
    for (const std::vector<elem> &es : branches) {
        md_gate_node all{1, {}, {}};
        for (const stretch &st : stretches(es)) {
            size_t shortest = SIZE_MAX;
            for (const std::string &a : st.alts)
                shortest = std::min(shortest, a.size());
            if (shortest >= MD_GATE_MIN_LITERAL)
                all.kids.push_back(stretch_node(st, f, lits));
        }
        for (const elem &e : es) {
            if (e.kind != 3 || depth >= 8)
                continue;
            std::vector<std::vector<elem>> sub;
            for (const std::string &b : regex_branches(e.alts[0])) {
                std::vector<elem> be;
                bool pure;
                regex_elems(b, &be, &pure);
                sub.push_back(be);
            }
            size_t mark = lits->size();
            md_gate_node g;
            forms inner = f;
            inner.anchored = false; /* a group's own start is not the match's */
            if (branches_need(sub, inner, lits, &g, depth + 1))
                all.kids.push_back(g);
            else
                lits->resize(mark);
        }
        if (all.kids.empty())
            return false;
        out->kids.push_back(all);
    }
    return !out->kids.empty();
}

/* One "$id = ... modifiers" entry, the "$" already read. */
bool read_string(cursor &c, str_info *si)
{
    si->id = "$" + read_ident(c);
    skip_space(c);
    if (peek(c) != '=')
        return fail(c, "expected = after a string identifier");
    c.p++;
    skip_space(c);
    int kind; /* 0 text, 1 hex, 2 regex */
    std::string body;
    bool nocase = false;
    std::vector<std::vector<elem>> branches;
    if (peek(c) == '"') {
        c.p++;
        kind = 0;
        if (!read_text(c, &body))
            return false;
        std::vector<elem> es;
        for (char ch : body)
            es.push_back({0, (uint8_t)ch, {}});
        branches = {es};
    } else if (peek(c) == '{') {
        c.p++;
        kind = 1;
        std::vector<elem> es;
        if (!hex_elems(c, &es, false))
            return false;
        branches = {es};
    } else if (peek(c) == '/') {
        c.p++;
        kind = 2;
        if (!read_regex(c, &body, &nocase))
            return false;
        int depth = 0, deepest = 0;
        for (size_t i = 0; i < body.size(); i++) {
            if (body[i] == '\\')
                i++;
            else if (body[i] == '(')
                deepest = std::max(deepest, ++depth);
            else if (body[i] == ')')
                depth--;
        }
        if (deepest > MAX_NESTING)
            body = "."; /* read as nothing fixed */
        for (const std::string &b : regex_branches(body)) {
            std::vector<elem> es;
            bool pure;
            regex_elems(b, &es, &pure);
            branches.push_back(es);
        }
    } else {
        return fail(c, "expected a string value");
    }
    bool ascii = false, wide = false;
    std::string odd;
    for (;;) {
        skip_space(c);
        size_t save = c.p;
        std::string m = read_ident(c);
        if (m == "ascii") {
            ascii = true;
        } else if (m == "wide") {
            wide = true;
        } else if (m == "nocase") {
            nocase = true;
        } else if (m == "fullword" || m == "private") {
        } else if (m == "xor" || m == "base64" || m == "base64wide") {
            odd = m;
            skip_space(c);
            if (peek(c) == '(') {
                while (!at_end(c) && peek(c) != ')') {
                    if (peek(c) == '"') {
                        c.p++;
                        std::string ignored;
                        if (!read_text(c, &ignored))
                            return false;
                    } else {
                        c.p++;
                    }
                }
                c.p++;
            }
        } else {
            c.p = save;
            break;
        }
    }
    if (!ascii && !wide)
        ascii = true;
    si->ok = false;
    if (!odd.empty()) {
        si->why = si->id + " is " + odd;
        return true;
    }
    /* A hex string is one branch whose first element begins every match;
     * a text string's bytes are its whole match. */
    forms f{ascii, wide, nocase, kind == 0, kind != 2 && branches.size() == 1};
    si->ok = branches_need(branches, f, &si->literals, &si->need, 0);
    if (!si->ok) {
        si->why = si->id + " has no literal of " + std::to_string(MD_GATE_MIN_LITERAL) + " bytes";
        si->literals.clear();
    }
    return true;
}

/* ---- Conditions ------------------------------------------------------------ */

enum tok_kind { T_ID, T_STR, T_CNT, T_OFF, T_LEN, T_INT, T_OTHER, T_PUNCT };

struct tok {
    tok_kind kind;
    std::string s; /* identifier (with its $ # @ ! sigil), or punctuation */
    long long v;   /* T_INT: the value */
};

bool read_condition(cursor &c, std::vector<tok> *out)
{
    for (;;) {
        skip_space(c);
        if (at_end(c))
            return fail(c, "rule without its closing brace");
        char ch = peek(c);
        if (ch == '}') {
            c.p++;
            return true;
        }
        if (ch == '$' || ch == '#' || ch == '@' || (ch == '!' && peek(c, 1) != '=')) {
            c.p++;
            std::string name = read_ident(c);
            tok_kind k = ch == '$' ? T_STR : ch == '#' ? T_CNT : ch == '@' ? T_OFF : T_LEN;
            std::string s = std::string("$") + name;
            if (ch == '$' && peek(c) == '*') {
                c.p++;
                s += '*';
            }
            out->push_back({k, s, 0});
        } else if (isdigit((unsigned char)ch)) {
            size_t b = c.p;
            while (ident_char(peek(c)))
                c.p++;
            std::string num = c.t.substr(b, c.p - b);
            if (peek(c) == '.' && isdigit((unsigned char)peek(c, 1))) {
                c.p++;
                while (isdigit((unsigned char)peek(c)))
                    c.p++;
                out->push_back({T_OTHER, "float", 0});
                continue;
            }
            char *end = nullptr;
            long long v = strtoll(num.c_str(), &end, 0);
            std::string rest = end != nullptr ? end : "";
            if (rest == "KB")
                v *= 1024;
            else if (rest == "MB")
                v *= 1024 * 1024;
            else if (!rest.empty())
                return fail(c, "bad number");
            out->push_back({T_INT, num, v});
        } else if (ident_char(ch)) {
            out->push_back({T_ID, read_ident(c), 0});
        } else if (ch == '"') {
            c.p++;
            std::string s;
            if (!read_text(c, &s))
                return false;
            out->push_back({T_OTHER, "text", 0});
        } else if (ch == '/') {
            c.p++;
            std::string body;
            bool nc;
            if (!read_regex(c, &body, &nc))
                return false;
            out->push_back({T_OTHER, "regex", 0});
        } else {
            static const char *two[] = {"..", "==", "!=", "<=", ">=", "<<", ">>"};
            std::string p(1, ch);
            for (const char *t : two)
                if (ch == t[0] && peek(c, 1) == t[1])
                    p = t;
            c.p += p.size();
            out->push_back({T_PUNCT, p, 0});
        }
    }
}

/* A fact about windows the condition is true in: need holds of them. */
struct req {
    bool ok;
    std::string why;
    std::vector<md_gate_literal> literals;
    md_gate_node need;
    bool is_dollar = false; /* exactly "the loop's current string matched" */
};

/* How rare what a node asks for is, by the length of its literals: all of
 * several is as rare as the rarest, one of several as the commonest. */
size_t quality(const md_gate_node &n, const std::vector<md_gate_literal> &lits)
{
    size_t q = n.op == 1 ? 0 : SIZE_MAX;
    if (n.op == 0)
        for (uint32_t i : n.lits)
            q = std::min(q, lits[i].bytes.size());
    for (const md_gate_node &k : n.kids)
        q = n.op == 1 ? std::max(q, quality(k, lits)) : std::min(q, quality(k, lits));
    return q == SIZE_MAX ? 0 : q;
}

size_t quality(const req &r)
{
    return r.ok ? quality(r.need, r.literals) : 0;
}

req none(const std::string &why)
{
    return {false, why, {}, {}};
}


/* a's and b's facts joined by op (1 both hold, 2 one of them does); a run
 * of the same op stays one node, so long chains stay flat and cheap. */
req join(req a, const req &b, int op)
{
    md_gate_node nb = b.need;
    md_gate_shift(&nb, (uint32_t)a.literals.size());
    a.literals.insert(a.literals.end(), b.literals.begin(), b.literals.end());
    if (a.need.op != op) {
        md_gate_node top{op, {}, {}};
        top.kids.push_back(std::move(a.need));
        a.need = std::move(top);
    }
    if (nb.op == op)
        for (md_gate_node &k : nb.kids)
            a.need.kids.push_back(std::move(k));
    else
        a.need.kids.push_back(std::move(nb));
    a.is_dollar = false;
    return a;
}

/* Both facts hold: as many as are known. */
req both(req a, const req &b)
{
    if (!a.ok)
        return b.ok ? b : a;
    if (!b.ok)
        return a;
    return join(std::move(a), b, 1);
}

req together(req a, const req &b)
{
    if (!a.ok)
        return a;
    if (!b.ok)
        return b;
    return join(std::move(a), b, 2);
}

struct cond_ctx {
    const std::vector<str_info> *strings;
    const std::map<std::string, const md_gate_rule *> *rules;
    std::vector<std::string> dollar;    /* the strings "$" stands for in a for-of */
    std::vector<std::string> variables; /* loop variables in scope */
};

req of_string(const cond_ctx &x, const std::string &id)
{
    for (const str_info &s : *x.strings)
        if (s.id == id)
            return s.ok ? req{true, "", s.literals, s.need} : none(s.why);
    return none("unknown string " + id);
}

/* The strings a set names: "them", or "( $a, $b*, ... )" from tokens. */
bool string_set(const cond_ctx &x, const std::vector<tok> &t, size_t b, size_t e, std::vector<std::string> *out)
{
    if (e == b + 1 && t[b].kind == T_ID && t[b].s == "them") {
        for (const str_info &s : *x.strings)
            out->push_back(s.id);
        return !out->empty();
    }
    if (e < b + 2 || t[b].s != "(" || t[e - 1].s != ")")
        return false;
    for (size_t i = b + 1; i < e - 1; i++) {
        if (t[i].kind == T_PUNCT && t[i].s == ",")
            continue;
        if (t[i].kind != T_STR)
            return false;
        const std::string &p = t[i].s;
        bool wild = p.back() == '*';
        std::string stem = wild ? p.substr(0, p.size() - 1) : p;
        for (const str_info &s : *x.strings)
            if (wild ? s.id.compare(0, stem.size(), stem) == 0 : s.id == stem)
                out->push_back(s.id);
    }
    return !out->empty();
}

req of_set(const cond_ctx &x, const std::vector<std::string> &set)
{
    req r = none("empty set");
    for (size_t i = 0; i < set.size(); i++)
        r = i == 0 ? of_string(x, set[i]) : together(std::move(r), of_string(x, set[i]));
    return r;
}

/* At least n strings of the set matched: then one of any set.size() - n + 1
 * of them did, and the ones with the longest literals are taken; all of
 * them: each did. */
req of_at_least(const cond_ctx &x, const std::vector<std::string> &set, long long n)
{
    std::vector<req> each;
    for (const std::string &id : set)
        each.push_back(of_string(x, id));
    std::stable_sort(each.begin(), each.end(), [](const req &a, const req &b) {
        return a.ok != b.ok ? a.ok : quality(a) > quality(b);
    });
    if (n >= (long long)set.size()) {
        /* All of them: each one that has literals is needed. */
        req r = each[0];
        for (size_t i = 1; i < each.size(); i++)
            r = both(std::move(r), each[i]);
        return r;
    }
    size_t keep = set.size() - (size_t)(n < 1 ? 1 : n) + 1;
    req r = none("empty set");
    for (size_t i = 0; i < keep && i < each.size(); i++)
        r = i == 0 ? each[i] : together(std::move(r), each[i]);
    return r;
}

/* How many members a quantifier needs true: any 1, all the whole set, N. */
long long needed(const tok &q, size_t set_size)
{
    if (q.kind == T_ID && q.s == "all")
        return (long long)set_size;
    if (q.kind == T_INT)
        return q.v;
    return 1;
}

/* The index just past the parenthesis that closes the one at b, or e. */
size_t closing(const std::vector<tok> &t, size_t b, size_t e)
{
    int depth = 0;
    for (size_t i = b; i < e; i++) {
        if (t[i].kind != T_PUNCT)
            continue;
        if (t[i].s == "(" || t[i].s == "[")
            depth++;
        else if ((t[i].s == ")" || t[i].s == "]") && --depth == 0)
            return i + 1;
    }
    return e;
}

/* A quantifier that needs at least one true member: any, all (over a set
 * that is never empty) or a positive count. */
bool needs_one(const tok &q, bool all_allowed)
{
    if (q.kind == T_ID && q.s == "any")
        return true;
    if (q.kind == T_ID && q.s == "all")
        return all_allowed;
    return q.kind == T_INT && q.v >= 1;
}

req analyse(const cond_ctx &x, const std::vector<tok> &t, size_t b, size_t e);
bool split_at(const std::vector<tok> &t, size_t b, size_t e, const char *word,
              std::vector<std::pair<size_t, size_t>> *parts);

/* N when one top-level "and" term of [b, e) is "@a[var] % N == 0" with N a
 * power of two above 1 written as yara reads it (decimal or 0x), else 0. */
uint32_t offset_multiple(const std::vector<tok> &t, size_t b, size_t e, const std::string &var, const std::string &id)
{
    while (e > b + 1 && t[b].s == "(" && closing(t, b, e) == e) {
        b++;
        e--;
    }
    std::vector<std::pair<size_t, size_t>> parts;
    if (split_at(t, b, e, "or", &parts))
        return 0;
    parts.clear();
    split_at(t, b, e, "and", &parts);
    for (std::pair<size_t, size_t> p : parts) {
        size_t i = p.first, j = p.second;
        while (j > i + 1 && t[i].s == "(" && closing(t, i, j) == j) {
            i++;
            j--;
        }
        if (j != i + 8 || t[i].kind != T_OFF || t[i].s != id || t[i + 1].s != "[" || t[i + 2].kind != T_ID ||
            t[i + 2].s != var || t[i + 3].s != "]" || t[i + 4].s != "%" || t[i + 5].kind != T_INT ||
            t[i + 6].s != "==" || t[i + 7].kind != T_INT || t[i + 7].v != 0)
            continue;
        const std::string &text = t[i + 5].s;
        long long n = t[i + 5].v;
        /* strtoll reads "010" as octal; yara as ten. */
        bool plain = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 || text[0] != '0';
        if (plain && n > 1 && n <= (1ll << 30) && (n & (n - 1)) == 0)
            return (uint32_t)n;
    }
    return 0;
}

req analyse_term(const cond_ctx &x, const std::vector<tok> &t, size_t b, size_t e)
{
    if (b >= e)
        return none("condition not understood");
    const tok &f = t[b];
    if (f.kind == T_PUNCT && f.s == "(" && closing(t, b, e) == e)
        return analyse(x, t, b + 1, e - 1);
    if (f.kind == T_ID && f.s == "not")
        return none("condition: not");
    if (f.kind == T_STR && f.s.back() != '*' &&
        (e == b + 1 || (t[b + 1].kind == T_ID && (t[b + 1].s == "at" || t[b + 1].s == "in")))) {
        if (f.s == "$") {
            if (x.dollar.empty())
                return none("condition: $ outside a loop");
            req r = of_set(x, x.dollar);
            r.is_dollar = true;
            return r;
        }
        return of_string(x, f.s);
    }
    if (f.kind == T_CNT && e == b + 3 && t[b + 1].kind == T_PUNCT && t[b + 2].kind == T_INT && f.s != "$") {
        const std::string &op = t[b + 1].s;
        long long k = t[b + 2].v;
        if ((op == ">" && k >= 0) || ((op == ">=" || op == "==") && k >= 1))
            return of_string(x, f.s);
        return none("condition: a count that may be 0");
    }
    if (e >= b + 3 && t[b + 1].kind == T_ID && t[b + 1].s == "of" && needs_one(f, true)) {
        size_t set_end = t[b + 2].s == "them" ? b + 3 : closing(t, b + 2, e);
        bool tail_ok = set_end == e || (t[set_end].kind == T_ID && t[set_end].s == "in" &&
                                        closing(t, set_end + 1, e) == e);
        std::vector<std::string> set;
        if (tail_ok && string_set(x, t, b + 2, set_end, &set))
            return of_at_least(x, set, needed(f, set.size()));
        return none("condition: a string set not understood");
    }
    if (f.kind == T_ID && f.s == "for" && e >= b + 4) {
        /* for Q ... : ( E ) */
        size_t colon = b + 2;
        while (colon < e && !(t[colon].kind == T_PUNCT && t[colon].s == ":")) {
            if (t[colon].kind == T_PUNCT && t[colon].s == "(")
                colon = closing(t, colon, e);
            else
                colon++;
        }
        if (colon + 1 >= e || t[colon + 1].s != "(" || closing(t, colon + 1, e) != e)
            return none("condition: a for loop not understood");
        const tok &q = t[b + 1];
        cond_ctx inner = x;
        if (t[b + 2].kind == T_ID && t[b + 2].s == "of") {
            std::vector<std::string> set;
            if (!needs_one(q, true) || !string_set(x, t, b + 3, colon, &set))
                return none("condition: a for loop over strings not understood");
            /* The body may be true for a string that did not match: only
             * what the body requires counts. */
            inner.dollar = set;
            req body = analyse(inner, t, colon + 2, e - 1);
            if (body.ok && body.is_dollar)
                return of_at_least(x, set, needed(q, set.size()));
            body.is_dollar = false;
            return body;
        }
        if (!needs_one(q, false))
            return none("condition: for all over a range, true when the range is empty");
        size_t in = b + 2;
        while (in < colon && !(t[in].kind == T_ID && t[in].s == "in")) {
            if (t[in].kind == T_ID)
                inner.variables.push_back(t[in].s);
            in++;
        }
        req body = analyse(inner, t, colon + 2, e - 1);
        body.is_dollar = false; /* "$" of an enclosing for-of, true for one i: still that string */
        /* (k .. #a) with k >= 1 is empty unless $a matched. */
        if (colon == in + 6 && t[in + 1].s == "(" && t[in + 2].kind == T_INT && t[in + 2].v >= 1 &&
            t[in + 3].s == ".." && t[in + 4].kind == T_CNT && t[in + 4].s != "$" && t[in + 5].s == ")") {
            req s = of_string(x, t[in + 4].s);
            /* One variable, and the body asks its match's offset to be a
             * multiple of N: the literals that begin the string must be at
             * such an offset. */
            uint32_t n = in == b + 3 ? offset_multiple(t, colon + 2, e - 1, t[b + 2].s, t[in + 4].s) : 0;
            if (s.ok && n > 1)
                for (md_gate_literal &l : s.literals)
                    l.align = l.at_start ? n : 0;
            return both(s, body);
        }
        return body;
    }
    if (f.kind == T_ID && e == b + 1 &&
        std::find(x.variables.begin(), x.variables.end(), f.s) == x.variables.end()) {
        auto it = x.rules->find(f.s);
        if (it != x.rules->end()) {
            const md_gate_rule *r = it->second;
            return r->gated ? req{true, "", r->literals, r->need} : none("refers to ungated rule " + r->name);
        }
    }
    return none("condition: " + f.s + " needs no string");
}

/* Splits [b, e) at the top-level keyword word; false when it is absent. */
bool split_at(const std::vector<tok> &t, size_t b, size_t e, const char *word, std::vector<std::pair<size_t, size_t>> *parts)
{
    int depth = 0;
    size_t start = b;
    for (size_t i = b; i < e; i++) {
        if (t[i].kind == T_PUNCT && (t[i].s == "(" || t[i].s == "["))
            depth++;
        else if (t[i].kind == T_PUNCT && (t[i].s == ")" || t[i].s == "]"))
            depth--;
        else if (depth == 0 && t[i].kind == T_ID && t[i].s == word) {
            parts->push_back({start, i});
            start = i + 1;
        }
    }
    parts->push_back({start, e});
    return parts->size() > 1;
}

req analyse(const cond_ctx &x, const std::vector<tok> &t, size_t b, size_t e)
{
    std::vector<std::pair<size_t, size_t>> parts;
    if (split_at(t, b, e, "or", &parts)) {
        req r = analyse(x, t, parts[0].first, parts[0].second);
        for (size_t i = 1; i < parts.size(); i++)
            r = together(std::move(r), analyse(x, t, parts[i].first, parts[i].second));
        return r;
    }
    parts.clear();
    if (split_at(t, b, e, "and", &parts)) {
        req r = analyse(x, t, parts[0].first, parts[0].second);
        for (size_t i = 1; i < parts.size(); i++)
            r = both(std::move(r), analyse(x, t, parts[i].first, parts[i].second));
        return r;
    }
    return analyse_term(x, t, b, e);
}

/* ---- Rules ----------------------------------------------------------------- */

bool read_meta_value(cursor &c)
{
    skip_space(c);
    if (peek(c) == '"') {
        c.p++;
        std::string ignored;
        return read_text(c, &ignored);
    }
    if (peek(c) == '-')
        c.p++;
    if (read_ident(c).empty())
        return fail(c, "bad meta value");
    return true;
}

bool read_rule(cursor &c, const std::map<std::string, const md_gate_rule *> &known, md_gate_rule *out)
{
    skip_space(c);
    out->name = read_ident(c);
    if (out->name.empty())
        return fail(c, "rule without a name");
    skip_space(c);
    if (peek(c) == ':') {
        c.p++;
        for (;;) {
            skip_space(c);
            if (read_ident(c).empty())
                break;
        }
    }
    skip_space(c);
    if (peek(c) != '{')
        return fail(c, "expected { after the rule name");
    c.p++;
    std::vector<str_info> strings;
    std::vector<tok> cond;
    bool have_condition = false;
    while (!have_condition) {
        skip_space(c);
        std::string section = read_ident(c);
        skip_space(c);
        if (section.empty() || peek(c) != ':')
            return fail(c, "expected a section");
        c.p++;
        if (section == "meta") {
            for (;;) {
                skip_space(c);
                size_t save = c.p;
                std::string key = read_ident(c);
                skip_space(c);
                if (key.empty() || peek(c) != '=') {
                    c.p = save;
                    break;
                }
                c.p++;
                if (!read_meta_value(c))
                    return false;
            }
        } else if (section == "strings") {
            for (;;) {
                skip_space(c);
                if (peek(c) != '$')
                    break;
                c.p++;
                str_info si;
                if (!read_string(c, &si))
                    return false;
                strings.push_back(si);
            }
        } else if (section == "condition") {
            if (!read_condition(c, &cond))
                return false;
            have_condition = true;
        } else {
            return fail(c, "unknown section");
        }
    }
    for (const str_info &s : strings)
        out->strings.push_back(s.id);
    cond_ctx x{&strings, &known, {}, {}};
    int depth = 0, deepest = 0;
    for (const tok &k : cond) {
        if (k.kind == T_PUNCT && (k.s == "(" || k.s == "["))
            deepest = std::max(deepest, ++depth);
        else if (k.kind == T_PUNCT && (k.s == ")" || k.s == "]"))
            depth--;
    }
    req r = deepest > 2 * MAX_NESTING ? none("condition nested too deeply") : analyse(x, cond, 0, cond.size());
    /* Names of rules in the condition; a name ending in * (a set of rules)
     * stands for every rule it can name. A loop variable or a module field
     * of a rule's name adds a rule needlessly, never leaves one out. */
    for (size_t i = 0; i < cond.size(); i++) {
        if (cond[i].kind != T_ID)
            continue;
        bool wild = i + 1 < cond.size() && cond[i + 1].kind == T_PUNCT && cond[i + 1].s == "*";
        for (const auto &k : known)
            if (wild ? k.first.compare(0, cond[i].s.size(), cond[i].s) == 0 : k.first == cond[i].s)
                out->refs.push_back(k.first);
    }
    out->gated = r.ok && !r.literals.empty();
    out->why = out->gated ? "" : (r.why.empty() ? "condition needs no string" : r.why);
    if (out->gated) {
        out->literals = r.literals;
        out->need = r.need;
    }
    return true;
}

} // namespace

void md_gate_shift(md_gate_node *n, uint32_t by)
{
    for (uint32_t &i : n->lits)
        i += by;
    for (md_gate_node &k : n->kids)
        md_gate_shift(&k, by);
}

bool md_gate_holds(const md_gate_node &need, const uint8_t *present)
{
    switch (need.op) {
    case 0:
        for (uint32_t i : need.lits)
            if (present[i])
                return true;
        return false;
    case 1:
        for (const md_gate_node &k : need.kids)
            if (!md_gate_holds(k, present))
                return false;
        return true;
    default:
        for (const md_gate_node &k : need.kids)
            if (md_gate_holds(k, present))
                return true;
        return false;
    }
}

int md_gate_analyse(const std::string &text, std::vector<md_gate_rule> *rules, std::string *error)
{
    cursor c{text, 0, ""};
    std::deque<md_gate_rule> found; /* pointers into it stay valid as it grows */
    std::map<std::string, const md_gate_rule *> known;
    for (const md_gate_rule &r : *rules)
        known[r.name] = &r;
    std::vector<std::string> imports;
    for (;;) {
        skip_space(c);
        if (at_end(c))
            break;
        size_t begin = c.p;
        std::string word = read_ident(c);
        if (word == "import") {
            skip_space(c);
            std::string module;
            if (peek(c) != '"' || (c.p++, !read_text(c, &module))) {
                fail(c, "bad import");
                break;
            }
            imports.push_back(module);
            continue;
        }
        bool global = false;
        while (word == "private" || word == "global") {
            global = global || word == "global";
            skip_space(c);
            word = read_ident(c);
        }
        if (word != "rule") {
            fail(c, word == "include" ? "include is not followed" : "expected a rule");
            break;
        }
        md_gate_rule r;
        if (!read_rule(c, known, &r))
            break;
        r.text = text.substr(begin, c.p - begin);
        r.global = global;
        r.imports = imports;
        found.push_back(r);
        known[found.back().name] = &found.back();
    }
    if (!c.err.empty()) {
        *error = c.err;
        return -1;
    }
    rules->insert(rules->end(), found.begin(), found.end());
    return 0;
}
