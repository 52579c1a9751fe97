/* Helpers shared by the libFuzzer targets (see fuzz_common.h). */
#include "fuzz_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include "host/obxbase.h"

static std::string s_temp_dir;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

static void remove_temp_dir(void)
{
    if (!s_temp_dir.empty())
        nftw(s_temp_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const char *fuzz_temp_dir(void)
{
    if (s_temp_dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvo-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            fuzz_fail("mkdtemp", __FILE__, __LINE__);
        s_temp_dir = tmpl;
        atexit(remove_temp_dir);
    }
    return s_temp_dir.c_str();
}

int fuzz_write_file(const std::string &path, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return close(fd);
}

void fuzz_empty_dir(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string p = dir + "/" + e->d_name;
        nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    closedir(d);
}

void fuzz_fail(const char *what, const char *file, int line)
{
    char msg[512];
    snprintf(msg, sizeof msg, "fuzz check failed: %s (%s:%d)", what, file, line);
    __sanitizer_report_error_summary(msg);
    fprintf(stderr, "%s\n", msg);
    abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    obx_log_set_level(-1);
    fuzz_setup();
    return 0;
}
