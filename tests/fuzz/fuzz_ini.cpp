/* The settings reader on any text: every key it reports must be one a
 * reader can look up, and looking it up must give the last value written
 * for it, as the profile functions give it. */
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "fuzz_common.h"
#include "host/obxbase.h"

namespace {

typedef std::map<std::pair<std::string, std::string>, std::string> last_values;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool trimmed(const char *s)
{
    size_t n = strlen(s);
    return n == 0 || (!is_blank(s[0]) && !is_blank(s[n - 1]));
}

void on_key(const char *section, const char *key, const char *value, void *ctx)
{
    FUZZ_CHECK(section && key && value);
    FUZZ_CHECK(key[0] != '\0');
    FUZZ_CHECK(trimmed(key) && trimmed(value) && trimmed(section));
    FUZZ_CHECK(!strchr(key, '\n') && !strchr(value, '\n') && !strchr(section, '\n'));
    (*(last_values *)ctx)[{section, key}] = value;
}

struct section_count {
    const char *section;
    int seen;
};

void on_section_key(const char *key, const char *value, void *ctx)
{
    FUZZ_CHECK(key && value);
    ((section_count *)ctx)->seen++;
}

} // namespace

void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ini_file *ini = ini_file_parse((const char *)data, size);
    FUZZ_CHECK(ini != nullptr);
    last_values last;
    int calls = ini_file_walk(ini, on_key, &last);
    FUZZ_CHECK(calls >= (int)last.size());
    std::map<std::string, int> per_section;
    for (const auto &kv : last) {
        const char *got = ini_file_get(ini, kv.first.first.c_str(), kv.first.second.c_str());
        FUZZ_CHECK(got != nullptr && kv.second == got);
        per_section[kv.first.first]++;
    }
    for (const auto &s : per_section) {
        section_count c = {s.first.c_str(), 0};
        int n = ini_file_get_all(ini, s.first.c_str(), on_section_key, &c);
        FUZZ_CHECK(n == c.seen && n >= s.second);
    }
    FUZZ_CHECK(ini_file_error_line(ini) >= 0);
    ini_file_free(ini);
    return 0;
}
