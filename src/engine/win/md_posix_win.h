/* The few POSIX calls the engine's portable sources use that mingw-w64's
 * runtime lacks, on Windows: page size and CPU count (sysconf), buffers
 * (posix_memalign, madvise), glob matching of the strategy's process
 * patterns (fnmatch); clearing (explicit_bzero), random keys (getrandom)
 * and the iovec record the reader keeps come from kvo_platform. Included by md_internal.h on Windows only; the definitions are in
 * md_posix_win.cpp. */
#ifndef KVO_ENGINE_MD_POSIX_WIN_H
#define KVO_ENGINE_MD_POSIX_WIN_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

/* iovec, getrandom and explicit_bzero: kvo_platform's. */
#include "platform/posix_win_core.h"

#define _SC_PAGESIZE 1
#define _SC_NPROCESSORS_ONLN 2
long sysconf(int name);

/* Every descriptor the engine opens is binary (no newline translation of
 * the rule files it digests) and not inherited by programs it starts. */
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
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
