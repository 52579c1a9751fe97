/* A recording stand-in for the file-upload plugin kvo_file_upload.30.so.
 *
 * Built as tests/fakes/file_upload/kvo_file_upload.30.so; a test that points
 * the module directory there has the dump hand its files to it by the usual
 * name, and reads the calls back through the extra exports below (dll_open
 * of the same path gives the same instance). A second build without the
 * entry point lives in tests/fakes/file_upload_nosym. */
#ifndef KVO_TESTS_FAKE_FILE_UPLOAD_H
#define KVO_TESTS_FAKE_FILE_UPLOAD_H

#include <stdint.h>

#define FAKE_UPLOAD_DIR "tests/fakes/file_upload"
#define FAKE_UPLOAD_NOSYM_DIR "tests/fakes/file_upload_nosym"

/* One _add_upload_file_with_msg call. file_size is the size of the file at
 * path when the call was made (-1 when it could not be read), so a test sees
 * that the file was complete when it was handed off. */
typedef struct fake_upload_call {
    int32_t kind;
    char path[512];
    char md5[64];
    char rule_id[64];
    int64_t file_size;
} fake_upload_call;

/* "fake_upload_count": calls since the last "fake_upload_reset";
 * "fake_upload_get": copies call i, 0 or -1 when there is no such call. */
typedef uint32_t (*fake_upload_count_fn)(void);
typedef int32_t (*fake_upload_get_fn)(uint32_t i, fake_upload_call *out);
typedef void (*fake_upload_reset_fn)(void);
/* "fake_upload_set_sent": "_file_upload_was_sent" answers 1 for md5 from
 * now until the next reset (0 for every other digest). */
typedef void (*fake_upload_set_sent_fn)(const char *md5);

#endif
