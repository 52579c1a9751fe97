/* The request frame reader (see ipc_frame.h). */
#include "ipc_frame.h"

#include <string.h>

static int header_ok(const kvo_ipc_req_hdr &h)
{
    if (h.magic != KVO_IPC_MAGIC || h.version != KVO_IPC_VERSION)
        return 0;
    if (h.type != KVO_IPC_STATUS_CHANGE && h.type != KVO_IPC_STATUS_QUERY &&
        h.type != KVO_IPC_COMMAND)
        return 0;
    if (h.has_msg > 1 || (!h.has_msg && h.msg_len != 0))
        return 0;
    return 1;
}

void kvo_ipc_frame_reset(kvo_ipc_frame *f)
{
    f->hdr_got = 0;
    f->in_body = 0;
    f->body.clear();
}

int kvo_ipc_frame_partial(const kvo_ipc_frame *f)
{
    return f->hdr_got > 0 || f->in_body;
}

int kvo_ipc_frame_take(kvo_ipc_frame *f, const char *p, size_t n, size_t *used)
{
    size_t start = n;
    if (!f->in_body) {
        size_t take = sizeof f->hdr - f->hdr_got;
        if (take > n)
            take = n;
        memcpy((char *)&f->hdr + f->hdr_got, p, take);
        f->hdr_got += (uint32_t)take;
        p += take;
        n -= take;
        *used = start - n;
        if (f->hdr_got < sizeof f->hdr)
            return KVO_IPC_FRAME_MORE;
        if (!header_ok(f->hdr))
            return KVO_IPC_FRAME_BAD;
        if (f->hdr.msg_len > KVO_IPC_MAX_MSG)
            return KVO_IPC_FRAME_TOO_LARGE;
        f->in_body = 1;
        f->body.clear();
        f->body.reserve(f->hdr.msg_len);
    }
    size_t want = f->hdr.msg_len - f->body.size();
    size_t take = want < n ? want : n;
    f->body.append(p, take);
    n -= take;
    *used = start - n;
    if (f->body.size() < f->hdr.msg_len)
        return KVO_IPC_FRAME_MORE;
    /* Handlers get the message as a C string; a NUL inside would hide the
     * rest of it from them (and from the log), so it is refused. */
    if (memchr(f->body.data(), 0, f->body.size()))
        return KVO_IPC_FRAME_NUL;
    return KVO_IPC_FRAME_DONE;
}
