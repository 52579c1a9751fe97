/* One settings file under check: its table, the entries its reader sees,
 * and the findings gathered for it (settings_check.cpp runs the checks
 * every file shares, check_effects.cpp those of one file each). */
#ifndef KVO_CHECK_FILE_H
#define KVO_CHECK_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host/obx_settings.h"
#include "host/obxbase.h"

struct check_entry {
    std::string section;
    std::string key;
    std::string value;
    int32_t line;
};

struct check_note {
    std::string path; /* "": the file under check */
    int32_t line;
    std::string section; /* "" with key "": the file */
    std::string key;
    std::string message;
};

struct check_file {
    const char *root;
    int32_t flags; /* SETTINGS_CHECK_* */
    std::string path;
    const obx_settings_file *table;
    std::vector<check_entry> entries; /* in file order */
    std::vector<check_note> notes;
};

/* Adds a finding about another file than the one under check (its path). */
void check_note_other(check_file *c, const std::string &path, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Adds a finding (printf format). */
void check_note_add(check_file *c, int32_t line, const char *section, const char *key,
                    const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/* The entry that counts for section.key (the last one written; names
 * compared as the file's reader compares them), or null. */
const check_entry *check_find(const check_file *c, const char *section, const char *key);

/* The number the reader uses for a NUMBER key: its default when missing or
 * refused. */
int64_t check_number(const check_file *c, const char *section, const char *key);

/* The checks of one file beyond its table, or nothing for a file without. */
void check_effects(check_file *c);

/* The rules the engine in <root>/bin loads from <root>/config (mmdt.db
 * with md_storage.ini): 0 with their count and highest score, or -1 with
 * the reason. */
int32_t check_load_rules(const char *root, uint32_t *count, uint32_t *max_score, std::string *why);

#endif
