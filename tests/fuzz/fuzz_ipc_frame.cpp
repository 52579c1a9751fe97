/* The IPC request frame reader on any byte stream. The stream is read twice,
 * once as one piece and once in small pieces of sizes drawn from the first
 * input byte (as recv may hand them over); both readings must see the same
 * frames and end the same way, and every frame taken must be one a handler
 * may be given. */
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ipc_frame.h"

namespace {

struct frame_seen {
    uint16_t type;
    uint32_t cmd;
    uint32_t has_msg;
    std::string msg;
};

struct reading {
    std::vector<frame_seen> frames;
    int end; /* KVO_IPC_FRAME_MORE when the stream ran out, else the refusal */
};

void check_frame(const kvo_ipc_frame &f)
{
    FUZZ_CHECK(f.hdr.magic == KVO_IPC_MAGIC && f.hdr.version == KVO_IPC_VERSION);
    FUZZ_CHECK(f.hdr.type == KVO_IPC_STATUS_CHANGE || f.hdr.type == KVO_IPC_STATUS_QUERY ||
               f.hdr.type == KVO_IPC_COMMAND);
    FUZZ_CHECK(f.hdr.msg_len <= KVO_IPC_MAX_MSG);
    FUZZ_CHECK(f.body.size() == f.hdr.msg_len);
    FUZZ_CHECK(f.hdr.has_msg == 1 || f.body.empty());
    FUZZ_CHECK(memchr(f.body.data(), 0, f.body.size()) == nullptr);
}

/* Feeds p[0..n) in pieces of at most `piece` bytes (0: all at once), the
 * sizes varied by the state of `rng`. */
reading read_stream(const char *p, size_t n, size_t piece, uint32_t rng)
{
    reading r;
    r.end = KVO_IPC_FRAME_MORE;
    kvo_ipc_frame f = {};
    while (n > 0) {
        size_t give = n;
        if (piece) {
            rng = rng * 1103515245u + 12345u;
            give = 1 + (rng >> 16) % piece;
            if (give > n)
                give = n;
        }
        size_t used = 0;
        int rc = kvo_ipc_frame_take(&f, p, give, &used);
        FUZZ_CHECK(used > 0 && used <= give);
        p += used;
        n -= used;
        if (rc == KVO_IPC_FRAME_MORE) {
            FUZZ_CHECK(used == give);
            continue;
        }
        if (rc != KVO_IPC_FRAME_DONE) {
            FUZZ_CHECK(rc == KVO_IPC_FRAME_BAD || rc == KVO_IPC_FRAME_TOO_LARGE ||
                       rc == KVO_IPC_FRAME_NUL);
            r.end = rc;
            return r;
        }
        check_frame(f);
        r.frames.push_back({f.hdr.type, f.hdr.cmd, f.hdr.has_msg, f.body});
        kvo_ipc_frame_reset(&f);
        FUZZ_CHECK(!kvo_ipc_frame_partial(&f));
    }
    return r;
}

bool same(const reading &a, const reading &b)
{
    if (a.end != b.end || a.frames.size() != b.frames.size())
        return false;
    for (size_t i = 0; i < a.frames.size(); i++) {
        const frame_seen &x = a.frames[i], &y = b.frames[i];
        if (x.type != y.type || x.cmd != y.cmd || x.has_msg != y.has_msg || x.msg != y.msg)
            return false;
    }
    return true;
}

} // namespace

void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t rng = data[0];
    const char *stream = (const char *)data + 1;
    size_t n = size - 1;
    reading whole = read_stream(stream, n, 0, 0);
    reading pieces = read_stream(stream, n, 1 + rng % 23, rng);
    FUZZ_CHECK(same(whole, pieces));
    return 0;
}
