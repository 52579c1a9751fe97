/* File sink: envelopes as JSON Lines appended to var/upload/events.jsonl for
 * a log shipper. When the file would pass [file] max_mib it is rotated:
 * events.jsonl -> events.1.jsonl -> ... -> events.<keep-1>.jsonl, the oldest
 * removed (jsonl_files.h). A batch is acknowledged once written and synced. */
#include "jsonl_files.h"
#include "sink.h"

namespace {

int32_t file_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    jsonl_limits lim;
    lim.max_bytes = (uint64_t)upload_setting_number(env->ini, "file", "max_mib") << 20;
    lim.keep = (int)upload_setting_number(env->ini, "file", "keep");
    lim.sync = 1;
    jsonl_files *f = jsonl_files_open(env->upload_dir, "events", &lim, err, err_size);
    if (!f)
        return -1;
    *state = f;
    return 0;
}

int32_t file_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                  size_t err_size)
{
    return jsonl_files_append((jsonl_files *)state, recs, n, nullptr, acked, err, err_size);
}

void file_close(void *state) { jsonl_files_close((jsonl_files *)state); }

} // namespace

extern const upload_sink_ops upload_sink_file = {"file", file_open, file_send, file_close};
