/* The frames, the pump and the real-time wait of the IPC tests' raw
 * clients, on every system. */
#include <string.h>

#include <chrono>

#include "host/cl_ev.h"
#include "ipc_test_client.h"

int64_t test_real_ms(void)
{
    return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool test_waiting(int64_t start)
{
    return test_real_ms() - start < TEST_WAIT_MS;
}

void test_pump(void)
{
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
}

kvo_ipc_req_hdr test_header(int type, uint32_t cmd, const char *msg)
{
    kvo_ipc_req_hdr h;
    h.magic = KVO_IPC_MAGIC;
    h.version = KVO_IPC_VERSION;
    h.type = (uint16_t)type;
    h.cmd = cmd;
    h.has_msg = msg ? 1 : 0;
    h.msg_len = msg ? (uint32_t)strlen(msg) : 0;
    return h;
}

int test_parse_response(const std::string &buf, test_response *r)
{
    if (buf.size() < sizeof(kvo_ipc_resp_hdr))
        return 0;
    kvo_ipc_resp_hdr h;
    memcpy(&h, buf.data(), sizeof h);
    size_t total = sizeof h + h.text_len + h.status_len;
    if (buf.size() < total)
        return 0;
    r->got = h.magic == KVO_IPC_MAGIC;
    r->status = h.status;
    r->text = buf.substr(sizeof h, h.text_len);
    r->status_text = buf.substr(sizeof h + h.text_len, h.status_len);
    return 1;
}
