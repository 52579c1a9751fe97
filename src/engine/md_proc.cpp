/* What the engine reads from /proc: a process's state, flags and start time,
 * its thread-group id, its executable, and its mappings. Scans list mappings
 * from maps, which costs a fifth of smaps, and take residency from the page
 * map they read anyway; smaps (resident, anonymous and swapped sizes) stays
 * readable to check that choice against. */
#include "md_internal.h"
#include "platform/proc_read.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

/* The platform's strict parser; a text that does not parse is -EINVAL. */
int md_proc_read_stat(uint32_t pid, md_proc_stat *st)
{
    kvo_proc_stat ps;
    if (kvo_read_proc_stat(pid, &ps) != 0)
        return errno ? -errno : -EIO;
    st->state = ps.state;
    st->flags = ps.flags;
    st->starttime = ps.starttime;
    return 0;
}

int md_proc_tgid(uint32_t pid)
{
    kvo_proc_status ps;
    return kvo_read_proc_status(pid, &ps) == 0 ? (int)ps.tgid : -1;
}

std::string md_proc_exe(uint32_t pid)
{
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, (size_t)n);
}

static bool parse_header(const char *line, md_vma *v)
{
    /* start-end perms offset dev inode [path] */
    char *end = nullptr;
    v->start = strtoull(line, &end, 16);
    if (end == line || *end != '-')
        return false;
    const char *p = end + 1;
    v->end = strtoull(p, &end, 16);
    if (end == p || *end != ' ')
        return false;
    p = end + 1;
    if (strlen(p) < 5 || p[4] != ' ')
        return false;
    memcpy(v->perms, p, 4);
    v->perms[4] = '\0';
    p += 5;
    v->offset = strtoull(p, &end, 16);
    p = end;
    while (*p == ' ')
        p++;
    while (*p != ' ' && *p != '\0') /* dev */
        p++;
    v->inode = strtoull(p, &end, 10);
    p = end;
    while (*p == ' ')
        p++;
    v->path = p;
    v->rss_kib = v->anon_kib = v->swap_kib = 0;
    v->has_counts = false;
    v->io_mapping = false;
    return true;
}

static uint64_t kib_value(const char *line)
{
    const char *colon = strchr(line, ':');
    return colon != nullptr ? strtoull(colon + 1, nullptr, 10) : 0;
}

static bool has_flag(const char *flags, const char *flag)
{
    for (const char *p = flags; (p = strstr(p, flag)) != nullptr; p += 2) {
        bool start = p == flags || p[-1] == ' ';
        bool stop = p[2] == ' ' || p[2] == '\0' || p[2] == '\n';
        if (start && stop)
            return true;
    }
    return false;
}

void md_parse_mappings(std::string &text, bool smaps, std::vector<md_vma> *out)
{
    out->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        if (nl < text.size())
            text[nl] = '\0'; /* lines are parsed in place */
        const char *l = text.c_str() + pos;
        pos = nl + 1;
        md_vma v;
        if (!smaps) {
            if (parse_header(l, &v))
                out->push_back(std::move(v));
        } else if (strncmp(l, "VmFlags:", 8) == 0) {
            if (!out->empty())
                out->back().io_mapping = has_flag(l + 8, "io") || has_flag(l + 8, "pf");
        } else if (strncmp(l, "Rss:", 4) == 0) {
            if (!out->empty()) {
                out->back().rss_kib = kib_value(l);
                out->back().has_counts = true;
            }
        } else if (strncmp(l, "Anonymous:", 10) == 0) {
            if (!out->empty())
                out->back().anon_kib = kib_value(l);
        } else if (strncmp(l, "Swap:", 5) == 0) {
            if (!out->empty())
                out->back().swap_kib = kib_value(l);
        } else if (parse_header(l, &v)) {
            out->push_back(std::move(v));
        }
    }
}

static int read_mappings(uint32_t pid, const char *file, std::vector<md_vma> *out)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
    std::string text;
    int rc = kvo_read_whole_at(AT_FDCWD, path, &text);
    if (rc != 0)
        return rc;
    md_parse_mappings(text, strcmp(file, "smaps") == 0, out);
    return 0;
}

int md_proc_read_vmas(uint32_t pid, std::vector<md_vma> *out)
{
    return read_mappings(pid, "maps", out);
}

int md_proc_read_smaps(uint32_t pid, std::vector<md_vma> *out)
{
    return read_mappings(pid, "smaps", out);
}
