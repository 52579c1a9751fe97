/* A scripted stand-in for the capture plugin kvo_cap_process.4.so.
 *
 * Built as tests/fakes/cap_process/kvo_cap_process.4.so, so that a test that
 * points the module directory there (obx_set_module_dir) has the plugin under
 * test load it by its usual name. The test scripts it through the extra
 * exports below, looked up on the same module (dll_open of the same path
 * gives the same instance). */
#ifndef KVO_TESTS_CAP_PROCESS_FAKE_H
#define KVO_TESTS_CAP_PROCESS_FAKE_H

#include <stdint.h>

#include "plugins/cap_process_utils.h"

#define CAP_FAKE_MODULE_DIR_NAME "tests/fakes/cap_process"

/* Answers one _get_process_info call: fills info and returns the code the
 * capture plugin returns. */
typedef int32_t (*cap_fake_handler_fn)(uint32_t pid, process_info *info, void *ctx);

/* "cap_fake_set_handler": null handler answers every call with
 * CAP_PROC_E_EXITED. */
typedef void (*cap_fake_set_handler_fn)(cap_fake_handler_fn fn, void *ctx);
/* "cap_fake_calls": number of _get_process_info calls since the last reset;
 * "cap_fake_reset" sets it back to 0. */
typedef uint32_t (*cap_fake_calls_fn)(void);
typedef void (*cap_fake_reset_fn)(void);

#endif
