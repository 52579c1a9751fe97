/* String matches of reported rules, for kvo-scan -v (md_get_string_matches):
 * collected on the matching thread from libyara's match lists while the
 * rule's callback runs (the lists and their data are libyara's and live only
 * that long), kept with the window's job, and published on the calling
 * thread for the event 0 of that rule and window. Nothing of this runs while
 * report.string_matches is 0. */
#include "md_internal.h"

#include <cstring>

void md_strings_reset(md_job_strings *js, bool wanted)
{
    js->wanted = wanted;
    js->rules.clear();
    js->matches.clear();
}

void md_strings_collect(md_job_strings *js, YR_SCAN_CONTEXT *context, const YR_RULE *rule, uint32_t idx,
                        uint64_t window_address)
{
    uint32_t kept = 0;
    const YR_STRING *string;
    yr_rule_strings_foreach(rule, string)
    {
        /* libyara packs its match records without alignment: read fields bytewise. */
        const char *m = (const char *)context->matches[string->idx].head;
        while (m != nullptr && kept < MD_STRING_MATCHES_MAX) {
            int64_t base, offset;
            int32_t length, data_length;
            const uint8_t *data;
            memcpy(&base, m + offsetof(YR_MATCH, base), sizeof base);
            memcpy(&offset, m + offsetof(YR_MATCH, offset), sizeof offset);
            memcpy(&length, m + offsetof(YR_MATCH, match_length), sizeof length);
            memcpy(&data_length, m + offsetof(YR_MATCH, data_length), sizeof data_length);
            memcpy(&data, m + offsetof(YR_MATCH, data), sizeof data);
            memcpy(&m, m + offsetof(YR_MATCH, next), sizeof m);
            md_string_match sm;
            memset(&sm, 0, sizeof sm);
            sm.address = window_address + (uint64_t)(base + offset);
            sm.length = length > 0 ? (uint32_t)length : 0;
            uint32_t n = data != nullptr && data_length > 0 ? (uint32_t)data_length : 0;
            sm.excerpt_size = n < MD_EXCERPT_BYTES ? n : MD_EXCERPT_BYTES;
            if (sm.excerpt_size > 0)
                memcpy(sm.excerpt, data, sm.excerpt_size);
            const char *id = string->identifier != nullptr ? string->identifier : "";
            strncpy(sm.identifier, id, sizeof sm.identifier - 1);
            js->rules.push_back(idx);
            js->matches.push_back(sm);
            kept++;
        }
        if (kept >= MD_STRING_MATCHES_MAX)
            break;
    }
}

void md_strings_publish(md_scanner_impl *s, const md_job_strings *js, uint32_t idx)
{
    s->event_strings.clear();
    if (js == nullptr)
        return;
    for (size_t i = 0; i < js->matches.size(); i++)
        if (js->rules[i] == idx)
            s->event_strings.push_back(js->matches[i]);
}
