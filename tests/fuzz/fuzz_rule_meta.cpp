/* The engine's reading of a rule's metadata into its detection record, on
 * any metadata. The input is written like a rule's meta section: the first
 * line is the rule's identifier, then one `key = value` per line, a value in
 * double quotes a text (the quotes dropped, no escapes), true or false a
 * boolean, anything else an integer (strtoll, base 0). The entries become
 * the YR_META list libyara gives the engine.
 *
 * Whatever the metadata, the record's texts are terminated, the score is
 * the default (5) or the value given, and the type is 1 or 2. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "md_internal.h"

void fuzz_setup(void) {}

namespace {

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool terminated(const char *field, size_t cap)
{
    return memchr(field, 0, cap) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text.resize(strlen(text.c_str()));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    std::string identifier = trim(lines[0]);
    std::vector<std::string> keys, values;
    std::vector<YR_META> metas;
    for (size_t i = 1; i < lines.size(); i++) {
        size_t eq = lines[i].find('=');
        if (eq == std::string::npos)
            continue;
        keys.push_back(trim(lines[i].substr(0, eq)));
        values.push_back(trim(lines[i].substr(eq + 1)));
    }
    metas.resize(keys.size());
    int64_t given_score = -1;
    for (size_t i = 0; i < keys.size(); i++) {
        YR_META &m = metas[i];
        memset(&m, 0, sizeof m);
        m.identifier = keys[i].c_str();
        const std::string &v = values[i];
        if (v.size() >= 1 && v[0] == '"') {
            values[i] = v.substr(1, v.size() >= 2 && v.back() == '"' ? v.size() - 2 : v.size() - 1);
            m.type = META_TYPE_STRING;
            m.string = values[i].c_str();
        } else if (v == "true" || v == "false") {
            m.type = META_TYPE_BOOLEAN;
            m.integer = v == "true";
        } else {
            m.type = META_TYPE_INTEGER;
            m.integer = strtoll(v.c_str(), nullptr, 0);
            if (keys[i] == "score")
                given_score = m.integer;
        }
    }
    if (!metas.empty())
        metas.back().flags |= META_FLAGS_LAST_IN_RULE;

    YR_RULE rule;
    memset(&rule, 0, sizeof rule);
    rule.identifier = identifier.c_str();
    rule.metas = metas.empty() ? nullptr : metas.data();

    md_detection_record rec;
    memset(&rec, 0x5a, sizeof rec);
    md_record_from_rule(&rule, 7, &rec);
    FUZZ_CHECK(rec.index == 7);
    FUZZ_CHECK(terminated(rec.rule_id, sizeof rec.rule_id));
    FUZZ_CHECK(terminated(rec.rule_name, sizeof rec.rule_name));
    FUZZ_CHECK(terminated(rec.description, sizeof rec.description));
    FUZZ_CHECK(terminated(rec.rule_version, sizeof rec.rule_version));
    FUZZ_CHECK(rec.rule_type == 1 || rec.rule_type == 2);
    FUZZ_CHECK(rec.score == 5 || (int64_t)rec.score == given_score ||
               std::count(keys.begin(), keys.end(), std::string("score")) > 1);
    return 0;
}
