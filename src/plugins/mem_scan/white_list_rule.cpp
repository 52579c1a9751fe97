/* White-list rules: loading from the settings file, compiling with PCRE2 and
 * matching a process's command line or executable path. */
#include "white_list_rule.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdlib.h>
#include <string.h>

#include "host/obx_settings.h"

#define WHITE_LIST_CONFIG_TMPL "@/../config/mem_scan.ini"
#define WHITE_LIST_PATH_SIZE 512
#define WHITE_LIST_KEY_SIZE 32
#define WHITE_LIST_ERROR_SIZE 256
/* "sum" counts keys, and a key may be missing; a run this long of missing
 * keys means the count is wrong, and walking on (up to two billion keys)
 * would only stall the start and flood the log. */
#define WHITE_LIST_MAX_MISSING_RUN 100

white_list g_white_list;

/* Section name of each rule type, in load order. */
static const char *const s_section_names[] = {"cmdline", "process_path"};


void init_white_list(void)
{
    char path[WHITE_LIST_PATH_SIZE] = {0};
    dirutils_path_transform(WHITE_LIST_CONFIG_TMPL, path, sizeof(path));
    ini_file *ini = ini_file_load(path);
    if (ini == nullptr)
        OBX_LOG(OBX_LOG_ERROR, "load config failed\n");
    else
        load_all_white_list(ini);
    ini_file_free(ini);
}

void load_all_white_list(ini_file *ini)
{
    g_white_list.rule_num = 0;
    for (uint32_t type = WHITE_RULE_CMDLINE; type <= WHITE_RULE_PROCESS_PATH; type++) {
        if (load_white_list(&g_white_list, ini, type) != 0)
            OBX_LOG(OBX_LOG_WARN, "load white list[%s] failed.", s_section_names[type]);
    }
    OBX_LOG(OBX_LOG_INFO, "load white list end, list sum = %d", g_white_list.rule_num);
}

int32_t load_white_list(white_list *list, ini_file *ini, uint32_t type)
{
    if (list == nullptr || type > WHITE_RULE_PROCESS_PATH)
        return -1;
    const char *section = s_section_names[type];
    const char *text = ini_file_get(ini, section, "sum");
    if (text == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "get [%s] from [%s] error", "sum", section);
        return 0;
    }
    /* a 32-bit strtoul with base 0, as the settings table reads it: a value
     * beyond 32 bits saturates to 4294967295 (so it reads as -1 and fails
     * the section) instead of wrapping to a small count */
    int64_t count = 0;
    obx_setting_read(obx_setting_find("mem_scan.ini", section, "sum"), text, 0, &count, nullptr);
    int32_t sum = (int32_t)(uint32_t)count;
    if (sum < 0) {
        OBX_LOG(OBX_LOG_ERROR, "white list[%s] config :sum=%d", section, sum);
        return -1;
    }

    int32_t missing_run = 0;
    for (int32_t i = 0; i < sum; i++) {
        if (list->rule_num >= WHITE_LIST_MAX_RULES) {
            OBX_LOG(OBX_LOG_WARN, "white list has get the max num:%d", WHITE_LIST_MAX_RULES);
            return 0;
        }
        char key[WHITE_LIST_KEY_SIZE] = {0};
        str_snprintf(key, sizeof(key), "%s%d", section, i);
        const char *regex_str = ini_file_get(ini, section, key);
        if (regex_str == nullptr) {
            OBX_LOG(OBX_LOG_ERROR, "get [%s] from [%s] error", key, section);
            if (++missing_run >= WHITE_LIST_MAX_MISSING_RUN) {
                OBX_LOG(OBX_LOG_WARN, "white list[%s]: %d keys missing in a row, stop at %s",
                        section, missing_run, key);
                return 0;
            }
            continue;
        }
        missing_run = 0;
        white_rule *rule = &list->rules[list->rule_num];
        if (compile_white_rule(regex_str, rule) != 0) {
            OBX_LOG(OBX_LOG_ERROR, "compile regex [%s] failed.", regex_str);
            continue;
        }
        rule->type = type;
        list->rule_num++;
    }
    return 0;
}

int32_t compile_white_rule(const char *regex_str, white_rule *rule)
{
    if (regex_str == nullptr || rule == nullptr)
        return -1;
    OBX_LOG(OBX_LOG_DEBUG, "start pcre2_compile rule:%s", regex_str);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)regex_str, strlen(regex_str), PCRE2_DOTALL,
                                     &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "pcre2_compile fail, rule_str: %s", regex_str);
        PCRE2_UCHAR message[WHITE_LIST_ERROR_SIZE] = {0};
        pcre2_get_error_message(error_code, message, sizeof(message));
        OBX_LOG(OBX_LOG_ERROR, "PCRE2 compile failed at offset %d:%s", (int)error_offset,
                (const char *)message);
        return -1;
    }
    rule->code = code;
    return 0;
}

static int32_t match_rule(const white_rule *rule, const char *subject, size_t length)
{
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(rule->code, nullptr);
    if (match == nullptr)
        return PCRE2_ERROR_NOMEMORY; /* a matcher error counts as a miss */
    int rc = pcre2_match(rule->code, (PCRE2_SPTR)subject, length, 0, PCRE2_ANCHORED, match,
                         nullptr);
    pcre2_match_data_free(match);
    return rc;
}

int32_t match_white_list(const white_list *list, const process_info *proc_info)
{
    if (list == nullptr || proc_info == nullptr)
        return -1;
    int32_t rc = -1;
    for (int32_t i = 0; i < list->rule_num; i++) {
        const white_rule *rule = &list->rules[i];
        /* The record's texts are fixed fields: never read past them. */
        const char *subject;
        size_t length;
        if (rule->type == WHITE_RULE_CMDLINE) {
            subject = proc_info->cmd_line;
            length = strnlen(proc_info->cmd_line, sizeof(proc_info->cmd_line));
        } else {
            subject = proc_info->path;
            length = strnlen(proc_info->path, sizeof(proc_info->path));
        }
        rc = match_rule(rule, subject, length);
        if (rc > 0)
            return rc;
    }
    return rc;
}

void uninit_all_white_list(void)
{
    if (g_white_list.rule_num == 0)
        return;
    for (int32_t i = 0; i < g_white_list.rule_num; i++) {
        pcre2_code_free(g_white_list.rules[i].code);
        g_white_list.rules[i].code = nullptr;
    }
    g_white_list.rule_num = 0;
    OBX_LOG(OBX_LOG_INFO, "unint all white list success");
}
