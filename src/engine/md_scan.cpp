/* Scanning one process: the chosen mappings are walked as runs of adjacent
 * regions, cut into windows of window_bytes that overlap the next window by
 * overlap_bytes. The calling thread reads each window with process_vm_readv
 * (only pages that /proc/PID/pagemap shows present or swapped, and for file
 * mappings under "modified" only their private copies; everything else stays
 * zero in the buffer and costs no read), hands it to a matching thread with
 * its own yara scanner, and delivers the results in address order: one event
 * 0 per window and rule, progress events, and the hit counts. Reading is in
 * md_read.cpp.
 *
 * libyara is given only the runs of pages that were read, as one block each
 * (yr_scanner_scan_mem_blocks), with the block's offset in the window as its
 * base: pages left zero cost no matching. The matching threads belong to the
 * scanner and live as long as it does; a plan of few windows is matched on
 * the calling thread, where a hand-over would cost more than it gains.
 *
 * A match belongs to the window in which it starts before the next window's
 * start; a rule whose matches all lie in the overlap is left to the next
 * window, which holds them too. So a match of up to overlap_bytes that
 * straddles a window edge is found, and reported once. */
#include "md_internal.h"
#include "jvm/md_jvm_decide.h"

#include "platform/clock.h"

#include <yara.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <thread>
#include <unistd.h>

/* Page map entries and reads go by the system page size. */
static const uint64_t PAGE = (uint64_t)sysconf(_SC_PAGESIZE);

/* Engine time, CPU time and the throttle's pauses go through the platform
 * clock (platform/clock.h), so that tests drive them on the virtual clock. */

struct md_job {
    uint64_t address;
    uint64_t len;    /* bytes in the buffer */
    uint64_t owned;  /* matches starting below this offset belong to this window */
    uint8_t *buf;
    std::vector<md_span> spans; /* the runs read: all that is matched */
    const md_rule_set *set;
    bool on_caller;  /* matched on the calling thread (its CPU time is the caller's) */
    int yr_rc;
    std::vector<uint32_t> owned_rules;
    std::vector<uint32_t> unlocated_rules; /* matched without any string match */
    uint64_t cpu_ns;
    bool done;
    md_digest digest;  /* with a window table: the window's digest */
    bool digested;     /* digest holds this window's digest */
    const md_proc_windows *windows; /* the process's window table, or null */
    md_digest_hasher *hasher;       /* this buffer's, with a window table */
    bool reused;       /* the result came from the window table, unmatched */
    bool use_prefilter; /* the strategy's prefilter key */
    int matched_with;  /* md_match_with: every rule, the ungated ones only, or none */
    md_job_strings strings; /* with report.string_matches: the reported rules' string matches */
};

/* The scanner's matching threads and the work they share with the calling
 * thread. Thread i matches with scanners[i]; the list changes only between
 * scans, under mu, when no job is queued. */
struct md_pool {
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<md_job *> queue;
    std::vector<YR_SCANNER *> scanners;
    std::vector<YR_SCANNER *> ungated_scanners; /* empty when the rules have no ungated set */
    std::vector<std::thread> threads;
    bool quit;
};

/* One matching of a window: with the set's rules (index null) or with its
 * ungated rules, whose index gives each its index in the set; the rules
 * found true go to owned and unlocated. */
struct md_match_ctx {
    md_job *job;
    const md_rule_set *set;
    const YR_RULES *rules;
    const std::vector<uint32_t> *index;
    std::vector<uint32_t> *owned, *unlocated;
    bool strings; /* the string matches are collected from this matching */
};

static int on_yara_message(YR_SCAN_CONTEXT *context, int message, void *message_data, void *user_data)
{
    if (message != CALLBACK_MSG_RULE_MATCHING)
        return CALLBACK_CONTINUE;
    md_match_ctx *ctx = (md_match_ctx *)user_data;
    const YR_RULE *rule = (const YR_RULE *)message_data;
    size_t idx = (size_t)(rule - ctx->rules->rules_table);
    if (ctx->index != nullptr)
        idx = idx < ctx->index->size() ? (*ctx->index)[idx] : SIZE_MAX;
    if (idx >= ctx->set->reportable.size() || !ctx->set->reportable[idx])
        return CALLBACK_CONTINUE;
    bool located = false, owned = false;
    const YR_STRING *string;
    yr_rule_strings_foreach(rule, string)
    {
        /* libyara packs its match records without alignment: read fields bytewise. */
        const char *m = (const char *)context->matches[string->idx].head;
        while (m != nullptr && !owned) {
            int64_t base, offset;
            memcpy(&base, m + offsetof(YR_MATCH, base), sizeof base);
            memcpy(&offset, m + offsetof(YR_MATCH, offset), sizeof offset);
            memcpy(&m, m + offsetof(YR_MATCH, next), sizeof m);
            located = true;
            owned = (uint64_t)(base + offset) < ctx->job->owned;
        }
        if (owned)
            break;
    }
    if (owned && ctx->strings && ctx->job->strings.wanted)
        md_strings_collect(&ctx->job->strings, context, rule, (uint32_t)idx, ctx->job->address);
    if (owned)
        ctx->owned->push_back((uint32_t)idx);
    else if (!located)
        ctx->unlocated->push_back((uint32_t)idx);
    return CALLBACK_CONTINUE;
}

/* The window's read runs as yara memory blocks. A block's base is its offset
 * in the window, so a match's base + offset is its offset in the window, as
 * with one block of the whole window, and filesize is the window's size. */
struct md_block_walk {
    YR_MEMORY_BLOCK block;
    const md_job *job;
    size_t next;
};

static const uint8_t *block_data(YR_MEMORY_BLOCK *block)
{
    return (const uint8_t *)block->context;
}

static YR_MEMORY_BLOCK *next_block(YR_MEMORY_BLOCK_ITERATOR *it)
{
    md_block_walk *w = (md_block_walk *)it->context;
    it->last_error = ERROR_SUCCESS;
    if (w->next >= w->job->spans.size())
        return nullptr;
    const md_span &sp = w->job->spans[w->next++];
    w->block.size = (size_t)sp.len;
    w->block.base = sp.offset;
    w->block.context = w->job->buf + sp.offset;
    w->block.fetch_data = block_data;
    return &w->block;
}

static YR_MEMORY_BLOCK *first_block(YR_MEMORY_BLOCK_ITERATOR *it)
{
    ((md_block_walk *)it->context)->next = 0;
    return next_block(it);
}

static uint64_t window_size(YR_MEMORY_BLOCK_ITERATOR *it)
{
    return ((md_block_walk *)it->context)->job->len;
}

static int scan_blocks(YR_SCANNER *scanner, md_match_ctx *ctx)
{
    yr_scanner_set_callback(scanner, on_yara_message, ctx);
    md_block_walk walk = {};
    walk.job = ctx->job;
    YR_MEMORY_BLOCK_ITERATOR it = {};
    it.context = &walk;
    it.first = first_block;
    it.next = next_block;
    it.file_size = window_size;
    it.last_error = ERROR_SUCCESS;
    return yr_scanner_scan_mem_blocks(scanner, &it);
}

/* Matches a window with the rules the prefilter chooses: scanner holds the
 * set's rules, ungated its ungated rules (null when it has none). */
static void match_window(YR_SCANNER *scanner, YR_SCANNER *ungated, md_job *job)
{
    uint64_t cpu0 = kvo_thread_cpu_ns();
    job->matched_with = job->use_prefilter ? md_prefilter_choose(job->set, job->buf, job->spans) : MD_MATCH_ALL;
    if (job->matched_with == MD_MATCH_UNGATED && ungated == nullptr)
        job->matched_with = MD_MATCH_ALL; /* no scanner for them: not expected, and never a loss */
    bool check = job->matched_with != MD_MATCH_ALL && md_prefilter_checking();
    /* A window the literal search proves clean for every rule is done
     * without a digest: searching it again on the next scan costs what its
     * digest would. Any other is looked up in the window table first. */
    if (job->windows != nullptr && job->hasher != nullptr && (job->matched_with != MD_MATCH_NONE || check)) {
        md_digest_window(job->hasher, job->address, job->len, job->owned, job->spans, job->buf, &job->digest);
        job->digested = true;
        if (md_digest_find(job->windows, job->address, job->digest, &job->owned_rules, &job->unlocated_rules)) {
            job->reused = true;
            job->yr_rc = ERROR_SUCCESS;
            job->cpu_ns = kvo_thread_cpu_ns() - cpu0;
            return;
        }
    }
    md_match_ctx all = {job, job->set, job->set->rules, nullptr, &job->owned_rules, &job->unlocated_rules, true};
    if (job->matched_with == MD_MATCH_NONE && !check) {
        job->yr_rc = ERROR_SUCCESS;
    } else if (job->matched_with == MD_MATCH_UNGATED && !check) {
        md_match_ctx some = all;
        some.rules = job->set->ungated;
        some.index = &job->set->ungated_index;
        job->yr_rc = scan_blocks(ungated, &some);
    } else {
        job->yr_rc = scan_blocks(scanner, &all);
    }
    job->cpu_ns = kvo_thread_cpu_ns() - cpu0;
    if (!check)
        return;
    /* The results of every rule are kept; the prefilter's choice must have
     * given the same. */
    std::vector<uint32_t> owned, unlocated;
    if (job->matched_with == MD_MATCH_UNGATED) {
        md_match_ctx some = {job, job->set, job->set->ungated, &job->set->ungated_index, &owned, &unlocated, false};
        scan_blocks(ungated, &some);
    }
    if (owned != job->owned_rules || unlocated != job->unlocated_rules) {
        const std::vector<uint32_t> &a = owned != job->owned_rules ? owned : unlocated;
        const std::vector<uint32_t> &b = owned != job->owned_rules ? job->owned_rules : job->unlocated_rules;
        uint32_t idx = 0;
        for (size_t i = 0; i < a.size() || i < b.size(); i++)
            if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
                idx = i < b.size() ? b[i] : a[i];
                break;
            }
        md_prefilter_wrong(job->set->records[idx].rule_id, job->address, job->len);
    }
}

static void matching_thread(md_pool *p, size_t index)
{
    for (;;) {
        md_job *job;
        YR_SCANNER *scanner, *ungated;
        {
            std::unique_lock<std::mutex> lock(p->mu);
            p->work_cv.wait(lock, [p] { return p->quit || !p->queue.empty(); });
            if (p->quit)
                return;
            job = p->queue.front();
            p->queue.pop_front();
            scanner = p->scanners[index];
            ungated = index < p->ungated_scanners.size() ? p->ungated_scanners[index] : nullptr;
        }
        match_window(scanner, ungated, job);
        {
            std::lock_guard<std::mutex> lock(p->mu);
            job->done = true;
        }
        p->done_cv.notify_all();
    }
}

/* ---- Reused resources --------------------------------------------------- */

static void pool_stop(md_pool *p)
{
    {
        std::lock_guard<std::mutex> lock(p->mu);
        p->quit = true;
    }
    p->work_cv.notify_all();
    for (std::thread &t : p->threads)
        t.join();
    p->threads.clear();
    p->quit = false;
}

/* Starts the pool's threads up to the count wanted (an existing pool of
 * another size is stopped first); returns how many run. */
static uint32_t pool_start(md_scanner_impl *s, uint32_t threads)
{
    if (s->pool == nullptr) {
        s->pool = new (std::nothrow) md_pool();
        if (s->pool == nullptr)
            return 0;
        s->pool->quit = false;
    }
    md_pool *p = s->pool;
    if (p->threads.size() > threads)
        pool_stop(p);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        p->scanners = s->yr_scanners;
        p->ungated_scanners = s->yr_ungated_scanners;
    }
    while (p->threads.size() < threads) {
        try {
            p->threads.emplace_back(matching_thread, p, p->threads.size());
        } catch (...) {
            break;
        }
    }
    return (uint32_t)p->threads.size();
}

uint32_t md_matching_threads(const md_strategy &g, long cpus)
{
    uint32_t threads = g.threads;
    if (cpus > 0 && threads > (uint32_t)cpus)
        threads = (uint32_t)cpus;
    /* Under a throttle, threads beyond the share in force only wait and hold
     * buffers: one core (100 %) is what the calling thread gives alone. */
    if (g.max_cpu_percent > 0) {
        uint32_t share = g.max_cpu_percent <= 100 ? 0 : (g.max_cpu_percent + 99) / 100;
        if (threads > share)
            threads = share;
    }
    return threads;
}

/* The yara scanners of both rule lists, and the set they were made for. */
static void destroy_scanners(md_scanner_impl *s)
{
    for (std::vector<YR_SCANNER *> *list : {&s->yr_scanners, &s->yr_ungated_scanners}) {
        for (YR_SCANNER *y : *list)
            yr_scanner_destroy(y);
        list->clear();
    }
    md_rules_unref(s->yr_scanners_rules);
    s->yr_scanners_rules = nullptr;
}

static int32_t prepare_resources(md_scanner_impl *s, uint32_t threads, uint32_t nbuf)
{
    uint32_t nscan = threads > 0 ? threads : 1;
    if (s->yr_scanners_rules != s->rules) {
        destroy_scanners(s);
        s->yr_scanners_rules = s->rules;
        md_rules_ref(s->rules);
    }
    while (s->yr_scanners.size() < nscan) {
        YR_SCANNER *y = nullptr;
        if (yr_scanner_create(s->rules->rules, &y) != ERROR_SUCCESS)
            return MD_ERR_NO_MEMORY;
        s->yr_scanners.push_back(y);
    }
    while (s->rules->ungated != nullptr && s->yr_ungated_scanners.size() < nscan) {
        YR_SCANNER *y = nullptr;
        if (yr_scanner_create(s->rules->ungated, &y) != ERROR_SUCCESS)
            return MD_ERR_NO_MEMORY;
        s->yr_ungated_scanners.push_back(y);
    }
    int flags = SCAN_FLAGS_PROCESS_MEMORY | (s->strategy.fast_mode ? SCAN_FLAGS_FAST_MODE : 0);
    for (std::vector<YR_SCANNER *> *list : {&s->yr_scanners, &s->yr_ungated_scanners})
        for (YR_SCANNER *y : *list) {
            yr_scanner_set_flags(y, flags);
            yr_scanner_set_timeout(y, (int)s->strategy.match_timeout_seconds);
        }
    uint64_t want = s->strategy.window_bytes + s->strategy.overlap_bytes;
    if (s->buffer_bytes != want) {
        for (uint8_t *b : s->buffers)
            free(b);
        s->buffers.clear();
        s->buffer_bytes = want;
    }
    while (s->buffers.size() < nbuf) {
        /* Aligned for huge pages: fewer TLB misses while the window is
         * copied in and matched. */
        void *b = nullptr;
        if (posix_memalign(&b, 2u << 20, want) != 0)
            return MD_ERR_NO_MEMORY;
        madvise(b, want, MADV_HUGEPAGE);
        s->buffers.push_back((uint8_t *)b);
    }
    return MD_OK;
}

/* The window table and its hashers, gone. */
static void drop_digests(md_scanner_impl *s)
{
    for (md_digest_hasher *h : s->hashers)
        md_digest_hasher_free(h);
    s->hashers.clear();
    md_digest_destroy(s->digests);
    s->digests = nullptr;
}

void md_scan_release(md_scanner_impl *s)
{
    if (s->pool != nullptr) {
        pool_stop(s->pool);
        delete s->pool;
        s->pool = nullptr;
    }
    destroy_scanners(s);
    for (uint8_t *b : s->buffers)
        free(b);
    s->buffers.clear();
    s->buffer_bytes = 0;
    drop_digests(s);
}

/* ---- The scan ----------------------------------------------------------- */

struct md_walk {
    const std::vector<md_run> *runs;
    size_t run;
    uint64_t next; /* start of the next window in the current run */
};

static bool next_window(md_walk *w, uint64_t window, uint64_t overlap, uint64_t *addr, uint64_t *len,
                        uint64_t *owned, size_t *run)
{
    while (w->run < w->runs->size()) {
        const md_run &r = (*w->runs)[w->run];
        if (w->next < r.start)
            w->next = r.start;
        if (w->next >= r.end) {
            w->run++;
            w->next = 0; /* the next run starts at its own start, however close */
            continue;
        }
        *addr = w->next;
        *run = w->run;
        if (w->next + window >= r.end) {
            *len = *owned = r.end - w->next;
        } else {
            *owned = window;
            *len = r.end - w->next < window + overlap ? r.end - w->next : window + overlap;
        }
        w->next += window;
        return true;
    }
    return false;
}

/* One scan from plan to end: what the parts below hand each other. */
struct md_scan_state {
    md_scanner_impl *s;
    md_scan_target *target;
    uint32_t pid;
    uint64_t start_ns;
    uint64_t callback_ns;
    uint64_t throttle_cpu_ns; /* matching threads' CPU time */
    uint64_t caller_cpu0;
    uint64_t last_progress_bytes;
    uint64_t last_progress_ns;
    std::vector<uint8_t> unlocated_done;
    bool cancelled;
    bool timeout_logged;
    /* The plan: the runs to walk, read through the reader. */
    md_reader reader;
    std::vector<md_run> runs;
    /* The jobs: one per buffer; free, or in flight in address order. */
    md_pool *pool; /* null: matched on the calling thread */
    std::vector<md_job> jobs;
    std::vector<md_job *> free_jobs;
    std::deque<md_job *> inflight;
    md_walk walk;
    bool more;
    uint32_t end_reason;
    /* This process's windows in the scanner's window table, or null. */
    md_proc_windows *windows;
    uint64_t starttime;
    bool maps_libjvm; /* the plan's mappings hold libjvm.so: a JVM to take the inventory of */
};

static uint64_t engine_ns(const md_scan_state *st)
{
    return kvo_monotonic_ns() - st->start_ns - st->callback_ns;
}

static void deliver(md_scan_state *st, int32_t event, void *data)
{
    if (st->s->callback == nullptr)
        return;
    uint64_t t0 = kvo_monotonic_ns();
    int32_t rc = st->s->callback(st->s->context, event, data, st->target);
    st->callback_ns += kvo_monotonic_ns() - t0;
    if (rc != 0 && !st->cancelled) {
        st->cancelled = true;
        st->s->stats.end_reason = MD_END_CANCELLED;
        MD_LOG(MD_LOG_INFO, "scan of pid %u stopped by the caller", st->pid);
    }
}

static void progress(md_scan_state *st, int32_t event)
{
    md_scan_stats &k = st->s->stats;
    md_progress_event ev = {k.span_done, k.span_total, k.bytes_read, st->pid, (uint32_t)k.windows_scanned};
    deliver(st, event, &ev);
    st->last_progress_bytes = k.bytes_read;
    st->last_progress_ns = engine_ns(st);
}

static void maybe_progress(md_scan_state *st)
{
    const md_strategy &g = st->s->strategy;
    const md_scan_stats &k = st->s->stats;
    bool by_bytes = g.progress_bytes > 0 && k.bytes_read - st->last_progress_bytes >= g.progress_bytes;
    bool by_time = g.progress_ms > 0 && engine_ns(st) - st->last_progress_ns >= (uint64_t)g.progress_ms * 1000000ull;
    if (by_bytes || by_time)
        progress(st, MD_EVENT_PROGRESS);
}

/* Results of one window, on the calling thread: hits, then one event 0 per rule. */
static void dispatch(md_scan_state *st, md_job *job)
{
    md_scanner_impl *s = st->s;
    md_scan_stats &k = s->stats;
    k.windows_scanned++;
    s->windows_prefiltered += job->matched_with == MD_MATCH_NONE ? 1 : 0;
    s->windows_ungated += job->matched_with == MD_MATCH_UNGATED ? 1 : 0;
    s->windows_reused += job->reused ? 1 : 0;
    for (const md_span &sp : job->spans)
        k.bytes_scanned += job->reused ? 0 : sp.len;
    if (!job->on_caller)
        st->throttle_cpu_ns += job->cpu_ns; /* the caller's own CPU time holds the rest */
    if (job->yr_rc != ERROR_SUCCESS && !st->timeout_logged) {
        st->timeout_logged = true;
        MD_LOG(MD_LOG_WARN, "pid %u: matching the window at 0x%llx failed (yara error %d%s); the scan goes on",
               st->pid, (unsigned long long)job->address, job->yr_rc,
               job->yr_rc == ERROR_SCAN_TIMEOUT ? ", match_timeout_seconds reached" : "");
    }
    /* Before a rule without strings is marked reported for this scan: an
     * exempt rule dropped here may still be reported in a later window. */
    md_drop_own_image_rules(s->rules, st->pid, st->starttime, st->start_ns, job->address, job->buf, job->spans,
                            &job->owned_rules, &job->unlocated_rules);
    for (uint32_t idx : job->unlocated_rules) {
        if (!st->unlocated_done[idx]) {
            st->unlocated_done[idx] = 1;
            job->owned_rules.push_back(idx);
        }
    }
    md_mem_block block = {job->address, job->len, job->buf};
    for (uint32_t idx : job->owned_rules) {
        s->hits[idx]++;
        if (st->cancelled)
            continue;
        md_block_event ev = {&block, &s->rules->records[idx]};
        k.blocks_reported++;
        MD_LOG(MD_LOG_TRACE, "pid %u: rule %s matched the window at 0x%llx (%llu bytes)", st->pid,
               s->rules->records[idx].rule_id, (unsigned long long)job->address, (unsigned long long)job->len);
        if (job->strings.wanted)
            md_strings_publish(s, &job->strings, idx);
        deliver(st, MD_EVENT_BLOCK_MATCHED, &ev);
        if (job->strings.wanted)
            md_strings_publish(s, nullptr, 0);
    }
}

/* Keeps the scan's CPU time at or below max_cpu_percent of one CPU. */
static void throttle(md_scan_state *st)
{
    uint32_t pct = st->s->strategy.max_cpu_percent;
    if (pct == 0)
        return;
    uint64_t cpu = st->throttle_cpu_ns + (kvo_thread_cpu_ns() - st->caller_cpu0);
    uint64_t allowed = cpu / pct * 100;
    uint64_t spent = engine_ns(st);
    if (allowed > spent) {
        uint64_t wait = allowed - spent;
        if (wait > 1000000000ull)
            wait = 1000000000ull;
        kvo_sleep_ns(wait);
    }
}

/* Plans of at most this many windows are matched on the calling thread. */
static const uint64_t FEW_WINDOWS = 2;

static uint64_t windows_in(const std::vector<md_run> &runs, uint64_t window)
{
    uint64_t n = 0;
    for (const md_run &r : runs)
        n += (r.end - r.start + window - 1) / window;
    return n;
}

/* Marks the queued jobs done unmatched and waits for those being matched. */
static void pool_drain(md_pool *p, std::deque<md_job *> &inflight)
{
    if (p == nullptr)
        return;
    std::unique_lock<std::mutex> lock(p->mu);
    for (md_job *q : p->queue)
        q->done = true;
    p->queue.clear();
    for (md_job *job : inflight)
        p->done_cv.wait(lock, [job] { return job->done; });
}

/* Plan: the mappings, the page map and the runs of chosen mappings. */
static int32_t scan_plan(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    const md_strategy &g = s->strategy;
    uint32_t pid = st->pid;
    std::vector<md_vma> vmas;
    int rc = md_proc_read_vmas(pid, &vmas);
    if (rc != 0) {
        MD_LOG(rc == -ENOENT || rc == -ESRCH ? MD_LOG_TRACE : MD_LOG_WARN, "pid %u: mappings cannot be read: %s",
               pid, strerror(-rc));
        s->stats.end_reason = MD_END_PROCESS_GONE;
        return MD_ERR_NO_TARGET;
    }
    md_reader &reader = st->reader;
    reader.read_swapped = g.read_swapped != 0;
    reader.stats = &s->stats;
    md_reader_open(&reader, pid);
    md_plan_runs(g, vmas, reader.pagemap_fd, &st->runs, &s->stats);
    for (const md_vma &v : vmas)
        st->maps_libjvm = st->maps_libjvm || md_jvm_is_libjvm_path(v.path);
    return MD_OK;
}

/* The process's windows in the window table, created with the scanner's
 * first scan that wants one (its key drawn then) and dropped when a
 * strategy turns it off. */
static void open_windows(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    const md_strategy &g = s->strategy;
    st->windows = nullptr;
    /* A window taken from the table is not matched: it has no string
     * matches to give, so a scan that asks for them matches every window. */
    if (g.report_string_matches)
        return;
    if (g.digest_table_bytes == 0) {
        drop_digests(s);
        return;
    }
    if (s->digests == nullptr && !s->digests_unavailable) {
        s->digests = md_digest_create();
        s->digests_unavailable = s->digests == nullptr;
    }
    if (s->digests == nullptr)
        return;
    while (s->hashers.size() < s->buffers.size())
        s->hashers.push_back(md_digest_hasher_new(s->digests)); /* null: that buffer's windows are matched */
    try {
        st->windows = md_digest_begin(s->digests, st->pid, st->starttime, s->rules->generation, g.fast_mode);
    } catch (...) {
        MD_LOG(MD_LOG_WARN, "pid %u: no memory for its window table; every window is matched", st->pid);
    }
}

/* Start: matching threads (none for a plan of few windows) and buffers, the
 * begin event, and one job per buffer. */
static int32_t scan_start(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    const md_strategy &g = s->strategy;
    uint32_t pid = st->pid;
    uint32_t threads = md_matching_threads(g, sysconf(_SC_NPROCESSORS_ONLN));
    if (windows_in(st->runs, g.window_bytes) <= FEW_WINDOWS)
        threads = 0;
    uint32_t nbuf = threads == 0 ? 1 : threads + 2;
    int32_t rc = prepare_resources(s, threads, nbuf);
    if (rc != MD_OK) {
        MD_LOG(MD_LOG_ERROR, "pid %u: no memory for the scan buffers", pid);
        return rc;
    }
    if (threads > 0) {
        uint32_t started = pool_start(s, threads);
        if (started < threads) {
            MD_LOG(MD_LOG_WARN, "pid %u: only %u of %u matching threads could be started", pid, started, threads);
            threads = started; /* none: match on this thread */
        }
    }
    st->pool = threads > 0 ? s->pool : nullptr;

    /* hits and last_rules were reset by md_scan_process. */
    st->unlocated_done.assign(s->rules->records.size(), 0);
    MD_LOG(MD_LOG_TRACE, "pid %u: %llu of %llu mappings chosen, %llu bytes in %zu runs", pid,
           (unsigned long long)s->stats.regions_selected, (unsigned long long)s->stats.regions_total,
           (unsigned long long)s->stats.span_total, st->runs.size());
    progress(st, MD_EVENT_SCAN_BEGIN);

    st->jobs.resize(nbuf);
    for (uint32_t i = 0; i < nbuf; i++) {
        md_job &job = st->jobs[i];
        job.buf = s->buffers[i];
        /* Matching threads only append to these: never let them allocate. */
        job.owned_rules.reserve(s->rules->records.size());
        job.unlocated_rules.reserve(s->rules->records.size());
        st->free_jobs.push_back(&job);
    }
    st->walk = {&st->runs, 0, 0};
    st->more = true;
    st->end_reason = MD_END_COMPLETE;
    open_windows(st);
    for (uint32_t i = 0; i < nbuf; i++)
        st->jobs[i].hasher = st->windows != nullptr && i < s->hashers.size() ? s->hashers[i] : nullptr;
    return MD_OK;
}

/* Reads the next window that has pages to read into a free job. Returns
 * null at the end of the plan, at a limit or when the process is gone
 * (more or end_reason say which). */
static md_job *read_next_window(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    const md_strategy &g = s->strategy;
    for (;;) {
        if (g.max_process_bytes > 0 && s->stats.bytes_read >= g.max_process_bytes) {
            st->end_reason = MD_END_BYTE_LIMIT;
            return nullptr;
        }
        if (g.max_process_seconds > 0 && engine_ns(st) >= (uint64_t)g.max_process_seconds * 1000000000ull) {
            st->end_reason = MD_END_TIME_LIMIT;
            return nullptr;
        }
        uint64_t addr, len, owned;
        size_t run;
        if (!next_window(&st->walk, g.window_bytes, g.overlap_bytes, &addr, &len, &owned, &run)) {
            st->more = false;
            return nullptr;
        }
        md_job *job = st->free_jobs.back();
        bool gone = false;
        uint64_t pages = md_read_window(&st->reader, st->runs[run], addr, len, job->buf, &job->spans, &gone);
        if (gone) {
            st->end_reason = MD_END_PROCESS_GONE;
            return nullptr;
        }
        if (pages == 0 || job->spans.empty()) {
            s->stats.windows_skipped++;
            s->stats.span_done += owned;
            continue;
        }
        st->free_jobs.pop_back();
        job->address = addr;
        job->len = len;
        job->owned = owned;
        return job;
    }
}

/* Gives a read window its result, at once on the calling thread or queued
 * for the pool: none when the literal search proves it clean, from the
 * window table when its digest is the one of its last scan, else by
 * matching it. Either way it joins the windows in flight, in address
 * order. */
static void start_matching(md_scan_state *st, md_job *job)
{
    md_scanner_impl *s = st->s;
    job->set = s->rules;
    job->owned_rules.clear();
    job->unlocated_rules.clear();
    job->yr_rc = ERROR_SUCCESS;
    job->cpu_ns = 0;
    job->done = false;
    job->on_caller = st->pool == nullptr;
    job->reused = false;
    job->digested = false;
    job->windows = st->windows;
    job->matched_with = MD_MATCH_ALL;
    job->use_prefilter = s->strategy.prefilter != 0;
    md_strings_reset(&job->strings, s->strategy.report_string_matches != 0);
    st->inflight.push_back(job);
    if (st->pool == nullptr) {
        match_window(s->yr_scanners[0], s->yr_ungated_scanners.empty() ? nullptr : s->yr_ungated_scanners[0], job);
        job->done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(st->pool->mu);
        st->pool->queue.push_back(job);
    }
    st->pool->work_cv.notify_one();
}

/* Delivers the oldest window in flight once it is matched, then paces. */
static void deliver_oldest(md_scan_state *st)
{
    md_job *job = st->inflight.front();
    if (st->pool != nullptr) {
        std::unique_lock<std::mutex> lock(st->pool->mu);
        st->pool->done_cv.wait(lock, [job] { return job->done; });
    }
    st->inflight.pop_front();
    /* Kept before dispatch adds the rules it reports for the first time. A
     * window whose matching failed (time limit) or was left undone when the
     * scan stopped has no result to keep. */
    if (job->digested && st->windows != nullptr && !st->cancelled && job->yr_rc == ERROR_SUCCESS)
        md_digest_keep(st->windows, job->address, job->digest, job->owned_rules, job->unlocated_rules);
    if (!st->cancelled)
        dispatch(st, job);
    st->s->stats.span_done += job->owned;
    st->free_jobs.push_back(job);
    if (!st->cancelled)
        maybe_progress(st);
    throttle(st);
    if (st->cancelled) {
        /* Leave queued windows unmatched; finish those being matched. */
        pool_drain(st->pool, st->inflight);
    }
}

/* Read loop: reads ahead while buffers are free, delivers in address order. */
static void scan_read_loop(md_scan_state *st)
{
    for (;;) {
        while (st->more && !st->free_jobs.empty() && !st->cancelled && st->end_reason == MD_END_COMPLETE) {
            md_job *job = read_next_window(st);
            if (job == nullptr)
                break;
            start_matching(st, job);
        }
        if (st->inflight.empty())
            return;
        deliver_oldest(st);
    }
}

/* Drain: no job stays with the pool, the buffers are cleared, and the end
 * is logged and delivered. */
static void scan_drain(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    const md_strategy &g = s->strategy;
    uint32_t pid = st->pid;
    /* No job of this scan may stay with the pool: its buffers are cleared
     * next and reused by the next scan. */
    pool_drain(st->pool, st->inflight);
    md_reader_close(&st->reader);
    /* The buffers still hold the target's last windows, matched bytes among
     * them: cleared, so that the scanner's own memory never holds another
     * process's threat for the next scan of it (by kvo-scan, by another
     * agent) to find. */
    for (uint8_t *b : s->buffers)
        explicit_bzero(b, s->buffer_bytes);

    uint32_t end_reason = st->end_reason;
    if (st->windows != nullptr)
        md_digest_end(s->digests, st->windows, pid, end_reason == MD_END_COMPLETE && !st->cancelled,
                      g.digest_table_bytes);
    if (!st->cancelled)
        s->stats.end_reason = end_reason;
    s->stats.duration_ms = (uint32_t)(engine_ns(st) / 1000000ull);
    if (end_reason == MD_END_BYTE_LIMIT)
        MD_LOG(MD_LOG_WARN, "pid %u: scan stopped at the byte limit of %llu MiB", pid,
               (unsigned long long)(g.max_process_bytes >> 20));
    else if (end_reason == MD_END_TIME_LIMIT)
        MD_LOG(MD_LOG_WARN, "pid %u: scan stopped at the time limit of %u s", pid, g.max_process_seconds);
    else if (end_reason == MD_END_PROCESS_GONE)
        MD_LOG(MD_LOG_INFO, "pid %u: process ended during the scan", pid);
    int matched = 0;
    for (int32_t h : s->hits)
        matched += h > 0;
    s->stats.windows_prefiltered = s->windows_prefiltered;
    s->stats.windows_ungated = s->windows_ungated;
    s->stats.windows_reused = s->windows_reused;
    /* One line per scan is tracing: level 2 stays for lifecycle events,
     * which the agent keeps, and the agent scans every process in turn. */
    MD_LOG(MD_LOG_TRACE,
           "pid %u scanned: %llu MiB read of %llu MiB chosen, %llu windows (%llu kept from libyara by the "
           "prefilter, %llu given only the ungated rules), %d rules matched, %u ms", pid,
           (unsigned long long)(s->stats.bytes_read >> 20), (unsigned long long)(s->stats.span_total >> 20),
           (unsigned long long)s->stats.windows_scanned, (unsigned long long)s->windows_prefiltered,
           (unsigned long long)s->windows_ungated, matched, s->stats.duration_ms);
    progress(st, MD_EVENT_SCAN_END);
}

/* A JVM's class inventory, after its windows: each finding is one event 0
 * of its decision's record, the block a readable account of the class (what
 * was seen, its metadata, its constant pool's texts), addressed at the class
 * in the target. A JVM whose metadata cannot be read is logged once per
 * process instance and keeps what its windows gave. */
static const size_t JVM_BLOCK_BYTES = 1024 * 1024;

static void scan_jvm(md_scan_state *st)
{
    md_scanner_impl *s = st->s;
    if (!s->strategy.jvm_inventory || st->cancelled || st->end_reason == MD_END_PROCESS_GONE || !st->maps_libjvm)
        return;
    md_jvm_inventory inv;
    std::string error;
    int32_t rc = md_jvm_read_inventory(st->pid, &inv, &error);
    if (rc == MD_JVM_NOT_JVM)
        return;
    if (rc != MD_JVM_OK) {
        uint64_t key = st->starttime << 22 ^ st->pid;
        if (s->jvm_refused.size() >= 4096)
            s->jvm_refused.clear();
        if (rc != MD_JVM_ERR_GONE && s->jvm_refused.insert(key).second)
            MD_LOG(MD_LOG_WARN, "pid %u: the JVM's class metadata cannot be read (%s); its memory was scanned "
                   "with the rules only", st->pid, error.c_str());
        return;
    }
    md_jvm_origin *origin = md_jvm_origin_open(st->pid);
    std::vector<md_jvm_finding> findings;
    md_jvm_decide(inv, *origin, &findings);
    md_jvm_origin_close(origin);
    MD_LOG(MD_LOG_TRACE, "pid %u: JVM %s, %zu classes in %u loaders, %zu findings", st->pid, inv.vm_release.c_str(),
           inv.classes.size(), inv.loaders, findings.size());
    for (const md_jvm_finding &f : findings) {
        uint32_t idx = s->rules->jvm_first + f.decision;
        if (idx >= s->rules->records.size())
            continue;
        std::string text = "reason: " + f.reason + "\n";
        uint64_t address = 0;
        if (f.cls < inv.classes.size()) {
            const md_jvm_class &c = inv.classes[f.cls];
            address = c.klass;
            std::string meta, why;
            if (md_jvm_class_text(st->pid, inv, c, JVM_BLOCK_BYTES - text.size(), &meta, &why) == MD_JVM_OK)
                text += meta;
            else
                text += "class " + c.name + "\n(its metadata could not be read again: " + why + ")\n";
        } else {
            text += "jvm: " + inv.vm_release + "\nlibjvm: " + inv.libjvm_path + "\n";
        }
        if (text.size() > JVM_BLOCK_BYTES)
            text.resize(JVM_BLOCK_BYTES);
        s->hits[idx]++;
        if (st->cancelled)
            continue;
        md_mem_block block = {address, text.size(), (const uint8_t *)text.data()};
        md_block_event ev = {&block, &s->rules->records[idx]};
        s->stats.blocks_reported++;
        md_strings_publish(s, nullptr, idx); /* a finding has no string matches */
        MD_LOG(MD_LOG_TRACE, "pid %u: %s: %s", st->pid, s->rules->records[idx].rule_id, f.reason.c_str());
        deliver(st, MD_EVENT_BLOCK_MATCHED, &ev);
    }
}

int32_t md_scan_run(md_scanner_impl *s, md_scan_target *target, uint32_t pid, uint64_t starttime)
{
    md_scan_state st = {};
    st.s = s;
    st.target = target;
    st.pid = pid;
    st.starttime = starttime;
    s->windows_reused = 0;
    s->windows_prefiltered = 0;
    s->windows_ungated = 0;
    st.start_ns = kvo_monotonic_ns();
    st.caller_cpu0 = kvo_thread_cpu_ns();
    st.reader.pagemap_fd = -1;
    memset(&s->stats, 0, sizeof s->stats);

    int32_t rc = scan_plan(&st);
    if (rc != MD_OK)
        return rc;
    rc = scan_start(&st);
    if (rc != MD_OK) {
        md_reader_close(&st.reader);
        return rc;
    }
    try {
        scan_read_loop(&st);
    } catch (...) {
        /* Out of memory mid-scan: stop, but let the matching threads finish. */
        MD_LOG(MD_LOG_ERROR, "pid %u: scan stopped: out of memory", pid);
        st.cancelled = true;
        s->stats.end_reason = MD_END_CANCELLED;
    }
    try {
        scan_jvm(&st);
    } catch (...) {
        MD_LOG(MD_LOG_ERROR, "pid %u: the JVM's class inventory stopped: out of memory", pid);
    }
    scan_drain(&st);
    return MD_OK;
}
