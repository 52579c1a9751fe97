/* The file-upload plugin kvo_file_upload.30.so as the memory scanner sees it:
 * the module's name, the one entry point the scanner calls and its shape.
 *
 * "_add_upload_file_with_msg" takes a file into the agent's upload queue,
 * together with a short message that travels with it:
 *   kind     what the file is; the memory scanner passes
 *            FILE_UPLOAD_KIND_MEM_BLOCK for a dumped memory block;
 *   path     the file's full path (NUL-terminated);
 *   md5      the file's MD5, 32 lowercase hex characters;
 *   rule_id  the id of the rule that matched the block.
 * The texts are only read during the call. The result is the plugin's own
 * (0 taken, negative refused); the memory scanner does not use it, and the
 * dump stays on disk either way until the dump directory is cleaned. */
#ifndef KVO_PLUGINS_FILE_UPLOAD_UTILS_H
#define KVO_PLUGINS_FILE_UPLOAD_UTILS_H

#include <stdint.h>

#define FILE_UPLOAD_MODULE "kvo_file_upload.30.dll"
#define FILE_UPLOAD_ADD_SYMBOL "_add_upload_file_with_msg"
/* "_file_upload_was_sent": 1 when the plugin delivered a file of that MD5
 * (32 lowercase hex characters), 0 when it has not (waiting, or never
 * handed off), negative when it cannot say. The dump budget removes
 * delivered dumps before those still waiting. */
#define FILE_UPLOAD_WAS_SENT_SYMBOL "_file_upload_was_sent"

#define FILE_UPLOAD_KIND_MEM_BLOCK 3

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*file_upload_add_fn)(int32_t kind, const char *path, const char *md5,
                                      const char *rule_id);
typedef int32_t (*file_upload_was_sent_fn)(const char *md5);

#ifdef __cplusplus
}
#endif

#endif
