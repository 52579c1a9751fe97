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
 * both exactly when libyara can see the match holding it.
 *
 * Without Hyperscan in the build, on a CPU it does not support, or when the
 * database cannot be built, libyara matches every window; that is logged
 * once per set loaded. */
#include "md_internal.h"
#include "md_gate.h"

#include <atomic>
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
        flags.push_back(HS_FLAG_SINGLEMATCH | (l.nocase ? HS_FLAG_CASELESS : 0));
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

void md_prefilter_build(md_rule_set *set, const std::vector<std::string> &sources, const char *rules_path,
                        bool sources_match)
{
    set->prefilter = nullptr;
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
    if (set->ungated_rules > 0) {
        MD_LOG(MD_LOG_INFO, "rules %s: %u of %u rules gated by literals; every window is matched by libyara, as "
                        "these rules see every window: %s", rules_path, set->gated_rules, rules->num_rules,
                        cut_list(ungated).c_str());
        return;
    }
#ifdef KVO_HAVE_HYPERSCAN
    std::string why;
    if (hs_valid_platform() != HS_SUCCESS) {
        why = "this CPU lacks what Hyperscan needs";
    } else if (hs_database_t *db = compile_literals(literals, &why)) {
        md_prefilter *pf = new md_prefilter();
        pf->db = db;
        pf->generation = set->generation;
        pf->literals = (uint32_t)literals.size();
        pf->needs.swap(needs);
        set->prefilter = pf;
        size_t bytes = 0;
        hs_database_size(db, &bytes);
        MD_LOG(MD_LOG_INFO, "rules %s: all %u rules gated by %zu literals (%zu KiB of database); windows holding "
                        "none of them are not matched", rules_path, set->gated_rules, literals.size(), bytes >> 10);
        return;
    }
    MD_LOG(MD_LOG_WARN, "rules %s: the literal database cannot be built (%s); every window is matched by libyara",
                    rules_path, why.c_str());
#else
    MD_LOG(MD_LOG_INFO, "rules %s: all %u rules gated by %zu literals, but this build has no Hyperscan; every "
                    "window is matched by libyara", rules_path, set->gated_rules, literals.size());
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
    ~md_hs_scratch() { hs_free_scratch(scratch); }
};
static thread_local md_hs_scratch t_scratch;

static int on_literal(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *user)
{
    md_hs_scratch *t = (md_hs_scratch *)user;
    if (id < t->present.size())
        t->present[id] = 1;
    t->any = true;
    return 0;
}
#endif

bool md_prefilter_may_match(const md_prefilter *pf, const uint8_t *buf, const std::vector<md_span> &spans)
{
    if (pf == nullptr)
        return true;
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
    for (const md_span &sp : spans) {
        /* Hyperscan takes at most 4 GiB at once; runs are far shorter. */
        if (sp.len > UINT32_MAX)
            return true;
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
    (void)buf;
    (void)spans;
    return true;
#endif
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
        snprintf(text, sizeof text, "rule %s true in the window at 0x%llx (%llu bytes) kept from libyara", rule_id,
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
