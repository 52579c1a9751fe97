/* White list: regular expressions that exempt processes from scanning, by
 * command line (section "cmdline") or executable path (section
 * "process_path") of "@/../config/mem_scan.ini".
 *
 * Loaded once per worker start, read by the process filter, freed at the
 * worker's teardown; all on the worker thread, so no lock. Patterns are
 * PCRE2 (8-bit), case-sensitive, dot matches a line break, anchored at the
 * start of the subject but not at its end. */
#ifndef KVO_MEM_SCAN_WHITE_LIST_RULE_H
#define KVO_MEM_SCAN_WHITE_LIST_RULE_H

#include <stdint.h>

#include "host/obxbase.h"
#include "plugins/cap_process_utils.h"

#define WHITE_LIST_MAX_RULES 100

/* Rule types: what a rule is matched against. */
#define WHITE_RULE_CMDLINE 0u      /* cmd_line, section "cmdline" */
#define WHITE_RULE_PROCESS_PATH 1u /* path, section "process_path" */

struct pcre2_real_code_8;

typedef struct white_rule {
    uint32_t type;
    struct pcre2_real_code_8 *code; /* compiled pattern, owned by the list */
} white_rule;

typedef struct white_list {
    int32_t rule_num; /* loaded rules, at most WHITE_LIST_MAX_RULES */
    white_rule rules[WHITE_LIST_MAX_RULES];
} white_list;

/* The white list of the process. */
extern white_list g_white_list;

/* Reads the settings file and loads both sections into g_white_list. */
void init_white_list(void);
/* Empties g_white_list, then loads "cmdline" (type 0) and "process_path" (type 1). */
void load_all_white_list(ini_file *ini);
/* Loads one section; -1 when its "sum" is negative, else 0. */
int32_t load_white_list(white_list *list, ini_file *ini, uint32_t type);
/* 0 with the compiled pattern in rule->code, or -1. */
int32_t compile_white_rule(const char *regex_str, white_rule *rule);
/* Greater than 0 when a rule matches; otherwise the last matcher result, or
 * -1 for an empty list. */
int32_t match_white_list(const white_list *list, const process_info *proc_info);
/* Frees every compiled pattern of g_white_list and empties it. */
void uninit_all_white_list(void);

#endif
