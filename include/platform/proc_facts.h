/* Facts about a running process that no Win32 call of this layer gives:
 * its executable as the process runs it, and its start on the boot clock.
 * Part of libkvo_platform.so. */
#ifndef KVO_PLATFORM_PROC_FACTS_H
#define KVO_PLATFORM_PROC_FACTS_H

#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the file the process runs, through /proc/PID/exe, never through a
 * path text: the link names the image the kernel loaded, also when the file
 * was deleted or replaced since, or lives in another mount namespace (a
 * container), and nobody can put a FIFO or a device there. Opened with
 * O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC and checked with fstat on the
 * descriptor; st (may be null) receives that status.
 * Returns the descriptor (the caller closes it), or -errno: -ENOENT or
 * -ESRCH when the process has ended (a zombie has no executable any more),
 * -EACCES/-EPERM when this process may not look at it, -EINVAL when the
 * file is not a regular file. */
int kvo_process_exe_open(uint32_t pid, struct stat *st);

/* When the process started, in milliseconds after boot (field 22 of
 * /proc/PID/stat over the clock-tick rate): the same clock as the seam's
 * uptime (CLOCK_BOOTTIME), so now minus this is the process's age whatever
 * the wall clock does. 0, or -errno. */
int kvo_process_start_ms(uint32_t pid, uint64_t *start_ms);

#ifdef __cplusplus
}
#endif

#endif
