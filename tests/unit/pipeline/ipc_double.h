/* Stand-ins for the IPC reply library in the pipeline tests: replies and
 * status output are recorded instead of written to a socket. */
#ifndef KVO_TESTS_PIPELINE_IPC_DOUBLE_H
#define KVO_TESTS_PIPELINE_IPC_DOUBLE_H

#include <stdint.h>

#include <string>
#include <vector>

struct ipc_reply {
    void *a;
    void *b;
    uint32_t c;
    int status;
    std::string text;
    uint32_t len;
};

struct status_call {
    std::string module;
    std::string text; /* title and body formatted */
};

extern std::vector<ipc_reply> g_replies;
extern std::vector<status_call> g_status_calls;

#endif
