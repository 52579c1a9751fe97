/* The few POSIX calls the engine's portable sources use that mingw-w64's
 * runtime lacks, on Windows: page size and CPU count (sysconf), buffers
 * (posix_memalign, madvise), clearing (explicit_bzero), random keys
 * (getrandom), glob matching of the
 * strategy's process patterns (fnmatch), and the iovec record the reader
 * keeps. Included by md_internal.h on Windows only; the definitions are in
 * md_posix_win.cpp. */
#ifndef KVO_ENGINE_MD_POSIX_WIN_H
#define KVO_ENGINE_MD_POSIX_WIN_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

/* The same record as platform/posix_win.h's, which a test may include
 * first. */
#ifndef KVO_IOVEC_DEFINED
#define KVO_IOVEC_DEFINED
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#endif

#define _SC_PAGESIZE 1
#define _SC_NPROCESSORS_ONLN 2
long sysconf(int name);

/* Every descriptor the engine opens is binary (no newline translation of
 * the rule files it digests) and not inherited by programs it starts. */
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

void explicit_bzero(void *p, size_t n);

/* len random bytes from the system's generator (BCryptGenRandom); len, or
 * -1 with errno set. No flags are taken. */
#ifndef KVO_PLATFORM_POSIX_WIN_H /* there getrandom is kvo_platform's */
long getrandom(void *buf, size_t len, unsigned flags);
#endif

/* Scan buffers are freed with free(): on Windows they come from malloc,
 * which aligns for every type the engine reads; huge pages are not asked
 * for (they need SeLockMemoryPrivilege). */
int posix_memalign(void **out, size_t alignment, size_t size);
#define MADV_HUGEPAGE 0
#define MADV_NOHUGEPAGE 0
static inline int madvise(void *, size_t, int) { return 0; }

/* The C runtime's heap gives freed pages back by itself. */
static inline int malloc_trim(size_t) { return 0; }

/* Shell glob (*, ?, [set], [!set]) over a path. Windows names are compared
 * without case, and '\' and '/' stand for each other. 0 on a match, else
 * FNM_NOMATCH. No flags are taken. */
#define FNM_NOMATCH 1
int fnmatch(const char *pattern, const char *subject, int flags);

#endif
