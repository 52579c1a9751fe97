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
    "Exit codes: 0 printed; 5 the file cannot be read or is refused (not a\n"
    "regular file, over 1 MiB); 7 the key, or any key of the section, is not set.\n";
