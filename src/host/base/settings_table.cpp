/* The settings files under <root>/config and their keys (obx_settings.h).
 * A reader takes a key's range and default from here; a key a reader reads
 * and this table lacks is reported by the settings check as unknown, so a
 * new key is added here first. */
#include "host/obx_settings.h"

#include <stdint.h>

#define NUM(sec, key, reading, lo, hi, def, deftext, flags, unit) \
    {sec, key, OBX_SETTING_NUMBER, reading, lo, hi, def, deftext, nullptr, flags, unit}
#define TEXT(sec, key, deftext, flags) \
    {sec, key, OBX_SETTING_TEXT, 0, 0, 0, 0, deftext, nullptr, flags, ""}
#define CHOICE(sec, key, choices, deftext) \
    {sec, key, OBX_SETTING_CHOICE, 0, 0, 0, 0, deftext, choices, 0, ""}
#define COUNT(a) ((int32_t)(sizeof(a) / sizeof((a)[0])))

/* ---- agent.ini: kvo-agent ---------------------------------------------- */
#define AG(key, lo, hi, def, unit) \
    NUM("agent", key, OBX_READ_DECIMAL_DEFAULT, lo, hi, def, #def, 0, unit)
static const char *const k_agent_sections[] = {"agent", nullptr};
static const obx_setting k_agent_keys[] = {
    TEXT("agent", "plugins", "kvo_mem_scan.30.so", 0),
    AG("log_level", 0, 3, 2, ""),
    TEXT("agent", "charset", "", 0),
    AG("stale_check_interval", 0, 86400, 30, "s"),
    AG("stop_timeout", 1, 3600, 30, "s"),
};

/* ---- module_switch.ini: kvo_module_switch.1.so ----------------------------- */
#define MS(key, lo, hi, def) \
    NUM("module_switch", key, OBX_READ_DECIMAL_KEEP, lo, hi, def, #def, 0, "")
static const char *const k_switch_sections[] = {"module_switch", nullptr};
static const obx_setting k_switch_keys[] = {
    MS("in_force", 0, UINT16_MAX, 1),
    MS("mode", 0, UINT32_MAX, 0),
    MS("mem_scan", INT16_MIN, INT16_MAX, 1),
    MS("mem_scan_alt", INT16_MIN, INT16_MAX, 1),
};

/* ---- mem_scan.ini: the scanner's settings and white list ------------------ */
#define SC(key, lo, hi, def, flags, unit) \
    NUM("config", key, OBX_READ_AUTO32_DEFAULT, lo, hi, def, #def, OBX_SETTING_EXPECTED | (flags), unit)
static const char *const k_scan_sections[] = {"config", "cmdline", "process_path", nullptr};
static const obx_setting k_scan_keys[] = {
    SC("sqlite_num", 1, 100000, 100000, 0, "records"),
    SC("scan_max_time", 1, 30, 30, 0, "s"),
    SC("process_live_time", 1, INT32_MAX, 60000, 0, "s"),
    SC("rescan_max_time", 0, UINT32_MAX, 1200, OBX_SETTING_UNCHECKED, "s"),
    {"config", "walk_pid_tree", OBX_SETTING_PID_LIST, 0, 0, 0, 0, "", nullptr, 0, ""},
    TEXT("config", "metrics_file", "", 0),
    /* the white list: sum rules <section>0 .. <section><sum-1>; sum is read
     * as a 32-bit strtoul with base 0 (beyond 32 bits: 4294967295) and
     * taken as signed, so a negative count loads no rule of the section */
    NUM("cmdline", "sum", OBX_READ_AUTO32_CLAMP, 0, INT32_MAX, 0, "0",
        OBX_SETTING_EXPECTED | OBX_SETTING_OWN_CHECK | OBX_SETTING_UNCHECKED, "rules"),
    TEXT("cmdline", "cmdline", "", OBX_SETTING_NUMBERED),
    NUM("process_path", "sum", OBX_READ_AUTO32_CLAMP, 0, INT32_MAX, 0, "0",
        OBX_SETTING_EXPECTED | OBX_SETTING_OWN_CHECK | OBX_SETTING_UNCHECKED, "rules"),
    TEXT("process_path", "process_path", "", OBX_SETTING_NUMBERED),
};

/* ---- mem_trojans_conf.ini: the memory-trojan scanner ---------------------- */
#define MT(key, lo, hi, def, flags, unit) \
    NUM("config", key, OBX_READ_AUTO32_CLAMP, lo, hi, def, #def, flags, unit)
static const char *const k_trojans_sections[] = {"config", nullptr};
static const obx_setting k_trojans_keys[] = {
    MT("scan_interval_time", 0, 10000, 2000, 0, "ms"),
    MT("filter_interval_time", 0, UINT32_MAX, 172800, OBX_SETTING_NEGATIVE_LOW, "s"),
    MT("score_upload_threshold", 1, 11, 4, 0, ""),
    MT("dump_max_size", 100, 3072, 1024, 0, "MiB"),
};

/* ---- upload.ini: kvo_upload2mgr.2.so and kvo_file_upload.30.so -------------- */
#define UP(sec, key, lo, hi, def, unit) \
    NUM(sec, key, OBX_READ_DECIMAL_CLAMP, lo, hi, def, #def, 0, unit)
#define KF(key, lo, hi, def, unit) \
    NUM("kafka", key, OBX_READ_DECIMAL_REFUSE, lo, hi, def, #def, 0, unit)
static const char *const k_upload_sections[] = {"server", "spool", "file", "history", "kafka",
                                                nullptr};
static const obx_setting k_upload_keys[] = {
    TEXT("server", "url", "", 0),
    TEXT("server", "file_url", "", 0),
    CHOICE("server", "allow_plaintext", "0|1", "0"),
    TEXT("server", "ca_file", "", 0),
    TEXT("server", "client_cert", "", 0),
    TEXT("server", "client_key", "", 0),
    TEXT("server", "key_password_file", "", 0),
    TEXT("server", "token_file", "", 0),
    UP("server", "timeout_ms", 100, 600000, 10000, "ms"),
    UP("server", "connect_timeout_ms", 100, 600000, 5000, "ms"),
    TEXT("server", "proxy", "", 0),
    UP("spool", "max_mib", 1, 1 << 20, 256, "MiB"),
    UP("spool", "segment_kib", 64, 1 << 20, 4096, "KiB"),
    UP("spool", "max_record_kib", 1, 65536, 1024, "KiB"),
    UP("spool", "batch_max", 1, 100000, 500, "envelopes"),
    UP("spool", "batch_kib", 1, 1 << 20, 1024, "KiB"),
    UP("spool", "retry_first_ms", 10, 3600000, 1000, "ms"),
    UP("spool", "retry_max_ms", 10, 86400000, 300000, "ms"),
    UP("file", "max_mib", 1, 1 << 20, 64, "MiB"),
    UP("file", "keep", 1, 100, 5, "files"),
    UP("history", "enabled", 0, 1, 1, ""),
    UP("history", "max_mib", 1, 1 << 20, 16, "MiB"),
    UP("history", "keep", 1, 100, 3, "files"),
    TEXT("kafka", "brokers", "", 0),
    TEXT("kafka", "topic", "", 0),
    TEXT("kafka", "host_uuid", "", 0),
    TEXT("kafka", "client_id", "kvo-agent", 0),
    CHOICE("kafka", "security_protocol", "plaintext|ssl|sasl_plaintext|sasl_ssl", "plaintext"),
    TEXT("kafka", "ca_file", "", 0),
    TEXT("kafka", "client_cert", "", 0),
    TEXT("kafka", "client_key", "", 0),
    TEXT("kafka", "key_password_file", "", 0),
    CHOICE("kafka", "sasl_mechanism", "PLAIN|SCRAM-SHA-256|SCRAM-SHA-512", ""),
    TEXT("kafka", "sasl_username", "", 0),
    TEXT("kafka", "sasl_password_file", "", 0),
    CHOICE("kafka", "compression", "none|gzip|snappy|lz4|zstd", "none"),
    KF("message_timeout_ms", 1000, 900000, 30000, "ms"),
    KF("linger_ms", 0, 1000, 5, "ms"),
    KF("flush_timeout_ms", 0, 60000, 2000, "ms"),
    KF("queue_max_messages", 1, 1000000, 10000, "messages"),
    KF("message_max_bytes", 1000, 100000000, 1000000, "bytes"),
};

/* ---- host_state.ini: the host identifier ---------------------------------- */
static const char *const k_host_sections[] = {"host", nullptr};
static const obx_setting k_host_keys[] = {
    TEXT("host", "host_uuid", "", 0),
};

/* ---- windows_strategy.ini: the engine's scan strategy --------------------- */
#define ST(sec, key, lo, hi, def, unit) \
    NUM(sec, key, OBX_READ_UNSIGNED_CLAMP, lo, hi, def, #def, 0, unit)
static const char *const k_strategy_sections[] = {"process", "regions", "scan", "limits",
                                                  "progress", "jvm", "report", nullptr};
static const obx_setting k_strategy_keys[] = {
    TEXT("process", "include", "", 0),
    TEXT("process", "exclude", "", 0),
    CHOICE("regions", "file_mappings", "modified|all|none", "modified"),
    ST("regions", "read_swapped", 0, 1, 1, ""),
    ST("regions", "max_region_mib", 1, 1ll << 24, 65536, "MiB"),
    ST("scan", "window_kib", 16, 4096, 4096, "KiB"),
    ST("scan", "overlap_kib", 4, 1020, 64, "KiB"),
    ST("scan", "threads", 0, 16, 4, "threads"),
    ST("scan", "fast_mode", 0, 1, 1, ""),
    ST("scan", "prefilter", 0, 1, 1, ""),
    ST("scan", "match_timeout_seconds", 1, 3600, 60, "s"),
    ST("scan", "digest_table_kib", 0, 1ll << 20, 4096, "KiB"),
    ST("limits", "max_process_mib", 0, 1ll << 24, 8192, "MiB"),
    ST("limits", "max_process_seconds", 0, 86400, 600, "s"),
    ST("limits", "max_cpu_percent", 0, 1600, 100, "%"),
    ST("progress", "progress_mib", 0, 1ll << 20, 64, "MiB"),
    ST("progress", "progress_ms", 0, 3600000, 10000, "ms"),
    ST("jvm", "class_inventory", 0, 1, 1, ""),
    ST("report", "string_matches", 0, 1, 0, ""),
};

/* ---- md_storage.ini: the engine's rule storage ---------------------------- */
static const char *const k_storage_sections[] = {"storage", nullptr};
static const obx_setting k_storage_keys[] = {
    TEXT("storage", "rule_paths", "", 0),
    NUM("storage", "max_rule_file_mib", OBX_READ_UNSIGNED_DEFAULT, 1, 4096, 64, "64", 0, "MiB"),
};

static const obx_settings_file k_files[] = {
    {"agent.ini", "kvo-agent", k_agent_sections, k_agent_keys, COUNT(k_agent_keys), 0, 0},
    {"module_switch.ini", "the module switch", k_switch_sections, k_switch_keys,
     COUNT(k_switch_keys), 0, 0},
    {"mem_scan.ini", "the memory scanner", k_scan_sections, k_scan_keys, COUNT(k_scan_keys), 0, 0},
    {"mem_trojans_conf.ini", "the memory-trojan scanner", k_trojans_sections, k_trojans_keys,
     COUNT(k_trojans_keys), 0, 0},
    {"windows_strategy.ini", "the detection engine", k_strategy_sections, k_strategy_keys,
     COUNT(k_strategy_keys), 1, 0},
    {"md_storage.ini", "the detection engine", k_storage_sections, k_storage_keys,
     COUNT(k_storage_keys), 1, 1},
    {"upload.ini", "the upload plugins", k_upload_sections, k_upload_keys, COUNT(k_upload_keys), 0, 0},
    {"host_state.ini", "the host-state plugin", k_host_sections, k_host_keys, COUNT(k_host_keys), 0, 1},
};

extern "C" const obx_settings_file *obx_settings_files(int32_t *count)
{
    if (count)
        *count = COUNT(k_files);
    return k_files;
}
