/* Loading the engine library on Linux.
 *
 * The library is loaded from a private copy in var/run, not from bin/: a
 * file written over in place (cp truncates its target) takes the pages away
 * from under every mapping of it, and the agent would die of SIGBUS at its
 * next call into the engine. A new bin/mdengine.so therefore takes effect at
 * the next load (the next agent start), whether it came by rename or by cp.
 * The copy is only ever replaced by rename, never rewritten; when it cannot
 * be made the library is loaded from bin/ as it is. */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "kvo_md.h"
#include "platform/win32.h"

#define MD_LIB_COPY_TEMPLATE "@/../var/run/mdengine.so"

/* Copies the regular file src to dst through dst.tmp and a rename; 0 when
 * done, else -1 with errno. */
static int copy_by_rename(const char *src, const char *dst)
{
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", dst) >= (int)sizeof tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    int fail = 0;
    int in = obx_open_regular(src, 0, &st, &fail);
    if (in < 0)
        return -1;
    unlink(tmp);
    int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    char buf[65536];
    ssize_t n = 0;
    int rc = 0;
    while (rc == 0 && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            rc = errno == EINTR ? 0 : -1;
            continue;
        }
        for (ssize_t done = 0; rc == 0 && done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w > 0)
                done += w;
            else if (w < 0 && errno != EINTR)
                rc = -1;
        }
    }
    int e = errno;
    close(in);
    if (close(out) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    if (rc == 0 && rename(tmp, dst) != 0) {
        rc = -1;
        e = errno;
    }
    if (rc != 0) {
        unlink(tmp);
        errno = e;
    }
    return rc;
}

/* 1 when the file at fd holds every byte its ELF program headers map. The
 * loader maps segments without checking them against the file's size, and
 * a truncated library then dies of SIGBUS inside dlopen; such a file is
 * refused here, with the sizes in *have and *need. */
static int whole_elf(int fd, long long *have, long long *need)
{
    struct stat st;
    Elf64_Ehdr eh;
    *have = *need = 0;
    if (fstat(fd, &st) != 0)
        return 0;
    *have = (long long)st.st_size;
    *need = (long long)sizeof eh;
    if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return 0;
    uint64_t end = eh.e_phoff + (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr);
    *need = (long long)end;
    if (end > (uint64_t)st.st_size)
        return 0;
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * sizeof ph)) != (ssize_t)sizeof ph)
            return 0;
        if (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > end)
            end = ph.p_offset + ph.p_filesz;
    }
    *need = (long long)end;
    return end <= (uint64_t)st.st_size;
}

/* The copy when it holds a whole library; null (logged) when it does not. */
static HANDLE load_checked(const char *copy, const char *file)
{
    long long have = 0, need = 0;
    int fd = open(copy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int whole = fd >= 0 && whole_elf(fd, &have, &need);
    if (fd >= 0)
        close(fd);
    if (!whole) {
        OBX_LOG(OBX_LOG_ERROR, "%s is not a whole library (%I64d bytes, %I64d needed): not loaded",
                file, (int64_t)have, (int64_t)need);
        return NULL;
    }
    return LoadLibraryA(copy);
}

/* The engine library, loaded from its private copy when one can be made. */
HANDLE kvo_md_load_library(void)
{
    char path[MD_LIB_PATH_SIZE];
    char file[MD_LIB_PATH_SIZE];
    char copy[MD_LIB_PATH_SIZE];
    dirutils_path_transform(MD_LIB_TEMPLATE, path, sizeof path);
    dirutils_path_transform(MD_LIB_COPY_TEMPLATE, copy, sizeof copy);
    if (kvo_map_library_name(path, file, sizeof file) != 0)
        return LoadLibraryA(path);
    if (copy_by_rename(file, copy) == 0)
        return load_checked(copy, file);
    /* A missing engine is said by the caller; anything else is worth a
     * line, since the engine then runs from a file others may rewrite. */
    if (errno != ENOENT)
        OBX_LOG(OBX_LOG_WARN, "cannot copy %s to %s (%s); loading it in place", file, copy,
                strerror(errno));
    return LoadLibraryA(path);
}

