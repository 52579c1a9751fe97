/* The base library's uptime clock, read through the platform's clock seam so
 * that tests can run it virtually. */
#include "host/obxbase.h"
#include "platform/win32.h"

extern "C" uint64_t get_uptime_msec(void) { return kvo_uptime_ms(); }
