/* The request frame reader of the IPC socket: a header (kvo_ipc_req_hdr)
 * then msg_len bytes of message, taken from a byte stream in pieces of any
 * size. It knows nothing of sockets, so the server feeds it what recv gave
 * and the tests and fuzz targets feed it bytes straight. */
#ifndef KVO_HOST_IPC_FRAME_H
#define KVO_HOST_IPC_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host/ipc_handler.h"

struct kvo_ipc_frame {
    kvo_ipc_req_hdr hdr;
    uint32_t hdr_got; /* header bytes read so far */
    int in_body;      /* the header was accepted; body is being read */
    std::string body; /* the message, msg_len bytes once the frame is done */
};

enum kvo_ipc_frame_result {
    KVO_IPC_FRAME_MORE = 0,       /* every byte taken; the frame is not complete */
    KVO_IPC_FRAME_DONE = 1,       /* a whole request in hdr and body */
    KVO_IPC_FRAME_BAD = -1,       /* magic, version, type or message flag wrong */
    KVO_IPC_FRAME_TOO_LARGE = -2, /* msg_len over KVO_IPC_MAX_MSG (body never buffered) */
    KVO_IPC_FRAME_NUL = -3        /* the message holds a NUL byte */
};

/* Takes bytes from p[0..n) into f, stopping right after a complete frame or
 * a refused header, and sets *used to the bytes taken. After DONE the
 * caller takes hdr and body and calls kvo_ipc_frame_reset before feeding the
 * next frame; after a refusal the stream cannot be read on. */
int kvo_ipc_frame_take(kvo_ipc_frame *f, const char *p, size_t n, size_t *used);
void kvo_ipc_frame_reset(kvo_ipc_frame *f);
/* A frame is partly read: some header bytes or an accepted header. */
int kvo_ipc_frame_partial(const kvo_ipc_frame *f);

#endif
