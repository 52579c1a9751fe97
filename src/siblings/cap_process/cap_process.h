/* Internal interface of the capture plugin: the exported entry points and
 * the pieces the unit tests reach directly. */
#ifndef KVO_SIBLINGS_CAP_PROCESS_H
#define KVO_SIBLINGS_CAP_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#ifndef _WIN32
#include "platform/proc_read.h"
#endif
#include "plugins/cap_process_utils.h"

#ifdef _WIN32
#define CAP_EXPORT extern "C" __declspec(dllexport)
#else
#define CAP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

CAP_EXPORT int32_t _get_process_info(uint32_t pid, process_info *info);
CAP_EXPORT int _init_process_info(int n);
CAP_EXPORT int _query_process_info(uint32_t pid, int flags);
CAP_EXPORT process_info *_pop_process_info(void);
CAP_EXPORT void _free_process_info(void);

/* One process's record and its start (process_info.cpp, on Windows
 * process_info_win.cpp): what _get_process_info gives, plus the start on a
 * clock that orders processes (clock ticks after boot on Linux, the
 * creation FILETIME on Windows), by which the tree walk tells a parent from
 * a later process that reuses the parent's pid. */
int32_t cap_fill_process_info(uint32_t pid, process_info *info, uint64_t *start);

/* ---- /proc texts (proc_read.cpp) --------------------------------------
 * Files and /proc/PID/stat are read through the platform layer
 * (platform/proc_read.h); these are the plugin's own cuts of the texts. */

#ifndef _WIN32
/* readlinkat into buf (terminated, cut to fit); 0 or -errno. */
int cap_read_link_at(int dirfd, const char *name, char *buf, size_t cap);
#endif

/* Copies src (len bytes) into dst of size cap, cut so that no UTF-8
 * sequence is split, always terminated. */
void cap_copy_text(char *dst, size_t cap, const char *src, size_t len);

/* Turns the raw bytes of /proc/PID/cmdline into one line: the arguments
 * joined by single spaces, written into dst of size cap. */
void cap_join_cmdline(char *dst, size_t cap, const char *raw, size_t len);

/* "<kind>:<path>" from the text of /proc/PID/cgroup. */
void cap_app_type_from_cgroup(const char *cgroup_text, char *dst, size_t cap);

/* ---- identity (guid.cpp, process_info.cpp) ----------------------------- */

/* The process GUID: a pure function of the boot id, the pid and the start
 * time (clock ticks after boot on Linux; on Windows the creation FILETIME,
 * which is absolute, with a fixed boot id). Never 0, top bit clear. */
uint64_t cap_make_guid(const char *boot_id, uint32_t pid, uint64_t starttime);

#ifndef _WIN32

/* The GUID a record gets for the process that stat describes: its pid and
 * start time on this boot. */
uint64_t cap_guid_of(const struct kvo_proc_stat *st);

/* The boot id this plugin uses for GUIDs (read once). */
const char *cap_boot_id(void);
#endif

/* ---- executable digests (exe_md5.cpp) ---------------------------------- */

/* MD5 of the file open on fd as 32 lowercase hex digits into out[33],
 * looked up first in a bounded cache keyed by the file's identity.
 * 0, or -errno (out is then empty). fd is not closed. On Windows the file
 * is a HANDLE opened with read access (exe_md5_win.cpp). */
#ifdef _WIN32
int cap_exe_md5(void *file, char out[33]);
#else
int cap_exe_md5(int fd, char out[33]);
#endif

typedef struct cap_md5_counters {
    uint64_t hits;       /* digests answered from the cache */
    uint64_t computed;   /* digests computed by reading the file */
    uint32_t entries;    /* entries held now */
} cap_md5_counters;

void cap_md5_get_counters(cap_md5_counters *out);
void cap_md5_cache_clear(void);    /* drops every entry, keeps the counters */

#define CAP_MD5_CACHE_SIZE 1024

#endif
