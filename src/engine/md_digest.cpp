/* The window table: across scans of one process instance with one compiled
 * rule set, a window whose bytes are what they were at its last scan gives
 * the result it gave then, so it is read (reading is cheap) but not matched
 * again; its result comes from the table, rules and all.
 *
 * The digest is SipHash-2-4 with a 128-bit output (libcrypto's; on Windows
 * md_siphash.cpp) under a key drawn from getrandom() (BCryptGenRandom) when
 * the scanner is created and never written
 * anywhere: without the key no one can build a window that collides with
 * the clean one it replaces. It covers the window's address, length, the
 * part it owns, which page runs were read, and their bytes, so a window that
 * moved, grew, or had pages come and go differs even when its bytes do not.
 *
 * Memory: 32 bytes per window (address, digest, where its rules are) plus 4
 * per rule it matched and a small record per process; the whole table is
 * held under digest_table_kib by dropping the processes scanned longest ago.
 * A process's windows are dropped when it is seen gone or its pid belongs to
 * another process (a few other processes are checked at each scan), and when
 * the rules or fast mode change. Used on the scanner's calling thread, but
 * for the digests (each thread its own hasher) and md_digest_find. */
#include "md_internal.h"

#ifdef _WIN32
#include "md_siphash.h"
#else
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string.h>
#ifndef _WIN32
#include <sys/random.h>
#endif
#include <utility>

/* A rule that matched the window without any string match. */
static const uint32_t UNLOCATED = 0x80000000u;
/* Processes checked for being gone at each scan. */
static const int SWEEP_PER_SCAN = 4;
/* Accounted per process beyond its windows and rules. */
static const uint64_t PROC_OVERHEAD = 160;

struct md_window_entry {
    uint64_t address;
    md_digest digest;
    uint32_t first; /* its rules: rules[first .. first + count) */
    uint32_t count;
};
static_assert(sizeof(md_window_entry) == 32, "a window costs 32 bytes in the table");

struct md_proc_windows {
    uint64_t rules_generation;
    uint32_t fast_mode;
    uint64_t last_used;
    uint64_t bytes; /* accounted in the table's total */
    std::vector<md_window_entry> windows; /* by address */
    std::vector<uint32_t> rules;
    /* Built by the scan in progress, in address order. */
    std::vector<md_window_entry> next_windows;
    std::vector<uint32_t> next_rules;
};

typedef std::pair<uint32_t, uint64_t> md_proc_key; /* pid, start time */

struct md_digest_table {
#ifdef _WIN32
    md_siphash mac;
#else
    EVP_MAC *mac;
    EVP_MAC_CTX *ctx;
#endif
    std::map<md_proc_key, md_proc_windows> procs;
    uint64_t bytes;
    uint64_t clock; /* scans begun */
    md_proc_key sweep_from;
    bool warned_cap;
};

md_digest_table *md_digest_create(void)
{
    unsigned char key[16];
    if (getrandom(key, sizeof key, 0) != (ssize_t)sizeof key) {
        MD_LOG(MD_LOG_WARN, "no random key for the window table (%s); every window is matched at every scan",
               strerror(errno));
        return nullptr;
    }
    md_digest_table *t = new md_digest_table();
#ifdef _WIN32
    md_siphash_init(&t->mac, key);
    bool keyed = true;
#else
    t->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    t->ctx = t->mac != nullptr ? EVP_MAC_CTX_new(t->mac) : nullptr;
    size_t size = sizeof(md_digest);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
    bool keyed = t->ctx != nullptr && EVP_MAC_init(t->ctx, key, sizeof key, params) == 1;
#endif
    explicit_bzero(key, sizeof key);
    if (!keyed) {
        MD_LOG(MD_LOG_WARN, "SipHash is not available from libcrypto; every window is matched at every scan");
        md_digest_destroy(t);
        return nullptr;
    }
    t->bytes = 0;
    t->clock = 0;
    t->sweep_from = {0, 0};
    t->warned_cap = false;
    return t;
}

void md_digest_destroy(md_digest_table *t)
{
    if (t == nullptr)
        return;
#ifdef _WIN32
    explicit_bzero(&t->mac, sizeof t->mac);
#else
    EVP_MAC_CTX_free(t->ctx); /* clears the key it holds */
    EVP_MAC_free(t->mac);
#endif
    delete t;
}

static uint64_t proc_bytes(const md_proc_windows &p)
{
    return PROC_OVERHEAD + (p.windows.capacity() + p.next_windows.capacity()) * sizeof(md_window_entry) +
           (p.rules.capacity() + p.next_rules.capacity()) * sizeof(uint32_t);
}

static void account(md_digest_table *t, md_proc_windows *p)
{
    uint64_t now = proc_bytes(*p);
    t->bytes = t->bytes - p->bytes + now;
    p->bytes = now;
}

static void drop(md_digest_table *t, std::map<md_proc_key, md_proc_windows>::iterator it)
{
    t->bytes -= it->second.bytes;
    t->procs.erase(it);
}

/* Drops the processes, among a few after the last one checked, that are
 * gone or whose pid now names another process. */
static void sweep(md_digest_table *t, const md_proc_key &current)
{
    auto it = t->procs.upper_bound(t->sweep_from);
    for (int n = 0; n < SWEEP_PER_SCAN && !t->procs.empty(); n++) {
        if (it == t->procs.end())
            it = t->procs.begin();
        md_proc_key key = it->first;
        t->sweep_from = key;
        md_proc_stat st;
        bool alive = md_proc_read_stat(key.first, &st) == 0 && st.starttime == key.second && st.state != 'Z' &&
                     st.state != 'X';
        if (!alive && key != current) {
            auto gone = it++;
            drop(t, gone);
        } else {
            ++it;
        }
        if (t->procs.size() <= 1)
            break;
    }
}

md_proc_windows *md_digest_begin(md_digest_table *t, uint32_t pid, uint64_t starttime, uint64_t rules_generation,
                                 uint32_t fast_mode)
{
    md_proc_key key = {pid, starttime};
    /* The same pid under another start time is another process. */
    for (auto it = t->procs.lower_bound({pid, 0}); it != t->procs.end() && it->first.first == pid;) {
        if (it->first.second != starttime)
            drop(t, it++);
        else
            ++it;
    }
    sweep(t, key);
    md_proc_windows &p = t->procs[key];
    if (p.rules_generation != rules_generation || p.fast_mode != fast_mode) {
        p.windows.clear();
        p.rules.clear();
        p.windows.shrink_to_fit();
        p.rules.shrink_to_fit();
        p.rules_generation = rules_generation;
        p.fast_mode = fast_mode;
    }
    p.last_used = ++t->clock;
    p.next_windows.clear();
    p.next_rules.clear();
    p.next_windows.reserve(p.windows.size());
    account(t, &p);
    return &p;
}

struct md_digest_hasher {
#ifdef _WIN32
    md_siphash mac;
#else
    EVP_MAC_CTX *ctx;
#endif
};

md_digest_hasher *md_digest_hasher_new(const md_digest_table *t)
{
    md_digest_hasher *h = new (std::nothrow) md_digest_hasher();
    if (h == nullptr)
        return nullptr;
#ifdef _WIN32
    h->mac = t->mac;
#else
    h->ctx = EVP_MAC_CTX_dup(t->ctx); /* the key with it */
    if (h->ctx == nullptr) {
        delete h;
        return nullptr;
    }
#endif
    return h;
}

void md_digest_hasher_free(md_digest_hasher *h)
{
    if (h == nullptr)
        return;
#ifdef _WIN32
    explicit_bzero(&h->mac, sizeof h->mac);
#else
    EVP_MAC_CTX_free(h->ctx);
#endif
    delete h;
}

void md_digest_window(md_digest_hasher *h, uint64_t address, uint64_t len, uint64_t owned,
                      const std::vector<md_span> &spans, const uint8_t *buf, md_digest *out)
{
    uint64_t head[4] = {address, len, owned, spans.size()};
#ifdef _WIN32
    md_siphash_reset(&h->mac);
    md_siphash_update(&h->mac, head, sizeof head);
    for (const md_span &sp : spans)
        md_siphash_update(&h->mac, &sp, sizeof sp);
    for (const md_span &sp : spans)
        md_siphash_update(&h->mac, buf + sp.offset, sp.len);
    md_siphash_final(&h->mac, out->v);
#else
    EVP_MAC_init(h->ctx, nullptr, 0, nullptr); /* same key, fresh state */
    EVP_MAC_update(h->ctx, (const unsigned char *)head, sizeof head);
    for (const md_span &sp : spans)
        EVP_MAC_update(h->ctx, (const unsigned char *)&sp, sizeof sp);
    for (const md_span &sp : spans)
        EVP_MAC_update(h->ctx, buf + sp.offset, sp.len);
    size_t n = 0;
    EVP_MAC_final(h->ctx, (unsigned char *)out->v, &n, sizeof out->v);
#endif
}

bool md_digest_find(const md_proc_windows *p, uint64_t address, const md_digest &d, std::vector<uint32_t> *owned,
                    std::vector<uint32_t> *unlocated)
{
    auto it = std::lower_bound(p->windows.begin(), p->windows.end(), address,
                               [](const md_window_entry &e, uint64_t a) { return e.address < a; });
    if (it == p->windows.end() || it->address != address || memcmp(&it->digest, &d, sizeof d) != 0)
        return false;
    owned->clear();
    unlocated->clear();
    for (uint32_t i = it->first; i < it->first + it->count; i++) {
        uint32_t r = p->rules[i];
        if (r & UNLOCATED)
            unlocated->push_back(r & ~UNLOCATED);
        else
            owned->push_back(r);
    }
    return true;
}

void md_digest_keep(md_proc_windows *p, uint64_t address, const md_digest &d, const std::vector<uint32_t> &owned,
                    const std::vector<uint32_t> &unlocated)
{
    md_window_entry e;
    e.address = address;
    e.digest = d;
    e.first = (uint32_t)p->next_rules.size();
    e.count = (uint32_t)(owned.size() + unlocated.size());
    p->next_rules.insert(p->next_rules.end(), owned.begin(), owned.end());
    for (uint32_t r : unlocated)
        p->next_rules.push_back(r | UNLOCATED);
    p->next_windows.push_back(e);
}

void md_digest_end(md_digest_table *t, md_proc_windows *p, uint32_t pid, bool complete, uint64_t cap_bytes)
{
    /* A scan cut short kept only the windows it reached: the rest keep
     * their entries for the next scan. */
    uint64_t reached = p->next_windows.empty() ? 0 : p->next_windows.back().address;
    if (!complete) {
        for (const md_window_entry &e : p->windows) {
            if (!p->next_windows.empty() && e.address <= reached)
                continue;
            md_window_entry moved = e;
            moved.first = (uint32_t)p->next_rules.size();
            p->next_rules.insert(p->next_rules.end(), p->rules.begin() + e.first, p->rules.begin() + e.first + e.count);
            p->next_windows.push_back(moved);
        }
    }
    p->windows.swap(p->next_windows);
    p->rules.swap(p->next_rules);
    p->next_windows = std::vector<md_window_entry>();
    p->next_rules = std::vector<uint32_t>();
    p->windows.shrink_to_fit();
    p->rules.shrink_to_fit();
    account(t, p);

    /* One process whose windows alone pass the limit keeps none: the others
     * are not dropped for it. */
    if (p->bytes > cap_bytes) {
        if (!t->warned_cap) {
            t->warned_cap = true;
            MD_LOG(MD_LOG_WARN, "the window table of pid %u (%llu KiB) exceeds scan.digest_table_kib; "
                   "such a process is matched whole at every scan", pid, (unsigned long long)(p->bytes >> 10));
        }
        p->windows = std::vector<md_window_entry>();
        p->rules = std::vector<uint32_t>();
        account(t, p);
    }
    /* Over the limit: the processes scanned longest ago go first. */
    while (t->bytes > cap_bytes) {
        auto oldest = t->procs.end();
        for (auto it = t->procs.begin(); it != t->procs.end(); ++it)
            if (&it->second != p && (oldest == t->procs.end() || it->second.last_used < oldest->second.last_used))
                oldest = it;
        if (oldest == t->procs.end())
            break;
        drop(t, oldest);
    }
}

void md_digest_counts(const md_digest_table *t, uint32_t *processes, uint64_t *windows, uint64_t *bytes)
{
    *processes = 0;
    *windows = 0;
    *bytes = 0;
    if (t == nullptr)
        return;
    *processes = (uint32_t)t->procs.size();
    for (const auto &kv : t->procs)
        *windows += kv.second.windows.size();
    *bytes = t->bytes;
}
