/* kvo-ctl switch: rewrites the module switch's settings file.
 *
 * Only the values of mem_scan and mem_scan_alt in [module_switch] change;
 * comments, other keys, other sections and the line endings stay as the
 * operator wrote them. The new file replaces the old one by rename, so the
 * module switch (which watches the file) never reads half a file.
 *
 * The file is read by libobxbase's settings reader, as the module switch
 * reads it; only the writer, which must keep every line, is kvo-ctl's. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/obxbase.h"
#include "kvo_ctl.h"

#define SWITCH_SECTION "module_switch"

static_assert(CTL_SWITCH_MAX_BYTES == OBX_INI_MAX_BYTES, "the reader makes the size check");

static const char k_switch_template[] =
    "[module_switch]\n"
    "; 1: the switch is in force; 0: ignored, every module runs\n"
    "in_force = 1\n"
    "; 0: the flag \"mem_scan\" applies; 1: the flag \"mem_scan_alt\" applies\n"
    "mode = 0\n"
    "mem_scan = 1\n"
    "mem_scan_alt = 1\n";

namespace {

struct ini_line {
    std::string body; /* without the line ending */
    std::string eol;  /* "\n", "\r\n" or "" at the end of the file */
};

std::vector<ini_line> split_lines(const std::string &text)
{
    std::vector<ini_line> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ini_line l;
        if (nl == std::string::npos) {
            l.body = text.substr(pos);
            pos = text.size();
        } else {
            l.body = text.substr(pos, nl - pos);
            l.eol = "\n";
            pos = nl + 1;
        }
        if (!l.body.empty() && l.body.back() == '\r') {
            l.body.pop_back();
            l.eol = "\r" + l.eol;
        }
        out.push_back(l);
    }
    return out;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

/* 1 for a section header; name receives the section's name. */
int section_header(const std::string &line, std::string &name)
{
    std::string t = trim(line);
    if (t.empty() || t[0] != '[')
        return 0;
    size_t close = t.find(']');
    if (close == std::string::npos)
        return 0;
    name = trim(t.substr(1, close - 1));
    return 1;
}

/* 1 for a "key = value" line; key receives the key, *value_at the offset of
 * the value's first character, *value_end the offset after it. The value is
 * the rest of the line: the settings reader has no inline comments, so text
 * after the number would be read as part of it. */
int key_line(const std::string &line, std::string &key, size_t *value_at, size_t *value_end)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return 0;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return 0;
    key = trim(line.substr(0, eq));
    size_t v = line.find_first_not_of(" \t", eq + 1);
    if (v == std::string::npos)
        v = line.size();
    *value_at = v;
    *value_end = line.size();
    return 1;
}

} // namespace

std::string ctl_switch_apply(const std::string &text, int value)
{
    std::vector<ini_line> lines = split_lines(text);
    std::string eol = (!lines.empty() && lines[0].eol == "\r\n") ? "\r\n" : "\n";
    const char *v = value ? "1" : "0";
    int in_section = 0, have_section = 0, have_scan = 0, have_alt = 0;
    size_t insert_after = 0; /* last non-blank line of the section */
    for (size_t i = 0; i < lines.size(); i++) {
        std::string name, key;
        size_t at, end;
        if (section_header(lines[i].body, name)) {
            in_section = name == SWITCH_SECTION;
            if (in_section) {
                have_section = 1;
                insert_after = i;
            }
            continue;
        }
        if (!in_section)
            continue;
        if (!trim(lines[i].body).empty())
            insert_after = i;
        if (!key_line(lines[i].body, key, &at, &end))
            continue;
        if (key == "mem_scan" || key == "mem_scan_alt") {
            lines[i].body = lines[i].body.substr(0, at) + v + lines[i].body.substr(end);
            (key == "mem_scan" ? have_scan : have_alt) = 1;
        }
    }
    std::vector<ini_line> add;
    if (!have_section) {
        if (!lines.empty() && lines.back().eol.empty())
            lines.back().eol = eol;
        if (!lines.empty())
            add.push_back(ini_line{"", eol});
        add.push_back(ini_line{"[" SWITCH_SECTION "]", eol});
    }
    if (!have_scan)
        add.push_back(ini_line{std::string("mem_scan = ") + v, eol});
    if (!have_alt)
        add.push_back(ini_line{std::string("mem_scan_alt = ") + v, eol});
    if (have_section && !add.empty()) {
        if (lines[insert_after].eol.empty())
            lines[insert_after].eol = eol;
        lines.insert(lines.begin() + (long)insert_after + 1, add.begin(), add.end());
    } else {
        lines.insert(lines.end(), add.begin(), add.end());
    }
    std::string out;
    for (const ini_line &l : lines)
        out += l.body + l.eol;
    return out;
}

namespace {

/* The key's value as the module switch reads it: a whole decimal number
 * (blanks after it allowed); anything else leaves dflt, as the switch keeps
 * its default for a value it cannot read. */
int switch_number(ini_file *ini, const char *key, int dflt)
{
    const char *text = ini_file_get(ini, SWITCH_SECTION, key);
    if (text == nullptr)
        return dflt;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t'))
        end++;
    if (end == text || end == nullptr || *end != '\0' || errno == ERANGE || value < INT_MIN ||
        value > INT_MAX)
        return dflt;
    return (int)value;
}

/* 1 when the settings switch memory scanning off and are in force; the
 * defaults are the module switch's own: in force, mode 0, on. */
int switch_says_off(ini_file *ini)
{
    if (switch_number(ini, "in_force", 1) == 0)
        return 0;
    const char *flag = switch_number(ini, "mode", 0) ? "mem_scan_alt" : "mem_scan";
    return switch_number(ini, flag, 1) == 0;
}

} // namespace

int ctl_switch_key(const std::string &text, const char *key, int dflt)
{
    ini_file *ini = ini_file_parse(text.data(), text.size());
    int value = ini ? switch_number(ini, key, dflt) : dflt;
    ini_file_free(ini);
    return value;
}

int ctl_switch_says_off(const std::string &path)
{
    ini_file *ini = ini_file_open(path.c_str(), nullptr, 0);
    int off = ini ? switch_says_off(ini) : 0;
    ini_file_free(ini);
    return off;
}

int ctl_switch_read(const std::string &path, std::string &out, std::string &err)
{
    /* libobxbase's settings reader makes the checks (a regular file of at
     * most OBX_INI_MAX_BYTES, opened without blocking, a link followed: the
     * operator may keep the file elsewhere); the message is kvo-ctl's, for
     * the operator who asked to change the file. */
    out.clear();
    char why[256];
    size_t len = 0;
    char *text = ini_file_read_text(path.c_str(), &len, why, sizeof why);
    if (text != nullptr) {
        out.assign(text, len);
        free(text);
        return 0;
    }
    int rc = errno != 0 ? errno : EIO;
    if (rc == EINVAL)
        err = path + " is not a regular file; not touching it";
    else if (rc == EFBIG)
        err = path + " holds more than a module switch file may (" +
              std::to_string(CTL_SWITCH_MAX_BYTES) + " bytes); not touching it";
    else
        err = "cannot read " + path + ": " + strerror(rc);
    return rc;
}

int ctl_switch_rewrite(const std::string &path_in, int value, std::string &err)
{
    /* A symbolic link is followed, so the rename replaces the file it points
     * at rather than the link. */
    std::string path = path_in;
#ifndef _WIN32
    char resolved[PATH_MAX];
    struct stat lst;
    if (lstat(path_in.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
        realpath(path_in.c_str(), resolved))
        path = resolved;
#endif

    std::string text;
    struct stat st;
    int rc = ctl_switch_read(path, text, err);
    int exists = rc != ENOENT;
    if (rc == ENOENT) {
        rc = 0;
        err.clear();
        text = k_switch_template;
    }
    if (rc == 0 && exists && stat(path.c_str(), &st) != 0) {
        rc = errno;
        err = "cannot read " + path + ": " + strerror(rc);
    }
    if (rc != 0)
        return rc;
    std::string out = ctl_switch_apply(text, value);
#ifdef _WIN32
    /* The base library's replacement: a new file beside it, moved over it;
     * a reparse point at the path is refused. */
    char why[256] = "";
    if (obx_replace_file(path.c_str(), out.data(), out.size(), 0644, why, sizeof why) != 0) {
        rc = errno;
        err = "cannot write " + path + ": " + (why[0] ? why : strerror(rc));
        return rc;
    }
    return 0;
#else
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        rc = errno;
        err = "cannot create a file next to " + path + ": " + strerror(rc);
        return rc;
    }
    fchmod(fd, exists ? (st.st_mode & 07777) : 0644);
    if (exists && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
        /* Keeping the owner is a courtesy; the content matters. */
    }
    const char *p = out.data();
    size_t n = out.size();
    rc = 0;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            rc = w < 0 ? errno : EIO;
            break;
        }
        p += w;
        n -= (size_t)w;
    }
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0 && rename(name.data(), path.c_str()) != 0)
        rc = errno;
    if (rc != 0) {
        unlink(name.data());
        err = "cannot write " + path + ": " + strerror(rc);
        return rc;
    }
    return 0;
#endif
}
