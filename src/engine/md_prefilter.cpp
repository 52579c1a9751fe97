/* The literal prefilter in front of libyara.
 *
 * At load, each rule is read from its source (md_gate.cpp) for what every
 * window it can be true in holds: this literal and one of those, say. When
 * every rule has such a need, a Hyperscan block database of all the
 * literals is built; a window is searched for them in each of its runs, and
 * when no rule's need holds of the literals found it cannot make any rule
 * true and is not given to libyara. A rule without literals
 * (its condition true without a string match, or strings without a fixed
 * run) means every window is matched, as without a prefilter.
 *
 * The database scans exactly the runs libyara would be given, each on its
 * own as libyara scans each memory block: a string match never spans two
 * runs, so a literal that straddles a window edge or a run edge is seen by
 * both exactly when libyara can see the match holding it. A literal that a
 * rule needs only at offsets that are a multiple of some power of two (the
 * start of a string whose condition asks that of its offset) counts only
 * where its first byte is at such an offset, taken as libyara takes it.
 *
 * Without Hyperscan in the build, on a CPU it does not support, or when the
 * database cannot be built, libyara matches every window; that is logged
 * once per set loaded. */
#include "md_internal.h"
#include "md_gate.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef KVO_HAVE_HYPERSCAN
#include <hs.h>
#endif

struct md_prefilter {
#ifdef KVO_HAVE_HYPERSCAN
    hs_database_t *db;
#endif
    uint64_t generation; /* tells a thread's scratch which database it was sized for */
    uint32_t literals;   /* the database's literals, ids 0 .. literals - 1 */
    std::vector<md_gate_node> needs; /* per gated rule, over those ids */
    /* Per id: its length, and the offsets it counts at (align - 1 masks
     * the low bits that must be clear; 0 for anywhere). */
    std::vector<uint32_t> lens;
    std::vector<uint64_t> masks;
};

/* The identifiers of a compiled rule's strings, in order, a string split
 * into chained parts counted once. */
static std::vector<std::string> compiled_string_ids(const YR_RULE *rule)
{
    std::vector<std::string> ids;
    const YR_STRING *string;
    yr_rule_strings_foreach(rule, string)
    {
        if (string->chained_to != nullptr)
            continue; /* a later part of a split string */
        ids.push_back(string->identifier);
    }
    return ids;
}

static std::string cut_list(const std::string &list)
{
    return list.size() > 700 ? list.substr(0, 700) + " ..." : list;
}

#ifdef KVO_HAVE_HYPERSCAN
static hs_database_t *compile_literals(const std::vector<md_gate_literal> &lits, std::string *why)
{
    std::vector<const char *> exprs;
    std::vector<size_t> lens;
    std::vector<unsigned> flags, ids;
    for (const md_gate_literal &l : lits) {
        exprs.push_back(l.bytes.data());
        lens.push_back(l.bytes.size());
        /* One report is enough for a literal that counts anywhere; one that
         * counts only at some offsets needs each of its places. */
        flags.push_back((l.align > 1 ? 0 : HS_FLAG_SINGLEMATCH) | (l.nocase ? HS_FLAG_CASELESS : 0));
        ids.push_back((unsigned)ids.size());
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    hs_error_t rc = hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), (unsigned)exprs.size(),
                                         HS_MODE_BLOCK, nullptr, &db, &err);
    if (rc != HS_SUCCESS) {
        *why = err != nullptr && err->message != nullptr ? err->message : "error " + std::to_string(rc);
        hs_free_compile_error(err);
        return nullptr;
    }
    return db;
}
#endif

static std::atomic<int> g_faults{0};
static std::atomic<bool> g_platform_said{false};

void md_prefilter_set_faults(int faults)
{
    g_faults.store(faults);
    g_platform_said.store(false); /* each test of it sees its own line */
}

#ifdef KVO_HAVE_HYPERSCAN
/* Whether Hyperscan runs on this CPU: asked once, and said once when not. */
static bool platform_valid(void)
{
    static std::once_flag once;
    static bool valid;
    std::call_once(once, [] { valid = hs_valid_platform() == HS_SUCCESS; });
    bool ok = valid && (g_faults.load() & MD_PF_FAULT_PLATFORM) == 0;
    if (!ok && !g_platform_said.exchange(true))
        MD_LOG(MD_LOG_WARN, "this CPU lacks what Hyperscan needs: no literal prefilter, libyara matches every "
                            "window of every rule set");
    return ok;
}

static void quiet_compiler(int, const char *, int, const YR_RULE *, const char *message, void *user)
{
    std::string *first = (std::string *)user;
    if (first->empty())
        *first = message;
}

/* The rules a window without any gated rule's literals must still be
 * matched with: every ungated rule, every global rule (where one is false
 * every rule is), and what those refer to, closed over. A rule's result
 * depends only on the window, its strings, the rules it names and the
 * global rules, so each of these rules is as true or false in that window
 * alone as among all the rules; the gated ones among them are false there.
 * Compiled apart from their own source text, in the order of the whole set.
 * Returns null (why says why) when that cannot be done soundly. */
static YR_RULES *compile_ungated(const md_rule_set *set, const std::vector<md_gate_rule> &gates,
                                 const std::vector<const md_gate_rule *> &of_rule, std::vector<uint32_t> *index,
                                 uint32_t *dependencies, std::string *why)
{
    std::map<std::string, size_t> by_name;
    for (size_t i = 0; i < gates.size(); i++)
        by_name[gates[i].name] = i;
    std::vector<uint8_t> take(gates.size(), 0);
    std::vector<size_t> todo;
    uint32_t ungated = 0;
    for (size_t r = 0; r < of_rule.size(); r++) {
        if (of_rule[r] == nullptr) {
            *why = std::string("rule ") + set->rules->rules_table[r].identifier + " is not known from its source";
            return nullptr;
        }
        ungated += of_rule[r]->gated ? 0 : 1;
        if (!of_rule[r]->gated || of_rule[r]->global)
            todo.push_back((size_t)(of_rule[r] - gates.data()));
    }
    while (!todo.empty()) {
        size_t g = todo.back();
        todo.pop_back();
        if (take[g])
            continue;
        take[g] = 1;
        for (const std::string &ref : gates[g].refs) {
            auto it = by_name.find(ref);
            if (it != by_name.end() && !take[it->second])
                todo.push_back(it->second);
        }
    }
    std::string imports, text;
    std::vector<std::string> modules;
    size_t taken = 0;
    for (size_t g = 0; g < gates.size(); g++) {
        if (!take[g])
            continue;
        taken++;
        for (const std::string &m : gates[g].imports)
            if (std::find(modules.begin(), modules.end(), m) == modules.end()) {
                modules.push_back(m);
                imports += "import \"" + m + "\"\n";
            }
        text += gates[g].text + "\n";
    }
    if (taken >= of_rule.size()) {
        *why = "the ungated rules depend on every rule";
        return nullptr;
    }
    *dependencies = (uint32_t)taken - ungated;
    std::string source = imports + text;
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
        *why = "no memory for a compiler";
        return nullptr;
    }
    std::string error;
    yr_compiler_set_callback(compiler, quiet_compiler, &error);
    YR_RULES *compiled = nullptr;
    bool ok = (g_faults.load() & MD_PF_FAULT_UNGATED) == 0 &&
              yr_compiler_add_string(compiler, source.c_str(), nullptr) == 0 &&
              yr_compiler_get_rules(compiler, &compiled) == ERROR_SUCCESS;
    yr_compiler_destroy(compiler);
    if (!ok) {
        *why = "they do not compile apart: " + (error.empty() ? std::string("refused") : error);
        return nullptr;
    }
    YR_RULES *rules = nullptr;
    md_rules_compact(compiled, &rules);
    /* Each of them must be the rule of the whole set it was taken for, in
     * the same order: same name, strings and visibility. */
    index->clear();
    const YR_RULE *rule;
    yr_rules_foreach(rules, rule)
    {
        if (index->size() >= rules->num_rules)
            break;
        uint32_t at = index->empty() ? 0 : index->back() + 1;
        while (at < set->rules->num_rules && strcmp(set->rules->rules_table[at].identifier, rule->identifier) != 0)
            at++;
        const YR_RULE *whole = at < set->rules->num_rules ? &set->rules->rules_table[at] : nullptr;
        if (whole == nullptr || compiled_string_ids(whole) != compiled_string_ids(rule) ||
            RULE_IS_PRIVATE(whole) != RULE_IS_PRIVATE(rule) || RULE_IS_GLOBAL(whole) != RULE_IS_GLOBAL(rule) ||
            strcmp(whole->ns->name, rule->ns->name) != 0) {
            *why = std::string("rule ") + rule->identifier + " compiled apart is not the rule of the whole set";
            yr_rules_destroy(rules);
            return nullptr;
        }
        index->push_back(at);
    }
    if (index->size() != taken) {
        *why = "compiled apart they are other rules";
        yr_rules_destroy(rules);
        return nullptr;
    }
    return rules;
}
#endif

void md_prefilter_build(md_rule_set *set, const std::vector<std::string> &sources, const char *rules_path,
                        bool sources_match)
{
    set->prefilter = nullptr;
    set->ungated = nullptr;
    set->ungated_index.clear();
    set->gated_rules = 0;
    set->ungated_rules = 0;
    const YR_RULES *rules = set->rules;
    std::vector<md_gate_rule> gates;
    std::string why_all;
    if (sources.empty())
        why_all = "compiled rules carry no source to read";
    else if (!sources_match)
        why_all = "a rule file changed while it was compiled";
    for (size_t i = 0; i < sources.size() && why_all.empty(); i++) {
        std::string error;
        if (md_gate_analyse(sources[i], &gates, &error) != 0)
            why_all = "source " + std::to_string(i + 1) + " not read: " + error;
    }
    if (!why_all.empty())
        gates.clear();

    std::vector<md_gate_literal> literals;
    std::vector<md_gate_node> needs;
    std::vector<const md_gate_rule *> of_rule; /* per rule of the set: its reading, or null */
    std::string ungated;
    const YR_RULE *rule;
    uint32_t n = 0;
    yr_rules_foreach(rules, rule)
    {
        if (n++ >= rules->num_rules)
            break;
        const md_gate_rule *g = nullptr;
        for (const md_gate_rule &c : gates)
            if (c.name == rule->identifier)
                g = &c;
        std::string why;
        if (!why_all.empty())
            why = why_all;
        else if (g == nullptr)
            why = "not found in the source";
        else if (g->strings != compiled_string_ids(rule))
            why = "its strings differ from the source's";
        else if (!g->gated)
            why = g->why;
        of_rule.push_back(why.empty() || (g != nullptr && !g->gated && g->strings == compiled_string_ids(rule))
                              ? g : nullptr);
        if (!why.empty()) {
            set->ungated_rules++;
            if (why_all.empty() || set->ungated_rules == 1)
                ungated += std::string(ungated.empty() ? "" : "; ") + rule->identifier + " (" + why + ")";
            continue;
        }
        set->gated_rules++;
        md_gate_node need = g->need;
        md_gate_shift(&need, (uint32_t)literals.size());
        needs.push_back(need);
        literals.insert(literals.end(), g->literals.begin(), g->literals.end());
    }
    if (set->gated_rules == 0) {
        MD_LOG(MD_LOG_INFO, "rules %s: none of the %u rules is gated by literals; every window is matched by "
                            "libyara: %s", rules_path, rules->num_rules, cut_list(ungated).c_str());
        return;
    }
#ifdef KVO_HAVE_HYPERSCAN
    std::string why;
    hs_database_t *db = nullptr;
    if (!platform_valid())
        return; /* said once for all sets */
    if ((g_faults.load() & MD_PF_FAULT_COMPILE) != 0)
        why = "refused for a test";
    else
        db = compile_literals(literals, &why);
    if (db == nullptr) {
        MD_LOG(MD_LOG_WARN, "rules %s: the literal database cannot be built (%s); every window is matched by "
                            "libyara", rules_path, why.c_str());
        return;
    }
    size_t bytes = 0;
    hs_database_size(db, &bytes);
    if (set->ungated_rules > 0) {
        uint32_t dependencies = 0;
        set->ungated = compile_ungated(set, gates, of_rule, &set->ungated_index, &dependencies, &why);
        if (set->ungated == nullptr) {
            hs_free_database(db);
            MD_LOG(MD_LOG_INFO, "rules %s: %u of %u rules gated by literals, but the others cannot be matched "
                                "apart (%s); every window is matched by libyara with every rule; not gated: %s",
                   rules_path, set->gated_rules, rules->num_rules, why.c_str(), cut_list(ungated).c_str());
            return;
        }
        MD_LOG(MD_LOG_INFO, "rules %s: %u of %u rules gated by %zu literals (%zu KiB of database); windows holding "
                            "none of them are matched with only the %u others and %u rules they depend on; not "
                            "gated: %s", rules_path, set->gated_rules, rules->num_rules, literals.size(),
               bytes >> 10, set->ungated_rules, dependencies, cut_list(ungated).c_str());
    } else {
        MD_LOG(MD_LOG_INFO, "rules %s: all %u rules gated by %zu literals (%zu KiB of database); windows holding "
                            "none of them are not matched", rules_path, set->gated_rules, literals.size(),
               bytes >> 10);
    }
    md_prefilter *pf = new md_prefilter();
    pf->db = db;
    pf->generation = set->generation;
    pf->literals = (uint32_t)literals.size();
    pf->needs.swap(needs);
    for (const md_gate_literal &l : literals) {
        pf->lens.push_back((uint32_t)l.bytes.size());
        pf->masks.push_back(l.align > 1 ? l.align - 1 : 0);
    }
    set->prefilter = pf;
#else
    (void)of_rule;
    MD_LOG(MD_LOG_INFO, "rules %s: %u of %u rules gated by %zu literals, but this build has no Hyperscan; every "
                        "window is matched by libyara%s%s", rules_path, set->gated_rules, rules->num_rules,
           literals.size(), ungated.empty() ? "" : "; not gated: ", cut_list(ungated).c_str());
#endif
}

void md_prefilter_free(md_prefilter *pf)
{
    if (pf == nullptr)
        return;
#ifdef KVO_HAVE_HYPERSCAN
    hs_free_database(pf->db);
#endif
    delete pf;
}

#ifdef KVO_HAVE_HYPERSCAN
/* Each thread's scratch, grown to fit every database it has scanned with,
 * and which literals the window being searched holds. */
struct md_hs_scratch {
    hs_scratch_t *scratch = nullptr;
    std::vector<uint64_t> sized_for;
    std::vector<uint8_t> present;
    bool any;
    const md_prefilter *pf; /* the database being scanned with */
    uint64_t base;          /* the offset libyara gives the run being scanned */
    ~md_hs_scratch() { hs_free_scratch(scratch); }
};
static thread_local md_hs_scratch t_scratch;

/* to is the offset just past the literal in the run. A literal that counts
 * only at some offsets is taken where its first byte's offset, as libyara
 * reports a match there, is one of them. */
static int on_literal(unsigned int id, unsigned long long, unsigned long long to, unsigned int, void *user)
{
    md_hs_scratch *t = (md_hs_scratch *)user;
    if (id >= t->present.size())
        return 0;
    if (t->pf->masks[id] != 0 && ((t->base + to - t->pf->lens[id]) & t->pf->masks[id]) != 0)
        return 0;
    t->present[id] = 1;
    t->any = true;
    return 0;
}
#endif

/* True when some gated rule's need holds of the literals in the runs read,
 * and whenever that cannot be told. */
static bool may_match(const md_prefilter *pf, const uint8_t *buf, const std::vector<md_span> &spans)
{
#ifdef KVO_HAVE_HYPERSCAN
    md_hs_scratch &t = t_scratch;
    bool sized = false;
    for (uint64_t g : t.sized_for)
        sized = sized || g == pf->generation;
    if (!sized) {
        if (hs_alloc_scratch(pf->db, &t.scratch) != HS_SUCCESS)
            return true;
        if (t.sized_for.size() >= 64)
            t.sized_for.clear(); /* still fits those: scratch only grows */
        t.sized_for.push_back(pf->generation);
    }
    t.present.assign(pf->literals, 0);
    t.any = false;
    t.pf = pf;
    for (const md_span &sp : spans) {
        /* Hyperscan takes at most 4 GiB at once; runs are far shorter. */
        if (sp.len > UINT32_MAX)
            return true;
        /* libyara is given each run as a block based at its offset in the
         * window (md_scan.cpp), so a string's offsets are window offsets. */
        t.base = sp.offset;
        hs_error_t rc = hs_scan(pf->db, (const char *)buf + sp.offset, (unsigned)sp.len, 0, t.scratch, on_literal,
                                &t);
        if (rc != HS_SUCCESS)
            return true; /* not a proof */
    }
    if (!t.any)
        return false;
    for (const md_gate_node &need : pf->needs)
        if (md_gate_holds(need, t.present.data()))
            return true;
    return false;
#else
    (void)pf;
    (void)buf;
    (void)spans;
    return true;
#endif
}

int md_prefilter_choose(const md_rule_set *set, const uint8_t *buf, const std::vector<md_span> &spans)
{
    if (set->prefilter == nullptr || may_match(set->prefilter, buf, spans))
        return MD_MATCH_ALL;
    return set->ungated != nullptr ? MD_MATCH_UNGATED : MD_MATCH_NONE;
}

static std::atomic<bool> g_checking{false};
static std::atomic<uint64_t> g_errors{0};
static std::mutex g_first_mu;
static std::string g_first;

void md_prefilter_set_checking(bool on)
{
    g_checking.store(on);
}

bool md_prefilter_checking(void)
{
    return g_checking.load(std::memory_order_relaxed);
}

void md_prefilter_wrong(const char *rule_id, uint64_t address, uint64_t len)
{
    if (g_errors.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(g_first_mu);
        char text[256];
        snprintf(text, sizeof text, "rule %s: the window at 0x%llx (%llu bytes) matched as the prefilter chose "
                 "differs from it matched with every rule", rule_id,
                 (unsigned long long)address, (unsigned long long)len);
        g_first = text;
    }
}

uint64_t md_prefilter_errors(std::string *first)
{
    std::lock_guard<std::mutex> lock(g_first_mu);
    *first = g_first;
    return g_errors.load();
}
