/* Between the module switch's reading and publishing (module_switch.cpp) and
 * its system side: the watcher, the load and the unload, and the two file
 * facts that differ by system (module_switch_posix.cpp: a pthread, dladdr,
 * stat; module_switch_win.cpp: a thread-pool timer, the module's file name,
 * the file's index). */
#ifndef KVO_MS_WATCH_H
#define KVO_MS_WATCH_H

#include <stddef.h>
#include <stdint.h>

#include "ms_publish.h"

#define MS_POLL_MS 500

/* What identifies one version of the file: a rewrite in place changes size or
 * mtime, a replace by rename changes the file's identity (inode, or volume
 * and file index). */
typedef struct ms_file_stamp {
    int exists;
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtime_ns;
} ms_file_stamp;

/* The watcher's memory between passes. */
typedef struct ms_watch_state {
    ms_file_stamp seen;
    ms_settings last;
} ms_watch_state;

/* ---- System side ------------------------------------------------------ */

/* The directory holding this library, without a trailing separator; 0, or
 * -1 when it cannot be had or does not fit. */
int ms_module_dir(char *out, size_t size);
/* exists 0 when the file cannot be looked at. */
void ms_stamp_file(const char *path, ms_file_stamp *stamp);

/* ---- Reading and publishing -------------------------------------------- */

/* Reads the file, publishes the record and logs it: the load. *st is the
 * watcher's start. */
void ms_load_settings(ms_watch_state *st);
/* One look at the file: publishes (and logs a change) when it changed. */
void ms_watch_pass(ms_watch_state *st);

#endif
