/* The executable a process runs, examined through /proc/PID/exe and never
 * through the path text of its record: the text may name another file by
 * now (a package upgrade replaced it, a local user swapped a FIFO in), a
 * file of the host instead of the container's (another mount namespace),
 * or nothing at all (deleted). The record's path stays what the process
 * sees, for reports and the white list; only the file is taken from the
 * link. */
#ifndef KVO_MEM_SCAN_PROC_EXEC_H
#define KVO_MEM_SCAN_PROC_EXEC_H

#include <stdint.h>
#include <sys/stat.h>

/* 0 when the image pid runs is a regular file whose first bytes mark a PE
 * or ELF image; -1 otherwise, also when the process has ended or its image
 * may not be opened. path is the record's text, used for the log line. */
int32_t check_process_exec(uint32_t pid, const char *path);

/* Status of the image pid runs (the deduplication identity takes its
 * modification time): 0 with st filled, or -errno as kvo_process_exe_open
 * gives it. */
int32_t get_process_exec_status(uint32_t pid, struct stat *st);

#endif
