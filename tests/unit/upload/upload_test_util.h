/* Shared bits of the upload tests. */
#ifndef KVO_UPLOAD_TEST_UTIL_H
#define KVO_UPLOAD_TEST_UTIL_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "spool.h"

/* Gives the upload tests a temporary directory, a line splitter and a look at all queued payloads
   that acknowledges nothing. */
struct up_tmp : tmp_dir {
    up_tmp() : tmp_dir("upload_test") {}
};

/* Every queued payload, oldest first. */
inline std::vector<std::string> queued_texts(spool *s)
{
    std::vector<std::string> out;
    spool_batch b{};
    spool_peek(s, &b, 1u << 30, (size_t)1 << 40);
    for (uint32_t i = 0; i < b.n; i++)
        out.emplace_back(b.recs[i].text, b.recs[i].len);
    spool_batch_free(&b);
    return out;
}

#endif
