/* The plugin's IPC handlers: the status query and the numbered commands. */
#include "ipc_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "debug.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "mem_scan_impl.h"
#include "mem_trojans.h"
#ifdef _WIN32
#include "platform/win32.h"
#else
#include "platform/proc_read.h"
#endif
#include "scan_stats.h"

#define REPLY_OK "recv_succ"
#define REPLY_BAD "error cmd"
#define REPLY_LEN 9

/* ---- Outcomes of command 3 ------------------------------------------------
 * The reply to command 3 stays "recv_succ" whatever the scan found; what it
 * found is kept for the last SCAN_PID_KEPT such scans and given in the
 * status output (block "scan_pid:", one line per scan, oldest first), where
 * kvo-ctl scan-pid reads it with a status query after the command:
 *   pid [N] serial [K] outcome [WORD] detail [TEXT]
 * WORD is matched, clean, no_such_process or not_scannable; K counts the
 * scans of this plugin run from 1, so a client tells a new line from one it
 * saw before the command. */
#define SCAN_PID_KEPT 16
#define SCAN_PID_DETAIL 512

struct scan_pid_outcome {
    uint32_t serial;
    int32_t pid;
    const char *word;
    char detail[SCAN_PID_DETAIL];
};

static scan_pid_outcome s_outcomes[SCAN_PID_KEPT];
static uint32_t s_outcome_serial;

/* Appends text to a detail, control characters and brackets as '?', so the
 * status line stays one line that ends with its "]". */
static void detail_add(char *detail, const char *text, size_t text_len)
{
    size_t n = strlen(detail);
    for (size_t i = 0; i < text_len && text[i] != '\0' && n + 1 < SCAN_PID_DETAIL; i++) {
        unsigned char ch = (unsigned char)text[i];
        detail[n++] = ch < 0x20 || ch == 0x7f || ch == '[' || ch == ']' ? '?' : (char)ch;
    }
    detail[n] = '\0';
}

static void detail_put(char *detail, const char *text)
{
    detail_add(detail, text, strlen(text));
}

/* The matching rules of the summary as "ID:SCORE,..."; their count. */
static int32_t matched_rules(char *detail)
{
    char rules[SCAN_PID_DETAIL];
    int32_t n = stats_matched_rules(rules, sizeof rules);
    detail_put(detail, rules);
    return n;
}

/* Why a process that exists could not be scanned; 1 when it has ended. */
#ifdef _WIN32
static int unscannable_why(int32_t pid, char *detail)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (h == NULL) {
        DWORD err = GetLastError();
        if (err == ERROR_INVALID_PARAMETER)
            return 1; /* no process has this id */
        detail_put(detail, err == ERROR_ACCESS_DENIED ? "it cannot be opened: access denied"
                                                      : "it cannot be opened");
        return 0;
    }
    DWORD code = 0;
    int ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    if (ended)
        return 1;
    h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)pid);
    if (h == NULL) {
        detail_put(detail, "its memory cannot be opened: access denied (a protected process?)");
        return 0;
    }
    CloseHandle(h);
    detail_put(detail, "the engine did not open it (see the plugin's log)");
    return 0;
}
#else
static int unscannable_why(int32_t pid, char *detail)
{
    kvo_proc_stat st;
    if (kvo_read_proc_stat((uint32_t)pid, &st) != 0) {
        if (errno == ENOENT || errno == ESRCH)
            return 1;
        detail_put(detail, "its /proc/PID/stat cannot be read: ");
        detail_put(detail, strerror(errno));
        return 0;
    }
    if (st.state == 'Z' || st.state == 'X') {
        detail_put(detail, "a zombie (its memory is gone)");
        return 0;
    }
    if (st.flags & KVO_PF_KTHREAD) {
        detail_put(detail, "a kernel thread (no user memory)");
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ESRCH)
            return 1;
        detail_put(detail, "its memory cannot be opened: ");
        detail_put(detail, strerror(err));
        return 0;
    }
    close(fd);
    detail_put(detail, "the engine did not open it (see the plugin's log)");
    return 0;
}
#endif

/* What a command-3 scan found, from scan_single_process_record's result. */
static void scan_pid_classify(int32_t pid, int32_t result, const process_info *record,
                              scan_pid_outcome *o)
{
    o->detail[0] = '\0';
    if (result == SCAN_SINGLE_BAD_PID) {
        o->word = "not_scannable";
        detail_put(o->detail, "not a process id (1 to 2147483647)");
        return;
    }
    if (result != SCAN_SINGLE_NO_RECORD && mt_summary_is_of(record)) {
        if (matched_rules(o->detail) > 0) {
            o->word = "matched";
            detail_put(o->detail, result == 1 ? "; reported"
                                  : result == 0
                                      ? "; not reported again (reported within filter_interval_time)"
                                      : "; the report could not be spooled (see the plugin's log)");
            return;
        }
        if (result == 0) {
            o->word = "clean";
            detail_put(o->detail, "scanned, no rule matched");
            return;
        }
        o->word = "not_scannable";
        detail_put(o->detail, "the scan did not finish (stopped or failed; see the plugin's log)");
        return;
    }
    o->word = "not_scannable";
    if (unscannable_why(pid, o->detail)) {
        o->word = "no_such_process";
        o->detail[0] = '\0';
        detail_put(o->detail, result == SCAN_SINGLE_NO_RECORD ? "no process has this pid"
                                                               : "the process ended before its scan");
    }
}

static void scan_pid_with_outcome(int32_t pid)
{
    process_info record;
    int32_t result = scan_single_process_record(pid, &record);
    scan_pid_outcome *o = &s_outcomes[s_outcome_serial % SCAN_PID_KEPT];
    o->serial = ++s_outcome_serial;
    o->pid = pid;
    scan_pid_classify(pid, result, &record, o);
}

static void output_scan_pid_outcomes(void)
{
    if (s_outcome_serial == 0)
        return;
    char text[SCAN_PID_KEPT * (SCAN_PID_DETAIL + 96)];
    size_t n = 0;
    text[0] = '\0';
    uint32_t first = s_outcome_serial > SCAN_PID_KEPT ? s_outcome_serial - SCAN_PID_KEPT + 1 : 1;
    for (uint32_t k = first; k <= s_outcome_serial; k++) {
        const scan_pid_outcome *o = &s_outcomes[(k - 1) % SCAN_PID_KEPT];
        int w = snprintf(text + n, sizeof text - n, "pid [%d] serial [%u] outcome [%s] detail [%s]\n",
                         (int)o->pid, (unsigned)o->serial, o->word, o->detail);
        if (w < 0 || (size_t)w >= sizeof text - n)
            break;
        n += (size_t)w;
    }
    status_output("mem_scan", "scan_pid:\n", "%s", text);
}

/* The scanner's figures (scan_stats.h) as one line of JSON, which kvo-ctl
 * status reads; the same text as the state file. */
static void output_scan_state(void)
{
    char *json = stats_state_json(&g_scan_stats, kvo_wall_time());
    if (json == NULL)
        return;
    status_output("mem_scan", "mem_scan_state:\n", "%s\n", json);
    free(json);
}

int handle_status_query(void *a, void *b, uint32_t c)
{
    output_scan_status();
    output_scan_pid_outcomes();
    output_scan_state();
    return obx_ipc_response(a, b, c, 0, REPLY_OK, REPLY_LEN);
}

/* The message as a process identifier: an unsigned number with automatic
 * base, of which the low 32 bits count, read as signed. A missing message or
 * one without digits reads as 0. */
static int32_t msg_to_pid(const char *msg)
{
    if (msg == NULL)
        return 0;
    return (int32_t)(uint32_t)strtoull(msg, NULL, 0);
}

int handle_ipc_cmd(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    OBX_LOG(OBX_LOG_DEBUG, "recv ipc cmd: %d msg %s", (int)cmd, msg != NULL ? msg : "(null)");
    switch (cmd) {
    case 0:
        OBX_LOG(OBX_LOG_INFO, "print all config:");
        print_all_config();
        break;
    case 1:
        OBX_LOG(OBX_LOG_INFO, "print status:");
        print_scan_status();
        break;
    case 2:
        OBX_LOG(OBX_LOG_INFO, "print api_info:");
        print_api_info();
        break;
    case 3: {
        int32_t pid = msg_to_pid(msg);
        OBX_LOG(OBX_LOG_INFO, "scan process, pid = %d", pid);
        scan_pid_with_outcome(pid);
        break;
    }
    case 4:
        OBX_LOG(OBX_LOG_INFO, "scan all process");
        create_proc_snapshot();
        break;
    case 5:
        OBX_LOG(OBX_LOG_INFO, "rescan process");
        /* Answers on its own once the request has been parsed. */
        rescan_specify_process(a, b, c, msg);
        return 0;
    case 6:
        break;
    default:
        OBX_LOG(OBX_LOG_DEBUG, "recvd cmd");
        return obx_ipc_response(a, b, c, 1, REPLY_BAD, REPLY_LEN);
    }
    return obx_ipc_response(a, b, c, 0, REPLY_OK, REPLY_LEN);
}
