/* Scripted capture plugin with the process chain. */
#include "cap_tree_fake.h"

#include <string.h>

#include <vector>

// C linkage keeps the names unmangled and default visibility exports them, so they can be looked
// up by name in the loaded module.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
bool g_has_parent;
process_info g_parent;
std::vector<process_info> g_chain;
// Index of the record the next pop hands out. Both a new query and a new chain set it back to 0.
size_t g_next;
int32_t g_init_result;
// Starts at 1, so an unscripted query succeeds with the number of records, which is 0 for an empty
// chain.
int32_t g_query_result = 1;
tree_fake_counts g_counts;
} // namespace

FAKE_EXPORT int32_t _get_process_info(uint32_t pid, process_info *info)
{
    if (!g_has_parent || (uint32_t)g_parent.pid != pid)
        return CAP_PROC_E_EXITED;
    *info = g_parent;
    return CAP_PROC_OK;
}

FAKE_EXPORT int _init_process_info(int n)
{
    g_counts.inits++;
    g_counts.last_init_n = n;
    return g_init_result;
}

FAKE_EXPORT int _query_process_info(uint32_t pid, int flags)
{
    g_counts.queries++;
    g_counts.last_query_pid = (int32_t)pid;
    g_counts.last_query_flags = flags;
    // The rewind happens even when the query is scripted to fail. A scripted result below 1 is
    // returned as it is; with 1 and three records the answer is 3.
    g_next = 0;
    if (g_query_result < 1)
        return g_query_result;
    return (int)g_chain.size();
}

FAKE_EXPORT process_info *_pop_process_info(void)
{
    g_counts.pops++;
    if (g_next >= g_chain.size())
        return nullptr;
    // Points into g_chain itself, so the record stays valid only until the chain is set again, and
    // the caller must not free it.
    return &g_chain[g_next++];
}

FAKE_EXPORT void _free_process_info(void) {}

FAKE_EXPORT void tree_fake_set_parent(const process_info *parent)
{
    g_has_parent = parent != nullptr;
    if (parent != nullptr)
        g_parent = *parent;
}

FAKE_EXPORT void tree_fake_set_chain(const process_info *records, int32_t n)
{
    g_chain.assign(records, records + n);
    g_next = 0;
}

FAKE_EXPORT void tree_fake_set_results(int32_t init_result, int32_t query_result)
{
    g_init_result = init_result;
    g_query_result = query_result;
}

FAKE_EXPORT void tree_fake_get_counts(tree_fake_counts *out) { *out = g_counts; }
