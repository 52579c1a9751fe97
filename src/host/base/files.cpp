/* File existence and the one-directory walker. */
#include "host/obxbase.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

extern "C" int is_file_exist(const char *path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 ? 1 : 0;
}

struct dirwalk {
    DIR *dir;
    std::string base; /* the directory with a trailing '/' */
    std::string current;
};

extern "C" dirwalk *dirwalk_create(const char *dir, int recursive, int flags, int codepage)
{
    if (!dir || !*dir)
        return nullptr;
    DIR *d = opendir(dir);
    if (!d)
        return nullptr;
    dirwalk *w = new (std::nothrow) dirwalk;
    if (!w) {
        closedir(d);
        return nullptr;
    }
    w->dir = d;
    w->base = dir;
    if (w->base.back() != '/')
        w->base += '/';
    return w;
}

extern "C" const char *dirwalk_read(dirwalk *w, int32_t *is_dir)
{
    if (!w)
        return nullptr;
    while (struct dirent *e = readdir(w->dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        w->current = w->base + e->d_name;
        struct stat st;
        /* lstat: a link is reported as what it is, never followed */
        bool regular = lstat(w->current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (is_dir)
            *is_dir = regular ? 0 : 1;
        return w->current.c_str();
    }
    return nullptr;
}

extern "C" void dirwalk_destroy(dirwalk *w)
{
    if (!w)
        return;
    closedir(w->dir);
    delete w;
}
