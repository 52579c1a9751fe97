/* The process chain handed out for process trees: the process, its parent,
 * the grandparent and so on towards pid 1, popped nearest first.
 *
 * The records live in one array owned here; a popped record stays valid
 * until the next query or release. */
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "cap_process.h"

namespace {

/* Ancestors shown beyond the process and its parent unless the caller asks
 * otherwise; also the size used when a query finds the storage released. */
constexpr int kDefaultShown = 16;
constexpr int kMaxShown = 1024;

std::mutex g_tree_lock;
process_info *g_chain;     /* g_capacity records */
uint64_t *g_starts;        /* the start of each record's process */
int g_capacity;
int g_count;
int g_next;
int g_shown = kDefaultShown;

int setup_locked(int shown)
{
    int capacity = shown + 2;
    process_info *chain = (process_info *)calloc((size_t)capacity, sizeof(process_info));
    uint64_t *starts = (uint64_t *)calloc((size_t)capacity, sizeof(uint64_t));
    if (chain == nullptr || starts == nullptr) {
        free(chain);
        free(starts);
        return CAP_PROC_E_NOMEM;
    }
    free(g_chain);
    free(g_starts);
    g_chain = chain;
    g_starts = starts;
    g_capacity = capacity;
    g_count = 0;
    g_next = 0;
    g_shown = shown;
    return CAP_PROC_OK;
}

} // namespace

int _init_process_info(int n)
{
    if (n <= 0 || n > kMaxShown)
        return CAP_PROC_E_ARG;
    std::lock_guard<std::mutex> guard(g_tree_lock);
    return setup_locked(n);
}

int _query_process_info(uint32_t pid, int flags)
{
    if (flags != 0)
        return CAP_PROC_E_ARG;
    std::lock_guard<std::mutex> guard(g_tree_lock);
    if (g_chain == nullptr) {
        int rc = setup_locked(g_shown);
        if (rc != CAP_PROC_OK)
            return rc;
    }
    g_count = 0;
    g_next = 0;
    memset(g_chain, 0, (size_t)g_capacity * sizeof(process_info));

    int32_t rc = cap_fill_process_info(pid, &g_chain[0], &g_starts[0]);
    if (rc != CAP_PROC_OK)
        return rc;
    g_count = 1;
    /* Walk up until pid 1, the kernel (ppid 0), an ancestor that cannot be
     * read (kthreadd and other kernel threads, an ancestor that just
     * exited), or the depth limit. Records are read one at a time, so a
     * pid seen twice (the chain changed under us) also ends the walk, and
     * so does a "parent" that started after its child: on Windows a parent
     * that exited keeps its pid in the child's record, and a later process
     * may have that pid now. */
    while (g_count < g_capacity) {
        const process_info &last = g_chain[g_count - 1];
        if (last.pid <= 1 || last.ppid <= 0)
            break;
        bool seen = false;
        for (int i = 0; i < g_count; ++i)
            seen = seen || g_chain[i].pid == last.ppid;
        if (seen)
            break;
        if (cap_fill_process_info((uint32_t)last.ppid, &g_chain[g_count], &g_starts[g_count]) != CAP_PROC_OK)
            break;
        if (g_starts[g_count] > g_starts[g_count - 1]) {
            memset(&g_chain[g_count], 0, sizeof(process_info));
            break;
        }
        ++g_count;
    }
    return g_count;
}

process_info *_pop_process_info(void)
{
    std::lock_guard<std::mutex> guard(g_tree_lock);
    if (g_chain == nullptr || g_next >= g_count)
        return nullptr;
    return &g_chain[g_next++];
}

void _free_process_info(void)
{
    std::lock_guard<std::mutex> guard(g_tree_lock);
    free(g_chain);
    free(g_starts);
    g_chain = nullptr;
    g_starts = nullptr;
    g_capacity = 0;
    g_count = 0;
    g_next = 0;
}
