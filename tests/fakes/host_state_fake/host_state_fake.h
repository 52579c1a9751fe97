/* A scripted stand-in for the host-state plugin kvo_host_state.3.so.
 *
 * Built as tests/fakes/host_state/kvo_host_state.3.so. get_log_ctm_header_util
 * copies the scripted header into the caller's (the texts pointed to stay
 * the fake's own copies) and returns the scripted result; on a failure
 * result the caller's header is left untouched. */
#ifndef KVO_TESTS_HOST_STATE_FAKE_H
#define KVO_TESTS_HOST_STATE_FAKE_H

#include <stdint.h>

#include "plugins/host_state_utils.h"

#define HOST_STATE_FAKE_MODULE_DIR_NAME "tests/fakes/host_state"

/* "hs_fake_set": the header (texts copied) and result of later calls. */
typedef void (*hs_fake_set_fn)(const log_ctm_header *header, int32_t result);
/* "hs_fake_calls": calls so far. */
typedef uint32_t (*hs_fake_calls_fn)(void);

#endif
