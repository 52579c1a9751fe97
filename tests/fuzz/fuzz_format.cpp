/* The formatter with the Windows size prefixes ("%I64u", "%I32d", "%ls" ...)
 * and the log line built on it, on any format and argument texts.
 *
 * Input: 64 bytes of eight doubles, then the format, then argument texts,
 * all separated by NUL bytes. Every integer or pointer argument is a pointer
 * to one of the texts (kept 2-byte aligned and ended by two NULs, so that a
 * text is also a valid wide string), so each conversion reads an argument of
 * its own kind or one as harmless; the doubles fill the floating-point
 * argument registers. A format with more than 8 '%' is passed over: 48
 * argument slots are given and one conversion takes at most five ("%*.*Lf").
 *
 * Properties: the result is cut at every buffer size exactly as the
 * whole text (the same prefix, never more than size - 1 characters,
 * terminated), and a log line of the same format is one line. */
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "host/obxbase.h"

namespace {

const char *A[16];
double D[8];

int format_into(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = obx_vformat(buf, size, fmt, &ap);
    va_end(ap);
    return n;
}

#define ARGS16 A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], \
               A[12], A[13], A[14], A[15]
#define ARGS D[0], D[1], D[2], D[3], D[4], D[5], D[6], D[7], ARGS16, ARGS16, ARGS16

std::string s_line;
int s_lines;

void capture(int, const char *, int, const char *text, void *)
{
    s_line = text;
    s_lines++;
}

} // namespace

void fuzz_setup(void)
{
    obx_log_set_sink(capture, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof D)
        return 0;
    memcpy(D, data, sizeof D);
    data += sizeof D;
    size -= sizeof D;

    /* Pieces at even offsets of one buffer, each ended by at least two NULs. */
    std::vector<char16_t> store(size + 16 * 2 + 4, 0);
    char *base = (char *)store.data();
    std::vector<size_t> starts;
    size_t at = 0, from = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            starts.push_back(at);
            memcpy(base + at, data + from, i - from);
            at += i - from + 2;
            at += at & 1;
            from = i + 1;
            if (starts.size() == 17)
                break;
        }
    }
    const char *fmt = base + starts[0];
    int convs = 0;
    for (const char *p = fmt; *p; p++)
        convs += *p == '%';
    if (convs > 8)
        return 0;
    size_t nargs = starts.size() - 1;
    for (size_t i = 0; i < 16; i++)
        A[i] = base + (nargs ? starts[1 + i % nargs] : starts[0]);

    static char whole[4 << 20];
    int n = format_into(whole, sizeof whole, fmt, ARGS);
    FUZZ_CHECK(n >= 0 && (size_t)n < sizeof whole && whole[n] == '\0');
    FUZZ_CHECK(format_into(nullptr, 0, fmt, ARGS) == 0);
    const size_t sizes[] = {1, 2, 7, 64, (size_t)n, (size_t)n + 1};
    for (size_t cap : sizes) {
        if (cap == 0)
            continue; /* the empty text: size 0 is checked above */
        std::vector<char> buf(cap + 1, 'X');
        int k = format_into(buf.data(), cap, fmt, ARGS);
        size_t expect = (size_t)n < cap ? (size_t)n : cap - 1;
        FUZZ_CHECK(k >= 0 && (size_t)k == expect);
        FUZZ_CHECK(buf[k] == '\0' && buf[cap] == 'X');
        FUZZ_CHECK(memcmp(buf.data(), whole, (size_t)k) == 0);
    }
    char small[40];
    int k = str_snprintf(small, (int)sizeof small, fmt, ARGS);
    FUZZ_CHECK(k >= 0 && (size_t)k < sizeof small && memcmp(small, whole, (size_t)k) == 0);

    s_lines = 0;
    OBX_LOG(OBX_LOG_INFO, fmt, ARGS);
    FUZZ_CHECK(s_lines == 1);
    FUZZ_CHECK(s_line.find_first_of("\n\r\x1b", 0) == std::string::npos);
    return 0;
}
