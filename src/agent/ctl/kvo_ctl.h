/* kvo-ctl: the operator's command-line client of kvo-agent. */
#ifndef KVO_AGENT_CTL_H
#define KVO_AGENT_CTL_H

#include <stdint.h>

#include <string>

/* Exit codes. */
#define CTL_OK 0
#define CTL_HANDLER_FAILED 1 /* the handler answered with a status other than 0 */
#define CTL_USAGE 2
#define CTL_NOT_RUNNING 3
#define CTL_REFUSED 4
#define CTL_IPC_ERROR 5
#define CTL_BUSY 6 /* every connection of the agent stayed in use until the timeout */

#define CTL_DEFAULT_TIMEOUT_S 30
/* A "busy" answer is retried after this pause, doubled up to the maximum. */
#define CTL_BUSY_FIRST_PAUSE_MS 50
#define CTL_BUSY_MAX_PAUSE_MS 500
/* A settings file larger than this is not a module switch's. */
#define CTL_SWITCH_MAX_BYTES (1024 * 1024)
#define CTL_IPC_NAME "sc_hdl"

struct ctl_context {
    std::string root;
    int timeout_s;
};

/* One request to the agent; prints the answer and returns the exit code. */
int ctl_request(const ctl_context &ctx, int type, uint32_t cmd, const char *msg);

/* Sets mem_scan and mem_scan_alt in section [module_switch] of the file to
 * value, keeping every other line; writes a temporary file and renames it.
 * 0, or an errno value (err receives a message). */
int ctl_switch_rewrite(const std::string &path, int value, std::string &err);
/* The text after the rewrite (for tests and for the writer). */
std::string ctl_switch_apply(const std::string &text, int value);
/* The integer value of key in [module_switch], or dflt when not set. */
int ctl_switch_key(const std::string &text, const char *key, int dflt);
/* 1 when the file at path switches memory scanning off (and is in force). */
int ctl_switch_says_off(const std::string &path);
/* Reads the switch file without ever blocking: a FIFO, a device or a file
 * over CTL_SWITCH_MAX_BYTES is refused. 0, or an errno value (ENOENT for a
 * missing file; err receives a message for the operator). */
int ctl_switch_read(const std::string &path, std::string &out, std::string &err);

#endif
