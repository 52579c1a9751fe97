/* The parts of platform/posix_win.h that take over no file-call names: the
 * iovec record, memmem, getrandom (BCryptGenRandom), explicit_bzero and the
 * errno of a Win32 error. The engine's and libobxbase's Windows sources
 * include this alone; the definitions are in kvo_platform.dll
 * (posix_win.cpp). */
#ifndef KVO_PLATFORM_POSIX_WIN_CORE_H
#define KVO_PLATFORM_POSIX_WIN_CORE_H

#ifdef _WIN32

#include <stddef.h>
#include <sys/types.h>

struct iovec {
    void *iov_base;
    size_t iov_len;
};

#define GRND_NONBLOCK 1u

#ifdef __cplusplus
extern "C" {
#endif

void *kvo_posix_memmem(const void *hay, size_t hay_len, const void *needle, size_t needle_len);
/* getrandom(2): n bytes from the system's generator; n, or -1 with errno.
 * It never blocks, so the flags change nothing. */
ssize_t kvo_posix_getrandom(void *buf, size_t n, unsigned flags);
/* The errno value that says what a Win32 error code (GetLastError) says,
 * EIO for one without a near value. */
int kvo_posix_errno_of_win32(unsigned long err);

#ifdef __cplusplus
}
#endif

#define memmem kvo_posix_memmem
#define getrandom kvo_posix_getrandom

/* explicit_bzero(3): the stores are volatile, so they are never dropped. */
static inline void explicit_bzero(void *p, size_t n)
{
    volatile unsigned char *b = (volatile unsigned char *)p;
    while (n-- > 0)
        *b++ = 0;
}

#endif /* _WIN32 */
#endif
