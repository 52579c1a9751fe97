/* The POSIX calls of md_posix_win.h on Win32. */
#include "win/md_posix_win.h"

#include <windows.h>

#include <cctype>
#include <cstring>

long sysconf(int name)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    if (name == _SC_PAGESIZE)
        return (long)si.dwPageSize;
    if (name == _SC_NPROCESSORS_ONLN)
        return (long)si.dwNumberOfProcessors;
    return -1;
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    (void)alignment;
    *out = malloc(size);
    return *out != nullptr ? 0 : ENOMEM;
}

static int fold(unsigned char c)
{
    return c == '\\' ? '/' : tolower(c);
}

/* One bracket expression at p (just past '['); *next gets what follows it.
 * A set without its closing ']' is taken as a plain '['. */
static bool in_set(const char *p, int c, const char **next)
{
    bool negate = *p == '!' || *p == '^';
    if (negate)
        p++;
    bool found = false;
    const char *q = p;
    do {
        int lo = fold((unsigned char)*q), hi = lo;
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
            hi = fold((unsigned char)q[2]);
            q += 2;
        }
        found = found || (c >= lo && c <= hi);
        q++;
    } while (*q != ']' && *q != '\0');
    if (*q == '\0') {
        *next = nullptr;
        return false;
    }
    *next = q + 1;
    return found != negate;
}

int fnmatch(const char *pattern, const char *subject, int flags)
{
    (void)flags;
    const char *p = pattern, *s = subject;
    const char *star = nullptr, *resume = nullptr;
    while (*s != '\0') {
        const char *next = nullptr;
        if (*p == '*') {
            star = ++p;
            resume = s;
            continue;
        }
        int c = fold((unsigned char)*s);
        bool one = false;
        if (*p == '?') {
            one = true;
            next = p + 1;
        } else if (*p == '[' && (one = in_set(p + 1, c, &next), next != nullptr)) {
        } else if (*p != '\0' && fold((unsigned char)*p) == c) {
            one = true;
            next = p + 1;
        }
        if (one) {
            p = next;
            s++;
        } else if (star != nullptr) {
            p = star;
            s = ++resume;
        } else {
            return FNM_NOMATCH;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0' ? 0 : FNM_NOMATCH;
}
