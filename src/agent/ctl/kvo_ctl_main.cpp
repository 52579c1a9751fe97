/* kvo-ctl: asks a running kvo-agent for its status, sends it numbered
 * commands, and turns memory scanning on or off in the module switch's file.
 *
 * Each verb is one row of a table (name, arguments, help, function), so a
 * new verb is one function and one row. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <string>

#include "host/ipc_handler.h"
#include "platform/install_root.h"
#include "kvo_ctl.h"
#include "kvo_ctl_holder.h"
#include "kvo_version.h"
#include "settings_check.h"

namespace {

// Turns one command line into one action and an exit code. main reads the options before the verb
// into a ctl_context, finds the verb's row in k_verbs and returns what its function returns. The
// functions check their own arguments; those that need the agent pass a command number and an
// optional text to ctl_request, which prints the answer and does the busy retries. The switch
// verb, events and print-config with a file work on files below ctx.root instead, so they also
// work without a running agent. ctx must be complete before a verb runs, because socket and file
// paths are built from its root.
typedef int (*verb_fn)(const ctl_context &ctx, int argc, char **argv);

// One row of k_verbs. name is compared exactly, while args, help and details are only printed. run
// gets the arguments after the verb, so its argv[0] is the first argument and not the verb's name.
struct verb {
    const char *name;
    const char *args;
    const char *help;
    verb_fn run;
    const char *details; /* more text for the verb's --help, or null */
};

// fmt goes to fprintf as the format and must hold exactly one %s. Callers with nothing to insert
// still end their text with %s and pass "", which keeps format and argument matched. The return
// value lets a caller report and leave in one statement.
int usage_error(const char *fmt, const char *arg)
{
    fprintf(stderr, "kvo-ctl: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'kvo-ctl --help'.\n");
    return CTL_USAGE;
}

/* A whole text read as an unsigned 32-bit number, with automatic base
 * (0x.. hexadecimal, 0.. octal) as the agent reads command numbers. */
int parse_u32(const char *text, uint32_t *out)
{
    // strtoull accepts a minus sign and wraps the value round, so a text such as "-1" is turned
    // away before it gets there.
    if (!text || !*text || *text == '-')
        return -1;
    char *end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an older error
    // has to be cleared first.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // *end is the first character not read: "12x" stops at x and is refused, as is "abc", where
    // nothing is read. "0x10" gives 16 and "010" gives 8. The range test is needed because the
    // parsed type is wider than 32 bits: 4294967296 parses well but does not fit.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

int run_status(const ctl_context &ctx, int argc, char **argv)
{
    return ctl_status_run(ctx, argc, argv);
}

int run_cmd(const ctl_context &ctx, int argc, char **argv)
{
    if (argc < 1 || argc > 2)
        return usage_error("cmd needs a number and at most one message%s", "");
    uint32_t n;
    if (parse_u32(argv[0], &n) != 0)
        return usage_error("not a command number: %s", argv[0]);
    // A missing message and an empty one differ: null is sent with has_msg 0, "" with has_msg 1
    // and length 0.
    return ctl_request(ctx, KVO_IPC_COMMAND, n, argc == 2 ? argv[1] : nullptr);
}

int run_print(const ctl_context &ctx, uint32_t n) { return ctl_print_run(ctx, n); }

/* Without arguments the plugin's settings (command 0); with a file, the
 * file's settings as the agent reads them, without asking the agent. */
int run_print_config(const ctl_context &ctx, int argc, char **argv)
{
    // Any argument selects the file form; ctl_config_run itself refuses more than three.
    return argc ? ctl_config_run(ctx, argc, argv) : run_print(ctx, 0);
}

/* Reads the settings files itself: no agent needs to run. */
int run_check_config(const ctl_context &ctx, int argc, char **)
{
    if (argc)
        return usage_error("check-config takes no arguments%s", "");
    return settings_check_print(ctx.root.c_str(), SETTINGS_CHECK_RULES, stdout) == 0 ? CTL_OK : CTL_SETTINGS_FINDINGS;
}

int run_print_status(const ctl_context &ctx, int argc, char **)
{
    return argc ? usage_error("print-status takes no arguments%s", "") : run_print(ctx, 1);
}

int run_print_api(const ctl_context &ctx, int argc, char **)
{
    return argc ? usage_error("print-api takes no arguments%s", "") : run_print(ctx, 2);
}

int run_scan_pid(const ctl_context &ctx, int argc, char **argv)
{
    uint32_t pid;
    if (argc != 1)
        return usage_error("scan-pid needs one process id%s", "");
    if (parse_u32(argv[0], &pid) != 0 || pid == 0 || pid > INT32_MAX)
        return usage_error("not a process id: %s", argv[0]);
    return ctl_scan_pid(ctx, (int32_t)pid);
}

int run_scan_all(const ctl_context &ctx, int argc, char **)
{
    if (argc != 0)
        return usage_error("scan-all takes no arguments%s", "");
    return ctl_request(ctx, KVO_IPC_COMMAND, 4, nullptr);
}

int run_rescan(const ctl_context &ctx, int argc, char **argv)
{
    const char *cmd = nullptr, *path = nullptr;
    for (int i = 0; i < argc; i++) {
        // An option in last place has no value, fails the i + 1 test and is reported as
        // unexpected. The two options may come in either order, and a repeated one keeps its last
        // value.
        if (strcmp(argv[i], "--cmd") == 0 && i + 1 < argc)
            cmd = argv[++i];
        else if (strcmp(argv[i], "--path") == 0 && i + 1 < argc)
            path = argv[++i];
        else
            return usage_error("rescan: unexpected argument %s", argv[i]);
    }
    // Tests for null, so an empty text given on the command line counts as present.
    if (!cmd || !path)
        return usage_error("rescan needs --cmd TEXT and --path PATH%s", "");
    /* Built with cJSON, so quotes and backslashes in either text arrive as
     * the operator typed them. */
    cJSON *o = cJSON_CreateObject();
    // The object takes ownership of both strings, so the one cJSON_Delete below frees them too.
    cJSON_AddItemToObject(o, "pCommand", cJSON_CreateString(cmd));
    cJSON_AddItemToObject(o, "pFilePath", cJSON_CreateString(path));
    char *json = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!json) {
        fprintf(stderr, "kvo-ctl: out of memory\n");
        return CTL_IPC_ERROR;
    }
    // json must live until this returns, since a busy agent makes ctl_request send the same text
    // again.
    int rc = ctl_request(ctx, KVO_IPC_COMMAND, 5, json);
    free(json);
    return rc;
}

int run_switch(const ctl_context &ctx, int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[0], "mem_scan") != 0)
        return usage_error("usage: switch mem_scan on|off%s", "");
    int value;
    if (strcmp(argv[1], "on") == 0)
        value = 1;
    else if (strcmp(argv[1], "off") == 0)
        value = 0;
    else
        return usage_error("switch: say on or off, not %s", argv[1]);
    std::string path = ctx.root + "/config/module_switch.ini";
    std::string err;
    if (ctl_switch_rewrite(path, value, err) != 0) {
        fprintf(stderr, "kvo-ctl: %s\n", err.c_str());
        return CTL_IPC_ERROR;
    }
    printf("mem_scan switched %s in %s\n", value ? "on" : "off", path.c_str());
    // Reads the file back after the rewrite. If it still does not count as off, the operator is
    // told, but the verb succeeds because the file was written.
    if (!value && !ctl_switch_says_off(path))
        printf("Note: in_force = 0 in that file, so the switch is not in force and "
               "memory scanning runs whatever it says.\n");
    return CTL_OK;
}

const verb k_verbs[] = {
    {"status", "[--json]",
     "Say what the agent is doing: agent and scanning on or off (and why), the last and "
     "next walk, counters, rules, last detection, delivery per sink, logs; then the "
     "scanner's status output.",
     run_status, ctl_status_help},
    {"cmd", "N [MESSAGE]", "Send command number N with an optional message text.", run_cmd, nullptr},
    {"switch", "mem_scan on|off",
     "Turn memory scanning on or off in config/module_switch.ini (both mem_scan and "
     "mem_scan_alt); the agent follows the file.",
     run_switch, nullptr},
    {"print-config", "[FILE [SECTION [KEY]]]",
     "Command 0: the plugin prints its scan settings to its log, and kvo-ctl shows them. "
     "With FILE: print the settings of that file as the agent reads them.",
     run_print_config, ctl_config_help},
    {"check-config", "",
     "Read every settings file under config/ as the agent reads it, and report unknown "
     "sections and keys (with the nearest known name), values that are out of range, no "
     "number or not used as written, and values that switch a feature off; one line "
     "FILE:LINE: SECTION.KEY: MESSAGE each, then a summary. Needs no running agent.",
     run_check_config, ctl_check_config_help},
    {"print-status", "", "Command 1: the plugin prints its scan counters to its log, and kvo-ctl shows them.",
     run_print_status, nullptr},
    {"print-api", "", "Command 2: the plugin prints its scan-API table to its log, and kvo-ctl shows it.",
     run_print_api, nullptr},
    {"scan-pid", "PID",
     "Command 3: scan one process now, and print what the scan found (matched with "
     "the rules, clean, no such process, not scannable and why).",
     run_scan_pid, ctl_scan_pid_help},
    {"scan-all", "", "Command 4: take a process snapshot and scan every process.", run_scan_all, nullptr},
    {"rescan", "--cmd TEXT --path PATH",
     "Command 5: rescan the processes whose command line and executable path are exactly "
     "TEXT and PATH, and report the outcome.",
     run_rescan, nullptr},
    {"events", "[--follow] [--since SEQ] [--json]",
     "Print the spooled and delivered event envelopes, decoded, one line each.",
     ctl_events_run, ctl_events_help},
    {"selftest", "[--wait S]",
     "Prove that the running agent detects, reports and dumps: scan a harmless process "
     "holding the test string and follow its event to the sink in force; PASS or FAIL.",
     ctl_selftest_run, ctl_selftest_help},
};

void print_help(FILE *out)
{
    fprintf(out,
            "Usage: kvo-ctl [--root DIR] [--timeout S] VERB [ARGS]\n"
            "       kvo-ctl VERB --help\n\n"
            "Talks to a running kvo-agent over <root>/var/run/" CTL_IPC_NAME ".sock.\n\n"
            "Options:\n"
            "  --root DIR    installation root (default: the parent of the directory\n"
            "                holding kvo-ctl)\n"
            "  --timeout S   seconds to wait for an answer, busy retries included\n"
            "                (default %d)\n"
            "  --help        this text\n"
            "  --version     print \"kvo-ctl VERSION\" and exit 0\n\nVerbs:\n",
            CTL_DEFAULT_TIMEOUT_S);
    for (const verb &v : k_verbs)
        fprintf(out, "  %s %s\n      %s\n", v.name, v.args, v.help);
    fprintf(out, "\nExit codes: 0 done, 1 the agent answered with a failure (\"error cmd\"),\n"
                 "2 usage, 3 kvo-agent not running, 4 permission refused, 5 other IPC errors,\n"
                 "6 kvo-agent stayed busy (every connection in use) until the timeout;\n"
                 "events: 5 when the tree's upload directory cannot be read;\n"
                 "print-config FILE: 5 the file cannot be read, 7 the key is not set;\n"
                 "check-config: 1 something was found;\n"
                 "scan-pid: 0 clean, 1 matched, 8 no such process, 9 not scannable,\n"
                 "10 outcome not found; selftest: 0 passed, 1 a step failed.\n");
}

void print_verb_help(const verb &v)
{
    printf("Usage: kvo-ctl [--root DIR] [--timeout S] %s %s\n\n%s\n", v.name, v.args, v.help);
    if (v.details)
        printf("\n%s", v.details);
}

/* The parent of the directory holding kvo-ctl; "." when that is not known. */
std::string default_root(void)
{
    char root[PATH_MAX];
    if (kvo_install_root(root, sizeof root) != 0)
        return ".";
    return root;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    /* selftest's test process (kvo_ctl_holder_win.cpp) */
    if (argc == 4 && strcmp(argv[1], CTL_HOLDER_ARG) == 0)
        ctl_holder_child(argv[2], argv[3]);
#endif
    ctl_context ctx;
    ctx.timeout_s = CTL_DEFAULT_TIMEOUT_S;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help(stdout);
            return CTL_OK;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("kvo-ctl %s\n", KVO_VERSION);
            return CTL_OK;
        }
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            ctx.root = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            uint32_t t;
            if (parse_u32(argv[++i], &t) != 0 || t == 0 || t > 86400)
                return usage_error("--timeout needs a number of seconds (1 to 86400), not %s",
                                   argv[i]);
            ctx.timeout_s = (int)t;
        } else {
            return usage_error("unknown option %s", argv[i]);
        }
    }
    if (i >= argc) {
        print_help(stderr);
        return CTL_USAGE;
    }
    if (ctx.root.empty())
        ctx.root = default_root();
    while (ctx.root.size() > 1 && ctx.root.back() == '/')
        ctx.root.pop_back();
    const char *name = argv[i++];
    for (const verb &v : k_verbs) {
        if (strcmp(v.name, name) != 0)
            continue;
        /* Only right after the verb: later, "--help" may be a message text. */
        if (i < argc && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
            print_verb_help(v);
            return CTL_OK;
        }
        return v.run(ctx, argc - i, argv + i);
    }
    return usage_error("unknown verb %s", name);
}
