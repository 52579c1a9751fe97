/* The engine's scan strategy (windows_strategy.ini) on any settings text:
 * loaded from a file as the engine loads it; the window geometry in force
 * must be one the reader can use (page-aligned, the overlap at most half a
 * window, a window with its overlap below the 5 MiB block limit). */
#include <unistd.h>

#include <string>

#include "fuzz_common.h"
#include "host/obxbase.h"
#include "md_internal.h"

static std::string s_path;

void fuzz_setup(void)
{
    s_path = std::string(fuzz_temp_dir()) + "/windows_strategy.ini";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > OBX_INI_MAX_BYTES)
        return 0;
    FUZZ_CHECK(fuzz_write_file(s_path, data, size) == 0);
    md_strategy s;
    md_strategy_defaults(&s);
    FUZZ_CHECK(md_strategy_load(&s, s_path.c_str()) == MD_OK);
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    FUZZ_CHECK(s.window_bytes % page == 0 && s.overlap_bytes % page == 0);
    FUZZ_CHECK(s.window_bytes >= 4 * page);
    FUZZ_CHECK(s.overlap_bytes >= page && s.overlap_bytes <= s.window_bytes / 2);
    FUZZ_CHECK(s.window_bytes + s.overlap_bytes < 5ull * 1024 * 1024);
    return 0;
}
