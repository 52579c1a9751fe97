/* The settings check (kvo-agent --check-config, kvo-ctl check-config) and
 * the agent's own settings loader on any settings text. The first input
 * byte picks which file of a private installation's config/ holds the rest
 * of the input; the other files are missing, as on a tree where only that
 * one was written. Every finding must name its file and say something, and
 * its line must be one line; the agent's settings must be ones it can use. */
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "agent_settings.h"
#include "fuzz_common.h"
#include "host/obx_settings.h"
#include "host/obxbase.h"
#include "settings_check.h"

namespace {

std::string s_root;

void on_finding(const settings_finding *f, void *ctx)
{
    FUZZ_CHECK(f->path != nullptr && f->message != nullptr && f->message[0] != '\0');
    char line[4096];
    settings_finding_format(f, line, sizeof line);
    FUZZ_CHECK(strchr(line, '\n') == nullptr);
    (*(int32_t *)ctx)++;
}

} // namespace

void fuzz_setup(void)
{
    s_root = fuzz_temp_dir();
    mkdir((s_root + "/bin").c_str(), 0700);
    mkdir((s_root + "/config").c_str(), 0700);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > OBX_INI_MAX_BYTES)
        return 0;
    int32_t nfiles = 0;
    const obx_settings_file *files = obx_settings_files(&nfiles);
    FUZZ_CHECK(files != nullptr && nfiles > 0);
    const obx_settings_file &file = files[data[0] % nfiles];
    std::string config = s_root + "/config";
    fuzz_empty_dir(config);
    std::string path = config + "/" + file.name;
    FUZZ_CHECK(fuzz_write_file(path, data + 1, size - 1) == 0);

    int32_t seen = 0;
    int32_t n = settings_check_root(s_root.c_str(), 0, on_finding, &seen);
    FUZZ_CHECK(n == seen);

    if (strcmp(file.name, "agent.ini") == 0) {
        agent_settings a;
        load_agent_settings(path.c_str(), &a);
        FUZZ_CHECK(a.plugin_count >= 0 && a.plugin_count <= AGENT_MAX_PLUGINS);
        for (int i = 0; i < a.plugin_count; i++) {
            FUZZ_CHECK(memchr(a.plugins[i], 0, AGENT_NAME_MAX) != nullptr);
            FUZZ_CHECK(a.plugins[i][0] != '\0' && strchr(a.plugins[i], '/') == nullptr);
        }
        FUZZ_CHECK(memchr(a.charset, 0, sizeof a.charset) != nullptr);
        FUZZ_CHECK(a.stale_check_interval >= 0 && a.stop_timeout >= 0);
    }
    return 0;
}
