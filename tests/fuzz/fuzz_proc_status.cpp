/* The /proc/PID/status parser (the Tgid and Uid lines) on any text, read
 * as the platform layer reads it: at most 4095 bytes, cut at the first NUL.
 * A line order or neighbours must not change what is found. */
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "platform/proc_read.h"

void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < 4095 ? size : 4095);
    text.resize(strlen(text.c_str()));
    kvo_proc_status ps;
    if (kvo_parse_proc_status(text.c_str(), &ps) != 0)
        return 0;
    /* A line the parser does not read, put first, changes nothing. */
    kvo_proc_status again;
    std::string more = "Name:\tx\n" + text;
    FUZZ_CHECK(kvo_parse_proc_status(more.c_str(), &again) == 0);
    FUZZ_CHECK(again.tgid == ps.tgid && again.ruid == ps.ruid);
    return 0;
}
