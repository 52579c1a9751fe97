/* The /proc/PID/stat parser and the boot-time reader of /proc/stat on any
 * text, as the platform layer reads them: at most 4095 bytes, cut at the
 * first NUL. A stat text that parses must give a terminated name and a
 * state character; parsing must not depend on what follows field 22. */
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "platform/proc_read.h"

void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size < 4095 ? size : 4095);
    text.resize(strlen(text.c_str()));
    kvo_proc_stat st;
    memset(&st, 0x5a, sizeof st);
    if (kvo_parse_proc_stat(text.c_str(), &st) == 0) {
        FUZZ_CHECK(memchr(st.comm, 0, sizeof st.comm) != nullptr);
        FUZZ_CHECK(st.state != '\0');
        kvo_proc_stat again;
        std::string longer = text + " 1 2 3";
        FUZZ_CHECK(kvo_parse_proc_stat(longer.c_str(), &again) == 0);
        FUZZ_CHECK(again.pid == st.pid && again.ppid == st.ppid && again.starttime == st.starttime &&
                   strcmp(again.comm, st.comm) == 0);
    }
    int64_t btime = 0;
    kvo_parse_boot_time(text.c_str(), &btime);
    return 0;
}
