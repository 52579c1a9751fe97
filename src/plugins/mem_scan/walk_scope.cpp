/* The processes of a snapshot that a walk takes. With walk_pid_tree set they
 * are the listed pids and their descendants, found by the parent pids the
 * snapshot itself records; every other process is passed over before the
 * walk pauses for it or asks the capture plugin about it, so a limited walk
 * costs the same on a busy host as on a quiet one. */
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "mem_scan_impl.h"

typedef struct pid_link {
    uint32_t pid;
    uint32_t ppid;
    int taken;
} pid_link;

static int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b; }

static int link_by_ppid(const void *a, const void *b)
{
    return compare_u32(((const pid_link *)a)->ppid, ((const pid_link *)b)->ppid);
}

static int pid_order(const void *a, const void *b)
{
    return compare_u32(*(const uint32_t *)a, *(const uint32_t *)b);
}

/* The (pid, parent) pairs of the whole snapshot; the caller's walk starts
 * again with Process32FirstW. n is set to the number read; null when out of
 * memory. */
static pid_link *read_links(HANDLE snapshot, size_t *n)
{
    size_t cap = 256;
    size_t count = 0;
    pid_link *links = (pid_link *)malloc(cap * sizeof *links);
    if (links == NULL)
        return NULL;
    PROCESSENTRY32W entry;
    memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (count == cap) {
            pid_link *grown = (pid_link *)realloc(links, 2 * cap * sizeof *links);
            if (grown == NULL) {
                free(links);
                return NULL;
            }
            links = grown;
            cap *= 2;
        }
        links[count].pid = entry.th32ProcessID;
        links[count].ppid = entry.th32ParentProcessID;
        links[count].taken = 0;
        count++;
    }
    *n = count;
    return links;
}

/* The first link whose parent is ppid (links sorted by parent), or n. */
static size_t first_child(const pid_link *links, size_t n, uint32_t ppid)
{
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (links[mid].ppid < ppid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Breadth first from the roots; each link is taken once, so a parent chain
 * that loops (pids reused while the snapshot was read) still ends. out has
 * room for the roots and every link. */
static size_t collect_trees(pid_link *links, size_t n, const mem_scan_settings *settings,
                            uint32_t *out)
{
    size_t count = 0;
    for (int32_t i = 0; i < settings->walk_pid_count; i++)
        out[count++] = settings->walk_pids[i];
    for (size_t next = 0; next < count; next++) {
        uint32_t parent = out[next];
        for (size_t i = first_child(links, n, parent); i < n && links[i].ppid == parent; i++) {
            if (links[i].taken || links[i].pid == parent)
                continue;
            links[i].taken = 1;
            out[count++] = links[i].pid;
        }
    }
    return count;
}

void walk_scope_free(walk_scope *scope)
{
    free(scope->pids);
    scope->pids = NULL;
    scope->count = 0;
    scope->all = 1;
}

void walk_scope_build(walk_scope *scope, HANDLE snapshot, const mem_scan_settings *settings)
{
    walk_scope_free(scope);
    if (settings->walk_pid_count == 0)
        return;
    size_t n = 0;
    pid_link *links = read_links(snapshot, &n);
    uint32_t *pids = NULL;
    if (links != NULL)
        pids = (uint32_t *)malloc((n + (size_t)settings->walk_pid_count) * sizeof *pids);
    if (pids == NULL) {
        /* Without the trees only the listed pids themselves are known. */
        OBX_LOG(OBX_LOG_ERROR, "walk_pid_tree: out of memory, walking the listed pids only");
        free(links);
        links = NULL;
        n = 0;
        pids = (uint32_t *)malloc((size_t)settings->walk_pid_count * sizeof *pids);
        if (pids == NULL)
            return; /* every process, as without the setting */
    }
    if (n > 0)
        qsort(links, n, sizeof *links, link_by_ppid);
    size_t count = collect_trees(links, n, settings, pids);
    free(links);
    qsort(pids, count, sizeof *pids, pid_order);
    scope->pids = pids;
    scope->count = count;
    scope->all = 0;
    OBX_LOG(OBX_LOG_DEBUG, "walk_pid_tree: %u pids in the walked trees, %u in the snapshot",
            (unsigned)count, (unsigned)n);
}

int walk_scope_takes(const walk_scope *scope, uint32_t pid)
{
    if (scope->all)
        return 1;
    return bsearch(&pid, scope->pids, scope->count, sizeof pid, pid_order) != NULL;
}
