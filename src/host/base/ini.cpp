/* Settings files. The syntax is that of the common INI readers (libinih's
 * rules): "[section]", "key = value" or "key: value", whole-line comments
 * starting with ';' or '#', inline comments from a ';' that follows a space,
 * names and values trimmed, a UTF-8 byte-order mark ignored.
 *
 * The lines are read here rather than by libinih because the packaged
 * libinih cuts every line at 200 bytes, which would silently shorten long
 * white-list expressions; here a line has no length limit. A broken line is
 * skipped (its number kept) and everything else is still loaded. */
#include "host/obxbase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

struct ini_entry {
    std::string section;
    std::string key;
    std::string value;
};

struct ini_file {
    std::vector<ini_entry> entries; /* in file order */
    int first_error_line = 0;
};

static void trim(std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f' || s[b] == '\v'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' || s[e - 1] == '\v'))
        e--;
    s = s.substr(b, e - b);
}

/* Cuts an inline comment: a ';' at the start or after a space or tab. */
static void cut_inline_comment(std::string &s)
{
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == ';' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
            s.resize(i);
            return;
        }
    }
}

/* 0 for a line that parsed (or was blank), -1 for a broken one. */
static int parse_line(ini_file *ini, std::string &section, std::string line)
{
    trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return 0;
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos)
            return -1;
        section = line.substr(1, close - 1);
        trim(section);
        return 0;
    }
    size_t eq = line.find_first_of("=:");
    if (eq == std::string::npos)
        return -1;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    cut_inline_comment(value);
    trim(key);
    trim(value);
    if (key.empty())
        return -1;
    ini->entries.push_back({section, key, value});
    return 0;
}

extern "C" ini_file *ini_file_load(const char *path)
{
    if (!path || !*path)
        return nullptr;
    FILE *f = fopen(path, "rbe");
    if (!f)
        return nullptr;
    ini_file *ini = new ini_file;
    std::string section;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int number = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        number++;
        std::string text(line, (size_t)n);
        if (number == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text.erase(0, 3);
        if (parse_line(ini, section, text) != 0 && ini->first_error_line == 0)
            ini->first_error_line = number;
    }
    bool failed = ferror(f) != 0;
    free(line);
    fclose(f);
    if (failed) { /* e.g. a directory */
        delete ini;
        return nullptr;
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

extern "C" int ini_file_error_line(ini_file *ini) { return ini ? ini->first_error_line : 0; }

extern "C" void ini_file_free(ini_file *ini) { delete ini; }
