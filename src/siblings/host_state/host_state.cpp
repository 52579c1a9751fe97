/* get_log_ctm_header_util: the header of every message the agent sends. */
#include <stdio.h>
#include <string.h>

#include "host_state.h"
#include "host_uuid.h"
#include "platform/win32.h"

namespace {

/* The texts a header points to. One set per thread: a caller reads its
 * header's texts while other threads fill headers of their own, and a
 * thread's set changes only at its own next call. */
struct header_texts {
    char uuid[HOST_UUID_TEXT];
    char ip[HS_IP_SIZE];
    char ip_list[HS_IP_LIST_SIZE];
};
thread_local header_texts t_texts;

} // namespace

void hs_format_local_time(int64_t ms, char *out, size_t size)
{
    /* Calendar arithmetic of its own rather than gmtime: Windows' gmtime_s
     * refuses times before 1970. Days to civil date: the proleptic
     * Gregorian calendar in 400-year eras starting on March 1st. */
    int64_t utc_s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int64_t local = utc_s + kvo_tz_offset(utc_s);
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t secs = local - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    int n = snprintf(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", (long long)year, (long long)month,
                     (long long)day, (long long)(secs / 3600), (long long)(secs / 60 % 60), (long long)(secs % 60));
    if (n < 0 || (size_t)n >= size)
        out[0] = '\0';
}

extern "C" int get_log_ctm_header_util(log_ctm_header *header)
{
    if (header == nullptr)
        return HS_E_ARG;
    uint64_t seq = 0;
    int32_t rc = hs_seq_next(&seq);
    if (rc != HS_OK)
        return rc;
    int64_t ms = kvo_wall_time_ms();
    if (ms < 0)
        ms = 0;
    header_texts &t = t_texts;
    const char *uuid = hs_host_uuid();
    strncpy(t.uuid, uuid, sizeof t.uuid - 1);
    t.uuid[sizeof t.uuid - 1] = '\0';
    hs_host_addrs(t.ip, sizeof t.ip, t.ip_list, sizeof t.ip_list);

    header->seq = seq;
    hs_format_local_time(ms, header->time_str, sizeof header->time_str);
    header->host_uuid = t.uuid;
    header->host_ip = t.ip;
    header->ip_list = t.ip_list;
    header->reserved = nullptr;
    header->timestamp = (uint64_t)ms;
    return HS_OK;
}
