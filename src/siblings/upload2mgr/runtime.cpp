/* Plugin runtime (see runtime.h). */
#include "runtime.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/posix_win.h"
#endif

#ifdef KVO_HAVE_CURL
#include <curl/curl.h>
#endif

void upload_spool_limits(ini_file *ini, spool_limits *lim)
{
    lim->max_bytes = (uint64_t)upload_setting_number(ini, "spool", "max_mib") << 20;
    lim->segment_bytes = (uint32_t)upload_setting_number(ini, "spool", "segment_kib") << 10;
    lim->max_record = (uint32_t)upload_setting_number(ini, "spool", "max_record_kib") << 10;
}

void upload_sender_numbers(ini_file *ini, upload_sender_config *cfg)
{
    cfg->batch_max = (uint32_t)upload_setting_number(ini, "spool", "batch_max");
    cfg->batch_bytes = (uint32_t)upload_setting_number(ini, "spool", "batch_kib") << 10;
    cfg->retry_first_ms = (uint32_t)upload_setting_number(ini, "spool", "retry_first_ms");
    cfg->retry_max_ms = (uint32_t)upload_setting_number(ini, "spool", "retry_max_ms");
}

int32_t upload_runtime_start(upload_runtime *rt)
{
    snprintf(rt->root, sizeof rt->root, "%s", obx_get_root());
    snprintf(rt->dir, sizeof rt->dir, "%s/var/upload", rt->root);
    snprintf(rt->status_path, sizeof rt->status_path, "%s/%s", rt->dir, rt->status_file);
    snprintf(rt->log_dir, sizeof rt->log_dir, "%s/var/log/agent/%s", rt->root, rt->plugin);
    char ini_path[PATH_MAX + 32];
    snprintf(ini_path, sizeof ini_path, "%s/config/upload.ini", rt->root);
    rt->ini = ini_file_load(ini_path); /* null: every key its default */
    spool_limits lim;
    upload_spool_limits(rt->ini, &lim);
    char why[512] = "";
    char var[PATH_MAX];
    snprintf(var, sizeof var, "%s/var", rt->root);
    mkdir(var, 0755); /* the installed tree has it; a bare root gets it here */
    rt->sp = spool_open(rt->dir, rt->spool_name, &lim, why, sizeof why);
    if (!rt->sp) {
        OBX_LOG(OBX_LOG_ERROR, "%s: cannot open the spool: %s", rt->plugin, why);
        ini_file_free(rt->ini);
        rt->ini = nullptr;
        return -1;
    }
    spool_stats st;
    spool_get_stats(rt->sp, &st);
    OBX_LOG(OBX_LOG_INFO, "%s: spool %s/%s opened: %I64u record(s) waiting, %I64u torn byte(s) cut, "
            "%I64u damaged record(s) passed over, %I64u foreign entr(y/ies) set aside",
            rt->plugin, rt->dir, rt->spool_name, st.queued, st.cut_at_open, st.skipped_records,
            st.set_aside);
#ifdef KVO_HAVE_CURL
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
    host_uuid_sources ids = {};
    ids.who = rt->plugin;
    host_uuid_read(&ids, rt->uuid);
    rt->sink = rt->choose(rt->ini, rt->sink_error, sizeof rt->sink_error);
    if (!rt->sink)
        OBX_LOG(OBX_LOG_ERROR, "%s: %s; records stay in the spool", rt->plugin, rt->sink_error);
    /* The file sink's own files are the history: none beside it. */
    int beside = rt->keeps_history && rt->sink && strcmp(rt->sink->name, "file") != 0;
    if (beside)
        rt->history = upload_history_open(rt->plugin, rt->dir, rt->ini);
    upload_sender_config cfg = {};
    cfg.name = rt->plugin;
    cfg.sp = rt->sp;
    cfg.sink = rt->sink;
    cfg.sink_error = rt->sink_error;
    cfg.env.root = rt->root;
    cfg.env.upload_dir = rt->dir;
    cfg.env.ini = rt->ini;
    cfg.env.host_uuid = rt->uuid;
    cfg.status_path = rt->status_path;
    cfg.log_dir = rt->log_dir;
    cfg.status_extra = rt->status_extra;
    cfg.history = rt->history;
    cfg.shows_history = beside;
    upload_sender_numbers(rt->ini, &cfg);
#ifdef _WIN32
    /* The module stays loaded from now on. Its destructor would stop the
     * sender inside FreeLibrary, under the loader lock, and on Windows a
     * thread cannot end while another holds that lock (its detach
     * notifications need it): the join would wait for good, and not
     * waiting would unmap code the thread still returns through. At the
     * process's exit the thread is already ended and the stop is quick. */
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       (LPCSTR)(void *)&upload_runtime_start, &self);
#endif
    rt->sender = upload_sender_start(&cfg);
    if (!rt->sender)
        OBX_LOG(OBX_LOG_ERROR, "%s: cannot start the sender thread; records stay in the spool", rt->plugin);
    return 0;
}

void upload_runtime_stop(upload_runtime *rt)
{
    upload_sender_stop(rt->sender);
    rt->sender = nullptr;
    upload_history_close(rt->history);
    rt->history = nullptr;
    spool_close(rt->sp);
    rt->sp = nullptr;
    ini_file_free(rt->ini);
    rt->ini = nullptr;
}
