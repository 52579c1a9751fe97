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
    int32_t line;
    std::string section; /* "" with key "": the file */
    std::string key;
    std::string message;
};

struct check_file {
    const char *root;
    std::string path;
    const obx_settings_file *table;
    std::vector<check_entry> entries; /* in file order */
    std::vector<check_note> notes;
};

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

#endif
