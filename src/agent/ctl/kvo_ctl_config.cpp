/* kvo-ctl print-config FILE [SECTION [KEY]]: the settings of a file as the
 * agent reads them.
 *
 * The file goes through libobxbase's settings reader, the one every part of
 * the agent uses, so what is printed is what the agent sees: comments and
 * broken lines left out, values whole (no inline comments), a key written
 * twice shown once with its last value. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/obx_settings.h"
#include "host/obxbase.h"
#include "kvo_ctl.h"

namespace {

struct setting {
    std::string section;
    std::string key;
    const char *value; /* owned by the ini_file */
};

struct collect_ctx {
    ini_file *ini;
    std::vector<setting> *out;
    std::set<std::pair<std::string, std::string>> seen;
};

/* Keeps a key at its first place in the file with the value that counts
 * (the reader's: the last one written). */
void collect_one(const char *section, const char *key, const char *value, void *arg)
{
    collect_ctx *c = (collect_ctx *)arg;
    (void)value;
    if (!c->seen.insert({section, key}).second)
        return;
    c->out->push_back({section, key, ini_file_get(c->ini, section, key)});
}

std::string setting_line(const setting &s) { return s.key + " = " + s.value + "\n"; }

struct unknown_ctx {
    const obx_settings_file *table;
    const std::string *path;
};

/* A key the file's reader does not know is printed like any other (the
 * print shows the file as read), and flagged on stderr. */
void flag_unknown(const char *section, const char *key, const char *value, int line, void *arg)
{
    unknown_ctx *u = (unknown_ctx *)arg;
    (void)value;
    if (obx_setting_lookup(u->table, section, key) != nullptr)
        return;
    fprintf(stderr, "kvo-ctl: %s:%d: %s.%s: unknown key, not read by %s "
                    "(kvo-ctl check-config says more)\n",
            u->path->c_str(), line, section, key, u->table->reader);
}

} // namespace

int ctl_config_text(ini_file *ini, const char *section, const char *key, std::string &out)
{
    out.clear();
    if (key != nullptr) {
        const char *value = ini_file_get(ini, section, key);
        if (value == nullptr)
            return CTL_NOT_SET;
        out = std::string(value) + "\n";
        return CTL_OK;
    }
    std::vector<setting> all;
    collect_ctx c = {ini, &all, {}};
    ini_file_walk(ini, collect_one, &c);
    if (section != nullptr) {
        for (const setting &s : all)
            if (s.section == section)
                out += setting_line(s);
        return out.empty() ? CTL_NOT_SET : CTL_OK;
    }
    /* Grouped by section, in the order the sections first appear; keys
     * before the first section come first, without a header. */
    std::vector<std::string> order;
    std::map<std::string, std::string> text; /* section -> its lines */
    for (const setting &s : all) {
        if (text.find(s.section) == text.end())
            order.push_back(s.section);
        text[s.section] += setting_line(s);
    }
    for (const std::string &name : order) {
        if (!name.empty())
            out += (out.empty() ? "[" : "\n[") + name + "]\n";
        out += text[name];
    }
    return CTL_OK;
}

std::string ctl_config_path(const ctl_context &ctx, const char *file)
{
    if (strchr(file, '/') != nullptr)
        return file;
    return ctx.root + "/config/" + file;
}

int ctl_config_run(const ctl_context &ctx, int argc, char **argv)
{
    if (argc < 1 || argc > 3) {
        fprintf(stderr, "kvo-ctl: print-config takes FILE [SECTION [KEY]]\n"
                        "Try 'kvo-ctl print-config --help'.\n");
        return CTL_USAGE;
    }
    std::string path = ctl_config_path(ctx, argv[0]);
    char why[256];
    ini_file *ini = ini_file_open(path.c_str(), why, sizeof why);
    if (ini == nullptr) {
        fprintf(stderr, "kvo-ctl: settings file %s %s\n", path.c_str(), why);
        return CTL_FILE_ERROR;
    }
    int broken = ini_file_error_line(ini);
    if (broken != 0)
        fprintf(stderr, "kvo-ctl: %s: line %d (and any later broken line) cannot be read; "
                        "skipped, as the agent skips it\n",
                path.c_str(), broken);
    const char *section = argc >= 2 ? argv[1] : nullptr;
    const char *key = argc >= 3 ? argv[2] : nullptr;
    const char *base = strrchr(path.c_str(), '/');
    const obx_settings_file *table = obx_settings_file_find(base ? base + 1 : path.c_str());
    if (table != nullptr) {
        unknown_ctx u = {table, &path};
        ini_file_walk_lines(ini, flag_unknown, &u);
    }
    std::string out;
    int rc = ctl_config_text(ini, section, key, out);
    ini_file_free(ini);
    fputs(out.c_str(), stdout);
    if (rc == CTL_NOT_SET && key != nullptr)
        fprintf(stderr, "kvo-ctl: %s is not set in [%s] of %s\n", key, section, path.c_str());
    else if (rc == CTL_NOT_SET)
        fprintf(stderr, "kvo-ctl: [%s] is not set in %s (no key in that section)\n", section,
                path.c_str());
    return rc;
}

const char ctl_config_help[] =
    "Without FILE, the plugin prints its scan settings to its log (command 0) and\n"
    "kvo-ctl shows them from there.\n"
    "With FILE, the settings of that file are printed as the agent reads them\n"
    "(comments and broken lines left out, values whole, a key written twice with\n"
    "its last value): FILE alone prints every section, FILE SECTION the\n"
    "\"key = value\" lines of one section, FILE SECTION KEY the value alone.\n"
    "A FILE without '/' is <root>/config/FILE.\n\n"
    "A key that the file's reader does not know is flagged on stderr.\n\n"
    "Exit codes: 0 printed; 5 the file cannot be read or is refused (not a\n"
    "regular file, over 1 MiB); 7 the key, or any key of the section, is not set.\n";

const char ctl_check_config_help[] =
    "Reads agent.ini, module_switch.ini, mem_scan.ini, mem_trojans_conf.ini,\n"
    "windows_strategy.ini, md_storage.ini, upload.ini and host_state.ini under\n"
    "<root>/config with the agent's own settings reader and number readings\n"
    "(kvo-agent --check-config runs the same check, and kvo-agent logs its\n"
    "findings on stderr at every start). It reports:\n"
    "  - a file missing, refused (a FIFO, a directory, a dangling link, over\n"
    "    1 MiB) or writable by other users; lines that are no section, key or\n"
    "    comment; a *.ini that nothing reads;\n"
    "  - unknown sections and keys with the nearest known name, keys written\n"
    "    twice, keys the reader expects and does not find;\n"
    "  - values that are no number, out of range, clamped or replaced by the\n"
    "    default (with the value used), or refused;\n"
    "  - values that switch a feature off: scanning switched off or not loaded,\n"
    "    a process_live_time no process has lived yet, walk_pid_tree naming no\n"
    "    running process, a white-list rule that exempts every process, an\n"
    "    exclude of every process, a refused or unused delivery URL, rules that\n"
    "    do not load (loaded through the engine in bin/ as the scanner loads\n"
    "    them), a score_upload_threshold above every rule's score.\n"
    "Each finding is one line FILE:LINE: SECTION.KEY: MESSAGE, then a summary.\n\n"
    "Exit codes: 0 no findings; 1 at least one finding.\n";
