/* The capture plugin's cuts of /proc texts into the record's fixed fields,
 * on any bytes: the command line (arguments joined by blanks), the
 * application type from a cgroup text, and the cut itself, at field sizes
 * from the first input byte. A cut text is a terminated prefix of what was
 * given and never splits a UTF-8 character that was whole. */
#include <string.h>

#include <algorithm>
#include <string>

#include "cap_process.h"
#include "fuzz_common.h"

void fuzz_setup(void) {}

static bool continuation(char c)
{
    return ((unsigned char)c & 0xC0) == 0x80;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t cap = 1 + data[0] % 64;
    const char *raw = (const char *)data + 1;
    size_t len = size - 1;
    std::string field(cap + 1, 'X');

    cap_copy_text(&field[0], cap, raw, len);
    size_t got = strlen(field.c_str());
    FUZZ_CHECK(got < cap && field[cap] == 'X');
    FUZZ_CHECK(memcmp(field.data(), raw, got) == 0);
    if (memchr(raw, 0, std::min(len, cap)) == nullptr) {
        /* whole when it fits; else cut at the field's end, or before the
         * lead byte of a character that the field's end would split */
        if (len < cap) {
            FUZZ_CHECK(got == len);
        } else if (got != cap - 1) {
            FUZZ_CHECK(got < cap - 1 && cap - 1 - got <= 3);
            FUZZ_CHECK(((unsigned char)raw[got] & 0xC0) == 0xC0);
            for (size_t i = got + 1; i <= cap - 1; i++)
                FUZZ_CHECK(continuation(raw[i]));
        }
    }

    char line[PROCESS_CMD_LINE_SIZE];
    cap_join_cmdline(line, sizeof line, raw, len);
    FUZZ_CHECK(memchr(line, 0, sizeof line) != nullptr);

    std::string cgroup(raw, len);
    cgroup.resize(strlen(cgroup.c_str()));
    char app[PROCESS_APP_TYPE_SIZE];
    cap_app_type_from_cgroup(cgroup.c_str(), app, sizeof app);
    FUZZ_CHECK(memchr(app, 0, sizeof app) != nullptr && strchr(app, ':') != nullptr);
    return 0;
}
