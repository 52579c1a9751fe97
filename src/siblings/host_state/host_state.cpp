/* get_log_ctm_header_util: the header of every message the agent sends. */
#include <string.h>
#include <time.h>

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
    int64_t utc_s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    time_t local = (time_t)(utc_s + kvo_tz_offset(utc_s));
    struct tm tm;
    if (gmtime_r(&local, &tm) == nullptr || strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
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
