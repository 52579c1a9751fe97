/* A recording stand-in for the upload plugin kvo_upload2mgr.2.so.
 *
 * Built as tests/fakes/upload2mgr/kvo_upload2mgr.2.so. Every _upload2mgr
 * call is kept (a copy of exactly len bytes of the text, the kind and the
 * flag) and answered with the scripted result. The test reads and scripts it
 * through the extra exports below, looked up on the same module. */
#ifndef KVO_TESTS_UPLOAD2MGR_FAKE_H
#define KVO_TESTS_UPLOAD2MGR_FAKE_H

#include <stdint.h>

#define UPLOAD_FAKE_MODULE_DIR_NAME "tests/fakes/upload2mgr"

typedef struct upload_fake_call {
    int32_t kind;
    int32_t flag;
    uint32_t len;        /* the len argument */
    const char *text;    /* the copied bytes, NUL-terminated; owned by the fake */
} upload_fake_call;

/* "upload_fake_count": calls since the last reset. */
typedef uint32_t (*upload_fake_count_fn)(void);
/* "upload_fake_get": call i (0 first); 0, or -1 when there is none. */
typedef int32_t (*upload_fake_get_fn)(uint32_t i, upload_fake_call *out);
/* "upload_fake_set_result": the value every later call returns (0 at start). */
typedef void (*upload_fake_set_result_fn)(int32_t result);
/* "upload_fake_reset": forgets the calls, result back to 0. */
typedef void (*upload_fake_reset_fn)(void);

#endif
