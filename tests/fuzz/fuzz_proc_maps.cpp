/* The engine's reader of /proc/PID/maps and /proc/PID/smaps on any text,
 * and the choice of regions made from what it read. Every mapping read
 * must carry a terminated permission text; when the mappings are as the
 * kernel lists them (each non-empty, in order, not overlapping), the
 * chosen runs must lie inside them, in order, without overlapping. */
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "md_internal.h"

static md_strategy s_strategy;

void fuzz_setup(void)
{
    md_strategy_defaults(&s_strategy);
}

static void check(const std::vector<md_vma> &vmas)
{
    bool kernel_like = true;
    for (size_t i = 0; i < vmas.size(); i++) {
        FUZZ_CHECK(vmas[i].perms[4] == '\0');
        if (vmas[i].start >= vmas[i].end || (i > 0 && vmas[i].start < vmas[i - 1].end))
            kernel_like = false;
    }
    const md_file_policy policies[] = {MD_FILES_MODIFIED, MD_FILES_ALL, MD_FILES_NONE};
    for (md_file_policy files : policies) {
        md_strategy s = s_strategy;
        s.file_mappings = files;
        std::vector<md_run> runs;
        md_scan_stats stats = {};
        md_plan_runs(s, vmas, -1, &runs, &stats);
        FUZZ_CHECK(stats.regions_total == vmas.size() && stats.regions_selected <= vmas.size());
        if (!kernel_like)
            continue;
        uint64_t span = 0;
        for (size_t i = 0; i < runs.size(); i++) {
            const md_run &r = runs[i];
            FUZZ_CHECK(r.start < r.end && !r.regions.empty());
            FUZZ_CHECK(i == 0 || runs[i - 1].end < r.start);
            FUZZ_CHECK(r.regions.front().start == r.start && r.regions.back().end == r.end);
            for (const md_region &g : r.regions)
                span += g.end - g.start;
        }
        FUZZ_CHECK(span == stats.span_total);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (int smaps = 0; smaps <= 1; smaps++) {
        std::string text((const char *)data, size);
        std::vector<md_vma> vmas;
        md_parse_mappings(text, smaps != 0, &vmas);
        check(vmas);
    }
    return 0;
}
