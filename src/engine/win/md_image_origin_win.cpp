/* Own program images on Windows: the exemption of rules marked
 * own_image_exempt is for ELF programs that run themselves from a memfd
 * copy, which Windows has no counterpart of, so nothing is exempted here and
 * no package database is asked. */
#include "md_internal.h"

void md_drop_own_image_rules(const md_rule_set *set, uint32_t pid, uint64_t starttime, uint64_t scan_id,
                             uint64_t address, const uint8_t *buf, const std::vector<md_span> &spans,
                             std::vector<uint32_t> *owned, std::vector<uint32_t> *unlocated)
{
}

int md_packaged_file(int rootfd, const std::string &path, std::string *listed)
{
    return 0;
}
