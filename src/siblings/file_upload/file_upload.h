/* File-upload plugin internals: its two sinks and their chooser. */
#ifndef KVO_FILE_UPLOAD_H
#define KVO_FILE_UPLOAD_H

#include "sink.h"

#if defined(KVO_HAVE_CURL) || defined(_WIN32)
extern const upload_sink_ops file_upload_sink_multipart;
#endif
extern const upload_sink_ops file_upload_sink_index;
/* multipart when [server] file_url is set, else the index; null with the
 * reason in err when file_url is refused (plaintext or too long, see
 * upload_check_url). */
const upload_sink_ops *file_upload_choose_sink(ini_file *ini, char *err, size_t err_size);
/* The spooled hand-off record: a JSON object; newly allocated (free()), null
 * on bad arguments. */
/* Hand-offs the sinks gave up because their file was gone or no regular
 * file (removed by the dump budget before delivery), since the start. */
uint64_t file_upload_gone_count(void);
char *file_upload_record(int32_t kind, const char *path, const char *md5, const char *rule_id);

#endif
