/* kvo-ctl's side of the agent's control channel: one request, one response.
 *
 * When every connection of the agent is in use it answers "busy" and closes;
 * the request is then sent again on a new connection after a short pause,
 * until the answer comes or --timeout runs out. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "host/ipc_handler.h"
#include "kvo_ctl.h"
#include "kvo_ctl_conn.h"
#include "platform/clock.h"

/* A response bigger than this is not from our agent. */
#define CTL_MAX_RESPONSE (16u * 1024u * 1024u)

static uint64_t mono_ms(void) { return kvo_monotonic_ns() / 1000000u; }

static const char *library_status_text(int32_t status)
{
    switch (status) {
    case KVO_IPC_TOO_LARGE:
        return "the message is too large for the agent";
    case KVO_IPC_BAD_FRAME:
        return "the agent did not understand the request";
    case KVO_IPC_NO_REPLY:
        return "the handler gave no answer (for rescan: the request could not be parsed; see the plugin's log)";
    case KVO_IPC_NO_HANDLER:
        return "the agent has no handler for this request";
    default:
        return "unexpected answer from the agent";
    }
}

/* One connection, one exchange. CTL_BUSY when the agent answered busy (and
 * nothing was printed); any other exit code is final. wait_s bounds the
 * wait for the answer. */
static int exchange(const ctl_context &ctx, int wait_s, int type, uint32_t cmd, const char *msg,
                    ctl_answer *keep)
{
    size_t msg_len = msg ? strlen(msg) : 0;
    if (msg_len > KVO_IPC_MAX_MSG) {
        fprintf(stderr, "kvo-ctl: the message has %zu bytes, over the limit of %u\n", msg_len,
                KVO_IPC_MAX_MSG);
        return CTL_IPC_ERROR;
    }
    ctl_conn conn;
    int orc = ctl_conn_open(ctx, wait_s, &conn);
    if (orc != CTL_OK)
        return orc;

    kvo_ipc_req_hdr h;
    h.magic = KVO_IPC_MAGIC;
    h.version = KVO_IPC_VERSION;
    h.type = (uint16_t)type;
    h.cmd = cmd;
    h.has_msg = msg ? 1 : 0;
    h.msg_len = (uint32_t)msg_len;
    std::string frame((const char *)&h, sizeof h);
    if (msg)
        frame.append(msg, msg_len);
    /* A failed send is not the end: the agent may have answered already (a
     * refusal) and closed; the answer is still there to read. */
    int send_failed = ctl_conn_send(&conn, frame.data(), frame.size()) != 0;
    int send_errno = errno;

    kvo_ipc_resp_hdr rh;
    int rc = ctl_conn_recv(&conn, (char *)&rh, sizeof rh);
    if (rc != 0) {
        ctl_conn_close(&conn);
        if (rc < 0 && conn.timed_out)
            fprintf(stderr, "kvo-ctl: no answer from kvo-agent within %d s\n", ctx.timeout_s);
        else if (send_failed)
            fprintf(stderr, "kvo-ctl: sending the request failed: %s\n", strerror(send_errno));
        else
            fprintf(stderr, "kvo-ctl: kvo-agent closed the connection without an answer\n");
        return CTL_IPC_ERROR;
    }
    if (rh.magic != KVO_IPC_MAGIC || (uint64_t)rh.text_len + rh.status_len > CTL_MAX_RESPONSE) {
        ctl_conn_close(&conn);
        fprintf(stderr, "kvo-ctl: malformed answer from %s\n", conn.where.c_str());
        return CTL_IPC_ERROR;
    }
    std::string text(rh.text_len, '\0'), status(rh.status_len, '\0');
    rc = ctl_conn_recv(&conn, &text[0], text.size());
    if (rc == 0)
        rc = ctl_conn_recv(&conn, &status[0], status.size());
    ctl_conn_close(&conn);
    if (rc != 0) {
        fprintf(stderr, "kvo-ctl: the answer was cut short\n");
        return CTL_IPC_ERROR;
    }

    if (rh.status == KVO_IPC_BUSY)
        return CTL_BUSY;
    if (rh.status == KVO_IPC_REFUSED) {
        fprintf(stderr, "kvo-ctl: kvo-agent refused the request: run as root or as the agent's user\n");
        return CTL_REFUSED;
    }
    if (rh.status < 0) {
        fprintf(stderr, "kvo-ctl: %s (status %d%s%s)\n", library_status_text(rh.status),
                (int)rh.status, text.empty() ? "" : ": ", text.c_str());
        return CTL_IPC_ERROR;
    }
    if (keep != nullptr) {
        keep->status = rh.status;
        keep->text.swap(text);
        keep->status_text.swap(status);
        return rh.status == 0 ? CTL_OK : CTL_HANDLER_FAILED;
    }
    if (!text.empty())
        printf("%s\n", text.c_str());
    if (!status.empty())
        fwrite(status.data(), 1, status.size(), stdout);
    fflush(stdout);
    return rh.status == 0 ? CTL_OK : CTL_HANDLER_FAILED;
}

int ctl_request(const ctl_context &ctx, int type, uint32_t cmd, const char *msg)
{
    return ctl_request_answer(ctx, type, cmd, msg, nullptr);
}

int ctl_request_answer(const ctl_context &ctx, int type, uint32_t cmd, const char *msg,
                       ctl_answer *answer)
{
    uint64_t start = mono_ms();
    uint64_t limit = (uint64_t)ctx.timeout_s * 1000u;
    uint64_t pause = CTL_BUSY_FIRST_PAUSE_MS;
    int tries = 0;
    for (;;) {
        uint64_t spent = mono_ms() - start;
        int wait_s = (int)((limit - (spent < limit ? spent : limit) + 999) / 1000);
        int rc = exchange(ctx, wait_s > 0 ? wait_s : 1, type, cmd, msg, answer);
        if (rc != CTL_BUSY)
            return rc;
        if (tries++ == 0)
            fprintf(stderr, "kvo-ctl: kvo-agent is busy (every connection in use); "
                            "trying again for up to %d s\n",
                    ctx.timeout_s);
        spent = mono_ms() - start;
        if (spent >= limit) {
            fprintf(stderr, "kvo-ctl: kvo-agent stayed busy for %d s (every connection in use); "
                            "try again later or with a longer --timeout\n",
                    ctx.timeout_s);
            return CTL_BUSY;
        }
        kvo_sleep_ns((pause < limit - spent ? pause : limit - spent) * 1000000u);
        pause = pause * 2 > CTL_BUSY_MAX_PAUSE_MS ? CTL_BUSY_MAX_PAUSE_MS : pause * 2;
    }
}
