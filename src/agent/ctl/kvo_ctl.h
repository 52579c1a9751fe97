/* kvo-ctl: the operator's command-line client of kvo-agent. */
#ifndef KVO_AGENT_CTL_H
#define KVO_AGENT_CTL_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

/* Exit codes. */
#define CTL_OK 0
#define CTL_HANDLER_FAILED 1 /* the handler answered with a status other than 0 */
#define CTL_USAGE 2
#define CTL_NOT_RUNNING 3
#define CTL_REFUSED 4
#define CTL_IPC_ERROR 5
#define CTL_BUSY 6 /* every connection of the agent stayed in use until the timeout */
#define CTL_FILE_ERROR 5 /* the tree's files cannot be read (same code as other IPC errors) */
#define CTL_NOT_SET 7    /* print-config: the key (or every key of the section) is not set */
#define CTL_SETTINGS_FINDINGS 1 /* check-config: a settings file has a finding */
/* scan-pid: 0 clean and 1 matched as kvo-scan says them, and: */
#define CTL_SCAN_MATCHED 1
#define CTL_NO_SUCH_PROCESS 8 /* no process has the pid, or it ended before its scan */
#define CTL_NOT_SCANNABLE 9   /* a kernel thread, a zombie, no access, a scan that did not finish */
#define CTL_NO_OUTCOME 10     /* the scan ran but its outcome is not in the agent's status */

#define CTL_DEFAULT_TIMEOUT_S 30
/* A "busy" answer is retried after this pause, doubled up to the maximum. */
#define CTL_BUSY_FIRST_PAUSE_MS 50
#define CTL_BUSY_MAX_PAUSE_MS 500
/* A settings file larger than this is not a module switch's: the settings
 * reader's own limit (OBX_INI_MAX_BYTES), which makes the check. */
#define CTL_SWITCH_MAX_BYTES (1024 * 1024)
#define CTL_IPC_NAME "sc_hdl"

struct ctl_context {
    std::string root;
    int timeout_s;
};

/* One request to the agent; prints the answer and returns the exit code. */
int ctl_request(const ctl_context &ctx, int type, uint32_t cmd, const char *msg);

/* An answer of the agent (status 0 or above) kept instead of printed. */
struct ctl_answer {
    int32_t status;
    std::string text;        /* the reply text ("recv_succ") */
    std::string status_text; /* the status output (status queries) */
};
/* ctl_request, keeping the answer in *answer (printed as ctl_request does
 * when answer is null). Errors are printed on stderr either way. */
int ctl_request_answer(const ctl_context &ctx, int type, uint32_t cmd, const char *msg,
                       ctl_answer *answer);

/* ---- print-config, print-status, print-api (kvo_ctl_print.cpp) ---------- */

/* The messages of the print whose header is given ("=====print_all_config=====")
 * in log text: the header and the scanner's debug.cpp lines after it (a
 * single-process scan's "== process " lines and other sources' lines left
 * out), up to the next print header. Empty when the header is not there. */
std::vector<std::string> ctl_print_block(const std::string &log_text, const char *header);
/* Sends command cmd (0 to 2), prints the reply, then the print's block from
 * what the scanner's log gained meanwhile, and where the log is. */
int ctl_print_run(const ctl_context &ctx, uint32_t cmd);

/* ---- scan-pid PID (kvo_ctl_scan.cpp) ------------------------------------- */

/* One line of the status output's "scan_pid:" block, which the scanner
 * keeps for its last command-3 scans:
 *   pid [N] serial [K] outcome [WORD] detail [TEXT] */
struct ctl_scan_outcome {
    int32_t pid;
    uint32_t serial;
    std::string word; /* matched, clean, no_such_process, not_scannable */
    std::string detail;
};
/* The lines of the "scan_pid:" block of a status output about pid, in the
 * order given (oldest first); lines that do not parse are left out. */
std::vector<ctl_scan_outcome> ctl_scan_outcomes(const std::string &status_text, int32_t pid);
/* The exit code of an outcome word: 0 clean, 1 matched, 8 no such process,
 * 9 not scannable; CTL_NO_OUTCOME for a word not known. */
int ctl_scan_exit(const std::string &word);
/* The operator's line: "pid N: matched: KVO-TEST-0001:10; reported". */
std::string ctl_scan_line(const ctl_scan_outcome &o);
/* The verb for a pid already read (1 to 2147483647): answers at once when
 * no process has it, else sends command 3, which the scanner answers after
 * the scan, and reads the scan's outcome with a status query before and
 * after it. Prints the outcome; returns its exit code. */
int ctl_scan_pid(const ctl_context &ctx, int32_t pid);
/* The same exchange without the pid check and without printing: CTL_OK
 * with the scan's outcome in out, or the code ctl_scan_pid would return
 * (its reason on stderr). */
int ctl_scan_pid_outcome(const ctl_context &ctx, int32_t pid, ctl_scan_outcome &out);
extern const char ctl_scan_pid_help[];

/* Sets mem_scan and mem_scan_alt in section [module_switch] of the file to
 * value, keeping every other line; writes a temporary file and renames it.
 * 0, or an errno value (err receives a message). */
int ctl_switch_rewrite(const std::string &path, int value, std::string &err);
/* The text after the rewrite (for tests and for the writer). */
std::string ctl_switch_apply(const std::string &text, int value);
/* The integer value of key in [module_switch] of a settings text, read by
 * libobxbase's settings reader; dflt when not set or not a number. */
int ctl_switch_key(const std::string &text, const char *key, int dflt);
/* 1 when the file at path switches memory scanning off (and is in force). */
int ctl_switch_says_off(const std::string &path);
/* Reads the switch file's text through libobxbase's settings reader, so
 * never blocking: a FIFO, a device or a file over CTL_SWITCH_MAX_BYTES is
 * refused. 0, or an errno value (ENOENT for a missing file; err receives a
 * message for the operator). */
int ctl_switch_read(const std::string &path, std::string &out, std::string &err);

/* ---- print-config FILE (kvo_ctl_config.cpp) ------------------------------ */

struct ini_file;
/* The settings of a file already read, as print-config prints them: with
 * key, the value and a line end; with only section, its "key = value"
 * lines; with neither, every section under its "[name]" header. A key
 * written twice is shown once, at its first place, with the value that
 * counts (the last). CTL_OK, or CTL_NOT_SET when the key, or every key of
 * the section, is missing. */
int ctl_config_text(ini_file *ini, const char *section, const char *key, std::string &out);
/* FILE as the operator names it: without a '/', a file of <root>/config. */
std::string ctl_config_path(const ctl_context &ctx, const char *file);
/* The verb with a FILE: print-config FILE [SECTION [KEY]]. */
int ctl_config_run(const ctl_context &ctx, int argc, char **argv);
extern const char ctl_config_help[];
/* The verb's --help text of check-config. */
extern const char ctl_check_config_help[];

/* ---- Upload plugins' counters (kvo_ctl_upload.cpp) ----------------------- */

/* A status file larger than this is not a sender's. */
#define CTL_UPLOAD_STATUS_MAX_BYTES (64 * 1024)

/* Reads a regular file of at most max bytes without following a link and
 * without blocking (a FIFO is refused, never waited on). 0, or an errno
 * value (ENOENT for a missing file) with a message in err. */
int ctl_read_regular(const std::string &path, size_t max, std::string &out, std::string &err);

/* The reader both use: follow_links 0 refuses a link at path; limit_name
 * names the limit in messages (null: the byte count); refusal ends every
 * message of a refused file ("not reading it"). */
typedef struct ctl_read_opts {
    size_t max;
    int follow_links;
    const char *limit_name;
    const char *refusal;
} ctl_read_opts;
int ctl_read_file(const std::string &path, const ctl_read_opts &opts, std::string &out,
                  std::string &err);

/* One line for an upload plugin's status: label names the plugin, rel the
 * status file under the root; read_rc and text are what ctl_read_regular
 * gave. now_ms is the wall clock, for "next retry in ...". */
std::string ctl_upload_status_line(const char *label, const char *rel, int read_rc,
                                   const std::string &text, const std::string &err,
                                   int64_t now_ms);

/* A time in ms since 1970 as local "YYYY-MM-DD HH:MM:SS"; "?" when it
 * cannot be shown. */
std::string ctl_local_time(int64_t ms);

/* ---- kvo-ctl status (kvo_ctl_status.cpp) ---------------------------------- */

/* One upload plugin's status file as read. */
struct ctl_status_sink {
    int read_rc = 0; /* 0, or the errno of the read (ENOENT: not there) */
    std::string text;
    std::string err;
};
/* What status says, gathered before it is said. */
struct ctl_status_facts {
    std::string root;
    int64_t now = 0;           /* s since 1970 */
    int agent_pid = 0;         /* the lock's holder; 0: no agent runs */
    int64_t agent_started = 0; /* s since 1970; 0 unknown */
    int answered = 0;          /* 1: the scanner answered the status query */
    int live = 0;              /* 1: the figures are the scanner's answer */
    std::string state_json;    /* the scanner's figures (answer or state file) */
    std::string state_error;   /* why there are none */
    std::string switch_path;
    int switch_off = 0;        /* the switch file turns scanning off */
    std::vector<ctl_status_sink> sinks; /* events, dumps */
};
/* The JSON line of the "mem_scan_state:" block of a status output; "" when
 * there is none. */
std::string ctl_status_state_block(const std::string &status_text);
/* The pid of the FLOCK holder of the file (device major:minor, inode) in
 * the text of /proc/locks; 0 when no one holds it. */
int ctl_flock_holder(const std::string &locks, unsigned major_, unsigned minor_,
                     unsigned long long ino);
/* Asks the agent (when its socket is there) and reads the files; *rc is the
 * exit code: 0 when the agent runs, scanning on or off. */
void ctl_status_gather(const ctl_context &ctx, ctl_status_facts &f, ctl_answer *answer, int *rc);
std::string ctl_status_text(const ctl_status_facts &f);
std::string ctl_status_json(const ctl_status_facts &f);
/* The verb: kvo-ctl status [--json]. */
int ctl_status_run(const ctl_context &ctx, int argc, char **argv);
extern const char ctl_status_help[];

/* ---- kvo-ctl events (kvo_ctl_events.cpp) --------------------------------- */

struct ctl_event {
    uint64_t seq_id;
    std::string text; /* the envelope as stored */
    int delivered;    /* 1: read from the file sink's output; 0: still spooled */
};

/* What a poll remembers, so that --follow reads only what is new. */
struct ctl_events_state {
    std::string upload_dir; /* <root>/var/upload */
    uint64_t spool_after;   /* highest spool sequence number seen */
    uint64_t printed_after; /* envelopes up to this seq_id are not shown again */
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> consumed; /* (dev, ino) -> bytes read */
};

/* The envelope's seq_id (decimal text, or a whole JSON number). 0, or -1
 * with the reason in why (not JSON, not an object, no usable seq_id). */
int ctl_envelope_seq(const std::string &text, uint64_t &seq_id, std::string &why);
/* The operator's line for a valid envelope: send_time, seq_id, the event's
 * kind, pid, path and rules with scores, and whether it is still spooled.
 * Control characters of the texts are written as \xHH so the line stays one
 * line. */
std::string ctl_event_line(const ctl_event &e);
/* Reads the spool's pending envelopes, then the file sink's files (newest
 * first), keeps those above st.printed_after, sorted by seq_id without
 * doubles, and advances the state. Envelopes that cannot be used are
 * described in problems. 0, or an errno value with a message in err when
 * the upload directory cannot be read. */
int ctl_events_poll(ctl_events_state &st, std::vector<ctl_event> &out,
                    std::vector<std::string> &problems, std::string &err);
/* The verb: kvo-ctl events [--follow] [--since SEQ] [--json]. */
int ctl_events_run(const ctl_context &ctx, int argc, char **argv);
extern const char ctl_events_help[];

/* ---- kvo-ctl selftest (kvo_ctl_selftest.cpp) ----------------------------- */

/* The event of a scan of pid that matched rule: 1 when the envelope's
 * message names the pid as process_id and the rule among its rules (its
 * mem_block_md5 in md5), 0 otherwise. */
int ctl_selftest_event_of(const std::string &envelope, int32_t pid, const char *rule,
                          std::string &md5);
/* Checks the dump file at path: its MD5 is the name it is given (32
 * lowercase hex digits) and it holds the test string. 0, or -1 with the
 * reason in why. size receives the file's bytes. */
int ctl_selftest_check_dump(const std::string &path, const std::string &md5, uint64_t &size,
                            std::string &why);
/* The verb: kvo-ctl selftest. 0 every step passed, 1 a step failed. */
int ctl_selftest_run(const ctl_context &ctx, int argc, char **argv);
extern const char ctl_selftest_help[];

#endif
