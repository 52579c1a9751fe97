/* The settings check of kvo-agent --check-config, kvo-ctl check-config and
 * kvo-agent's start: every settings file under <root>/config read as its
 * reader reads it (libobxbase's INI reader, the tables and number readings
 * of host/obx_settings.h), and everything reported that the reader would
 * not take as written:
 *   - a file missing (where its reader needs it), refused (a FIFO, a
 *     directory, a dangling link, too large) or writable by other users;
 *     lines that are no section, key or comment; a *.ini its readers do
 *     not read;
 *   - unknown sections and keys, with the nearest known name; keys written
 *     twice; keys its reader expects and does not find;
 *   - values that are no number, out of range, clamped, replaced by the
 *     default, or refused, with the value the reader uses;
 *   - values that switch a feature off in effect (scanning switched off or
 *     not loaded, a process_live_time no process has reached, a white-list
 *     rule that exempts everything, no rules, a threshold above every
 *     rule's score, a URL that is refused ...).
 * One finding is one line "FILE:LINE: SECTION.KEY: MESSAGE" (without LINE
 * or SECTION.KEY where the finding has none). */
#ifndef KVO_SETTINGS_CHECK_H
#define KVO_SETTINGS_CHECK_H

#include <stdint.h>
#include <stdio.h>

typedef struct settings_finding {
    const char *path;    /* the file */
    int32_t line;        /* 0: the whole file */
    const char *section; /* null: none */
    const char *key;     /* null: the section or the file */
    const char *message;
} settings_finding;

typedef void (*settings_finding_fn)(const settings_finding *f, void *ctx);

/* Also load the rules through the engine (<root>/bin/mdengine.so), as the
 * scanner does, to report no rules, or a score_upload_threshold above every
 * rule's score. The agent's start leaves it out: the scanner loads the
 * rules itself and says how many. */
#define SETTINGS_CHECK_RULES 1

/* Checks every settings file under root/config; fn is called per finding
 * in file and line order. Returns the number of findings. */
int32_t settings_check_root(const char *root, int32_t flags, settings_finding_fn fn, void *ctx);

/* The finding as its one line, without a line end, into out. */
void settings_finding_format(const settings_finding *f, char *out, size_t size);

/* The check for an operator: every finding as its line on out, then a
 * summary line. Returns the number of findings. */
int32_t settings_check_print(const char *root, int32_t flags, FILE *out);

#endif
