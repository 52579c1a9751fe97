/* The settings check (settings_check.h): the checks every settings file
 * shares, driven by the file's table. */
#include "settings_check.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "check_file.h"

void check_note_add(check_file *c, int32_t line, const char *section, const char *key,
                    const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    c->notes.push_back({"", line, section ? section : "", key ? key : "", text});
}

void check_note_other(check_file *c, const std::string &path, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    c->notes.push_back({path, 0, "", "", text});
}

static bool same_name(const check_file *c, const std::string &a, const char *b)
{
    return c->table->ignore_case ? strcasecmp(a.c_str(), b) == 0 : a == b;
}

const check_entry *check_find(const check_file *c, const char *section, const char *key)
{
    for (size_t i = c->entries.size(); i-- > 0;) {
        const check_entry &e = c->entries[i];
        if (same_name(c, e.section, section) && same_name(c, e.key, key))
            return &e;
    }
    return nullptr;
}

int64_t check_number(const check_file *c, const char *section, const char *key)
{
    const obx_setting *k = obx_setting_lookup(c->table, section, key);
    if (!k)
        return 0;
    const check_entry *e = check_find(c, section, key);
    int64_t used = k->def;
    if (e && obx_setting_read(k, e->value.c_str(), k->def, &used, nullptr) < 0)
        used = k->def;
    return used;
}

/* ---- Nearest names ---------------------------------------------------------- */

static size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            size_t cost = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

/* The candidate nearest to name, or "" when none is near enough to be
 * the name meant (at most a third of its letters off, and at least 1). */
static std::string nearest(const std::string &name, const std::vector<std::string> &candidates)
{
    std::string best;
    size_t best_d = (size_t)-1;
    for (const std::string &cand : candidates) {
        size_t d = edit_distance(name, cand);
        if (d < best_d) {
            best_d = d;
            best = cand;
        }
    }
    size_t allowed = std::max<size_t>(1, std::max(name.size(), best.size()) / 3);
    return best_d <= allowed ? best : "";
}

/* ---- The checks every file shares --------------------------------------------- */

static bool known_section(const check_file *c, const std::string &section)
{
    for (const char *const *s = c->table->sections; *s; s++)
        if (same_name(c, section, *s))
            return true;
    return false;
}

static void check_sections(check_file *c, ini_file *ini)
{
    struct ctx_t {
        check_file *c;
    } ctx = {c};
    ini_file_walk_sections(
        ini,
        [](const char *section, int line, void *arg) {
            check_file *c = ((ctx_t *)arg)->c;
            if (known_section(c, section))
                return;
            std::vector<std::string> names;
            for (const char *const *s = c->table->sections; *s; s++)
                names.push_back(*s);
            std::string near = nearest(section, names);
            check_note_add(c, line, section, nullptr,
                           "unknown section [%s] of %s; its keys are not read%s%s%s", section,
                           c->table->name, near.empty() ? "" : "; did you mean [",
                           near.c_str(), near.empty() ? "" : "]?");
        },
        &ctx);
}

static void unknown_key(check_file *c, const check_entry &e)
{
    const obx_settings_file *t = c->table;
    std::vector<std::string> same_section;
    std::string elsewhere;
    for (int32_t i = 0; i < t->key_count; i++) {
        const obx_setting &k = t->keys[i];
        if (same_name(c, e.section, k.section))
            same_section.push_back(k.key);
        else if (elsewhere.empty() && same_name(c, e.key, k.key))
            elsewhere = k.section;
    }
    if (!elsewhere.empty()) {
        check_note_add(c, e.line, e.section.c_str(), e.key.c_str(),
                       "unknown key in [%s] of %s, not read; it belongs in [%s]",
                       e.section.c_str(), t->name, elsewhere.c_str());
        return;
    }
    std::string near = nearest(e.key, same_section);
    check_note_add(c, e.line, e.section.c_str(), e.key.c_str(),
                   "unknown key in [%s] of %s, not read%s%s%s", e.section.c_str(), t->name, near.empty() ? "" : "; did you mean ",
                   near.c_str(), near.empty() ? "" : "?");
}

static bool in_choices(const check_file *c, const char *choices, const std::string &value)
{
    std::string all = choices;
    size_t at = 0;
    while (at <= all.size()) {
        size_t bar = all.find('|', at);
        if (bar == std::string::npos)
            bar = all.size();
        if (same_name(c, all.substr(at, bar - at), value.c_str()))
            return true;
        at = bar + 1;
    }
    return false;
}

static std::string range_text(const obx_setting &k)
{
    char text[96];
    snprintf(text, sizeof text, "%lld to %lld%s%s", (long long)k.lo, (long long)k.hi,
             k.unit[0] ? " " : "", k.unit);
    return text;
}

static void check_value(check_file *c, const check_entry &e, const obx_setting &k)
{
    const char *sec = e.section.c_str(), *key = e.key.c_str(), *text = e.value.c_str();
    if (k.type == OBX_SETTING_NUMBER) {
        int64_t used = 0;
        const char *why = nullptr;
        int32_t rc = obx_setting_read(&k, text, k.def, &used, &why);
        if (rc == 0)
            return;
        std::string range = (k.flags & OBX_SETTING_UNCHECKED) ? "" : " (" + range_text(k) + ")";
        /* the most common cause: a comment written after the value */
        const char *hint = strchr(text, ';') || strchr(text, '#')
                               ? "; a comment after a value is part of the value, write it on "
                                 "a line of its own"
                               : "";
        if (rc < 0)
            check_note_add(c, e.line, sec, key, "\"%s\" %s%s: refused, and what reads it "
                           "does not start%s",
                           text, why, range.c_str(), hint);
        else
            check_note_add(c, e.line, sec, key, "\"%s\" %s%s; the value used is %lld%s", text,
                           why, range.c_str(), (long long)used, hint);
        return;
    }
    if (k.type == OBX_SETTING_CHOICE && !e.value.empty() && !in_choices(c, k.choices, e.value)) {
        std::string list = k.choices;
        std::replace(list.begin(), list.end(), '|', ' ');
        check_note_add(c, e.line, sec, key, "\"%s\" is none of: %s", text, list.c_str());
        return;
    }
    if (k.type == OBX_SETTING_PID_LIST) {
        uint32_t pids[64];
        int32_t n = 0;
        if (obx_parse_pid_list(text, pids, 64, &n) != 0)
            check_note_add(c, e.line, sec, key,
                           "\"%s\" is not a list of at most 64 pids (1 to %u, comma-separated); "
                           "every process is walked",
                           text, OBX_PID_LIST_MAX_PID);
    }
}

static void check_keys(check_file *c)
{
    std::set<std::string> reported_outside;
    for (size_t i = 0; i < c->entries.size(); i++) {
        const check_entry &e = c->entries[i];
        if (e.section.empty()) {
            check_note_add(c, e.line, nullptr, e.key.c_str(),
                           "key before any section, not read");
            continue;
        }
        if (!known_section(c, e.section))
            continue; /* the section is reported */
        const obx_setting *k = obx_setting_lookup(c->table, e.section.c_str(), e.key.c_str());
        if (!k) {
            unknown_key(c, e);
            continue;
        }
        const check_entry *last = check_find(c, e.section.c_str(), e.key.c_str());
        if (last != &e) {
            check_note_add(c, e.line, e.section.c_str(), e.key.c_str(),
                           "written again on line %d, which counts; this one is not used",
                           last->line);
            continue;
        }
        if (!(k->flags & OBX_SETTING_OWN_CHECK))
            check_value(c, e, *k);
    }
    const obx_settings_file *t = c->table;
    for (int32_t i = 0; i < t->key_count; i++) {
        const obx_setting &k = t->keys[i];
        if (!(k.flags & OBX_SETTING_EXPECTED) || check_find(c, k.section, k.key))
            continue;
        check_note_add(c, 0, k.section, k.key, "missing; its reader logs an error and uses %s",
                       k.def_text);
    }
}

static void collect_entry(const char *section, const char *key, const char *value, int line,
                          void *arg)
{
    ((check_file *)arg)->entries.push_back({section, key, value, line});
}

/* The file itself: present, readable as the reader reads it, and not open
 * to other users' changes. false when there is nothing to check further. */
static bool check_open(check_file *c, ini_file **ini)
{
    const char *path = c->path.c_str();
    char target[512] = "";
#ifndef _WIN32 /* a dangling link is named; Windows reads reparse points as missing */
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
    }
#endif
    char why[256] = "";
    *ini = ini_file_open(path, why, sizeof why);
    if (!*ini) {
        int e = errno;
        if (e == ENOENT && target[0])
            check_note_add(c, 0, nullptr, nullptr,
                           "a symbolic link to %s, which does not exist; every key takes its "
                           "default",
                           target);
        else if (e == ENOENT && !c->table->optional)
            check_note_add(c, 0, nullptr, nullptr, "missing; every key takes its default");
        else if (e != ENOENT)
            check_note_add(c, 0, nullptr, nullptr, "%s%s%s; read as if it were missing",
                           target[0] ? "a symbolic link to " : "", target[0] ? target : "",
                           (std::string(target[0] ? ": " : "") + why).c_str());
        return false;
    }
#ifndef _WIN32 /* Windows has no modes (its runtime says 0666 of every file): the ACL decides */
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
        check_note_add(c, 0, nullptr, nullptr,
                       "writable by %s (mode %03o): whoever can write it can change what "
                       "%s does",
                       (st.st_mode & S_IWOTH) ? "every user" : "its group",
                       (unsigned)(st.st_mode & 0777), c->table->reader);
#endif
    return true;
}

static void check_one(check_file *c)
{
    ini_file *ini = nullptr;
    if (!check_open(c, &ini)) {
        check_effects(c); /* what the defaults switch off */
        return;
    }
    for (int i = 0; ini_file_broken_line(ini, i) != 0; i++)
        check_note_add(c, ini_file_broken_line(ini, i), nullptr, nullptr,
                       "not a [section], a key = value or a comment; skipped");
    ini_file_walk_lines(ini, collect_entry, c);
    check_sections(c, ini);
    ini_file_free(ini);
    check_keys(c);
    check_effects(c);
}

static void emit(const check_file *c, settings_finding_fn fn, void *ctx)
{
    std::vector<check_note> notes = c->notes;
    std::stable_sort(notes.begin(), notes.end(),
                     [](const check_note &a, const check_note &b) { return a.line < b.line; });
    for (const check_note &n : notes) {
        settings_finding f = {n.path.empty() ? c->path.c_str() : n.path.c_str(), n.line,
                              n.section.empty() ? nullptr : n.section.c_str(),
                              n.key.empty() ? nullptr : n.key.c_str(), n.message.c_str()};
        fn(&f, ctx);
    }
}

/* A *.ini in config/ that no reader reads: most likely a misspelt name. */
static int32_t check_strangers(const char *root, settings_finding_fn fn, void *ctx)
{
    std::string dir = std::string(root) + "/config";
    dirwalk *w = dirwalk_create(dir.c_str(), 0, 0, 65001);
    int32_t found = 0;
    int32_t count = 0;
    const obx_settings_file *files = obx_settings_files(&count);
    std::vector<std::string> known;
    for (int32_t i = 0; i < count; i++)
        known.push_back(files[i].name);
    std::vector<std::string> strangers;
    int32_t is_dir = 0;
    for (const char *p = w ? dirwalk_read(w, &is_dir) : nullptr; p; p = dirwalk_read(w, &is_dir)) {
        const char *base = strrchr(p, '/');
        std::string name = base ? base + 1 : p;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ini") != 0)
            continue;
        if (std::find(known.begin(), known.end(), name) == known.end())
            strangers.push_back(p);
    }
    dirwalk_destroy(w);
    std::sort(strangers.begin(), strangers.end());
    for (const std::string &p : strangers) {
        std::string name = p.substr(p.rfind('/') + 1);
        std::string near = nearest(name, known);
        std::string msg = "not a settings file any part of the agent reads";
        if (!near.empty())
            msg += "; did you mean " + near + "?";
        settings_finding f = {p.c_str(), 0, nullptr, nullptr, msg.c_str()};
        fn(&f, ctx);
        found++;
    }
    return found;
}

int32_t settings_check_root(const char *root, int32_t flags, settings_finding_fn fn, void *ctx)
{
    int32_t count = 0;
    const obx_settings_file *files = obx_settings_files(&count);
    int32_t found = 0;
    for (int32_t i = 0; i < count; i++) {
        check_file c;
        c.root = root;
        c.flags = flags;
        c.path = std::string(root) + "/config/" + files[i].name;
        c.table = &files[i];
        check_one(&c);
        emit(&c, fn, ctx);
        found += (int32_t)c.notes.size();
    }
    return found + check_strangers(root, fn, ctx);
}

void settings_finding_format(const settings_finding *f, char *out, size_t size)
{
    char where[64] = "";
    if (f->line > 0)
        snprintf(where, sizeof where, ":%d", (int)f->line);
    std::string name;
    if (f->section && f->key)
        name = std::string(f->section) + "." + f->key + ": ";
    else if (f->key)
        name = std::string(f->key) + ": ";
    else if (f->section)
        name = "[" + std::string(f->section) + "]: ";
    snprintf(out, size, "%s%s: %s%s", f->path, where, name.c_str(), f->message);
}

struct print_ctx {
    FILE *out;
    std::set<std::string> files;
};

int32_t settings_check_print(const char *root, int32_t flags, FILE *out)
{
    print_ctx p = {out, {}};
    int32_t found = settings_check_root(
        root, flags,
        [](const settings_finding *f, void *arg) {
            print_ctx *p = (print_ctx *)arg;
            char line[2048];
            settings_finding_format(f, line, sizeof line);
            fprintf(p->out, "%s\n", line);
            p->files.insert(f->path);
        },
        &p);
    int32_t count = 0;
    obx_settings_files(&count);
    if (found == 0)
        fprintf(out, "settings: %d files under %s/config checked, no findings\n", (int)count, root);
    else
        fprintf(out, "settings: %d finding%s in %d file%s under %s/config\n", (int)found,
                found == 1 ? "" : "s", (int)p.files.size(), p.files.size() == 1 ? "" : "s", root);
    return found;
}
