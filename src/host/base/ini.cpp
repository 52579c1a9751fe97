/* Settings files, read as the Windows profile functions read them:
 * "[section]", "key = value" split at the first '=', a line whose first
 * non-blank character is ';' is a comment, and there are no inline comments:
 * a value keeps everything after the '=' (trimmed), so a white-list rule
 * "^/bin/sh -c cd /srv/app ; exec ./trusted" stays whole instead of being cut
 * to a wider prefix. A line starting with '#' is a comment as well (it can
 * never be a key anyone reads). A UTF-8 byte-order mark is ignored, lines
 * have no length limit, and a broken line is skipped (its number kept) while
 * everything else is still loaded.
 *
 * The file is opened without blocking and must be a regular file of at most
 * OBX_INI_MAX_BYTES: a FIFO would block the reader for good, and /dev/zero
 * would be read until memory runs out. Reading stops at the limit even when
 * the file grows while it is read. */
#include "host/obxbase.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

struct ini_entry {
    std::string section;
    std::string key;
    std::string value;
    int line; /* 1-based */
};

struct ini_section_head {
    std::string name;
    int line;
};

struct ini_file {
    std::vector<ini_entry> entries; /* in file order */
    std::vector<ini_section_head> heads; /* "[section]" lines, in file order */
    std::vector<int> broken_lines;
    int first_error_line = 0;
};

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

static void trim(std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        b++;
    while (e > b && is_blank(s[e - 1]))
        e--;
    s = s.substr(b, e - b);
}

/* 0 for a line that parsed (or was blank or a comment), -1 for a broken one. */
static int parse_line(ini_file *ini, std::string &section, std::string line, int number)
{
    trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return 0;
    /* a NUL would silently cut the value where a caller reads it */
    if (line.find('\0') != std::string::npos)
        return -1;
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos)
            return -1;
        section = line.substr(1, close - 1);
        trim(section);
        ini->heads.push_back({section, number});
        return 0;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return -1;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    trim(key);
    trim(value);
    if (key.empty())
        return -1;
    ini->entries.push_back({section, key, value, number});
    return 0;
}

/* Reads the whole file; on failure returns null with errno set and the
 * reason in why. */
static char *read_settings_file(const char *path, size_t *len, char *why, size_t why_size)
{
    struct stat st;
    int fail = OBX_READ_OK;
    char *text = obx_read_regular(path, 0, OBX_INI_MAX_BYTES, len, &st, &fail);
    if (text)
        return text;
    int e = errno;
    switch (fail) {
    case OBX_READ_OPEN:
        snprintf(why, why_size, "cannot be opened: %s", strerror(e));
        break;
    case OBX_READ_STAT:
        snprintf(why, why_size, "cannot be examined: %s", strerror(e));
        break;
    case OBX_READ_NOT_REGULAR:
        snprintf(why, why_size, "refused: it is %s, not a regular file", obx_file_kind(st.st_mode));
        break;
    case OBX_READ_TOO_BIG:
        snprintf(why, why_size, "refused: %lld bytes, above the limit of %d bytes",
                 (long long)st.st_size, OBX_INI_MAX_BYTES);
        break;
    case OBX_READ_GREW:
        snprintf(why, why_size, "refused: it grew above the limit of %d bytes while read",
                 OBX_INI_MAX_BYTES);
        break;
    default:
        snprintf(why, why_size, "cannot be read: %s", strerror(e));
        break;
    }
    errno = e;
    return nullptr;
}

static ini_file *parse_text(std::string_view text)
{
    ini_file *ini = new (std::nothrow) ini_file;
    if (!ini)
        return nullptr;
    std::string section;
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(at, end - at));
        at = end + 1;
        number++;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (parse_line(ini, section, line, number) != 0) {
            if (ini->first_error_line == 0)
                ini->first_error_line = number;
            ini->broken_lines.push_back(number);
        }
    }
    return ini;
}

/* read_settings_file behind the argument checks of both entry points; why
 * may be null. */
static char *read_checked(const char *path, size_t *len, char *why, size_t why_size)
{
    char spare[8];
    if (!why || why_size == 0) {
        why = spare;
        why_size = sizeof spare;
    }
    why[0] = '\0';
    if (!path || !*path) {
        snprintf(why, why_size, "no file name");
        errno = EINVAL;
        return nullptr;
    }
    return read_settings_file(path, len, why, why_size);
}

extern "C" ini_file *ini_file_open(const char *path, char *why, size_t why_size)
{
    size_t len = 0;
    char *text = read_checked(path, &len, why, why_size);
    if (!text)
        return nullptr;
    ini_file *ini = parse_text(std::string_view(text, len));
    free(text);
    if (!ini)
        errno = ENOMEM;
    return ini;
}

extern "C" char *ini_file_read_text(const char *path, size_t *len, char *why, size_t why_size)
{
    return read_checked(path, len, why, why_size);
}

extern "C" ini_file *ini_file_parse(const char *text, size_t len)
{
    return parse_text(text ? std::string_view(text, len) : std::string_view());
}

extern "C" ini_file *ini_file_load(const char *path)
{
    char why[256];
    ini_file *ini = ini_file_open(path, why, sizeof why);
    if (!ini && path && *path) {
        int e = errno;
        /* a missing file is the caller's to report: many files are optional */
        if (e != ENOENT)
            OBX_LOG(OBX_LOG_ERROR, "settings file %s %s", path, why);
        errno = e;
    }
    return ini;
}

extern "C" const char *ini_file_get(ini_file *ini, const char *section, const char *key)
{
    if (!ini || !section || !key)
        return nullptr;
    /* a repeated key: the last one written counts */
    for (size_t i = ini->entries.size(); i-- > 0;) {
        const ini_entry &e = ini->entries[i];
        if (e.section == section && e.key == key)
            return e.value.c_str();
    }
    return nullptr;
}

extern "C" int ini_file_get_all(ini_file *ini, const char *section,
                                void (*fn)(const char *key, const char *value, void *ctx),
                                void *ctx)
{
    if (!ini || !section || !fn)
        return -1;
    int count = 0;
    for (const ini_entry &e : ini->entries) {
        if (e.section == section) {
            fn(e.key.c_str(), e.value.c_str(), ctx);
            count++;
        }
    }
    return count;
}

extern "C" int ini_file_walk(ini_file *ini,
                             void (*fn)(const char *section, const char *key, const char *value,
                                        void *ctx),
                             void *ctx)
{
    if (!ini || !fn)
        return -1;
    for (const ini_entry &e : ini->entries)
        fn(e.section.c_str(), e.key.c_str(), e.value.c_str(), ctx);
    return (int)ini->entries.size();
}

extern "C" int ini_file_walk_lines(ini_file *ini,
                                   void (*fn)(const char *section, const char *key,
                                              const char *value, int line, void *ctx),
                                   void *ctx)
{
    if (!ini || !fn)
        return -1;
    for (const ini_entry &e : ini->entries)
        fn(e.section.c_str(), e.key.c_str(), e.value.c_str(), e.line, ctx);
    return (int)ini->entries.size();
}

extern "C" int ini_file_walk_sections(ini_file *ini,
                                      void (*fn)(const char *section, int line, void *ctx),
                                      void *ctx)
{
    if (!ini || !fn)
        return -1;
    for (const ini_section_head &h : ini->heads)
        fn(h.name.c_str(), h.line, ctx);
    return (int)ini->heads.size();
}

extern "C" int ini_file_broken_line(ini_file *ini, int index)
{
    if (!ini || index < 0 || (size_t)index >= ini->broken_lines.size())
        return 0;
    return ini->broken_lines[(size_t)index];
}

extern "C" int ini_file_error_line(ini_file *ini) { return ini ? ini->first_error_line : 0; }

extern "C" void ini_file_free(ini_file *ini) { delete ini; }
