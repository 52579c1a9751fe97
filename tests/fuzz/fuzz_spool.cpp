/* The spool's record reader on any files left in a spool directory: the
 * head file and up to three segments come from the input, then the spool is
 * read as a tool reads it (spool_read_pending) and as the plugin opens it
 * (spool_open, which cuts torn tails and passes over damaged records).
 *
 * Input: one byte of flags (bit 0: a head file follows, bits 1-2: the first
 * segment's number above 1), then 44 bytes of head file when bit 0 is set,
 * then the segments' bytes, one from the next, split at "\n~~\n". A CRC
 * field of 0 (of a head file or of a record whose header and payload are
 * in the file) is replaced by the right CRC before the files are written,
 * so the search can reach whole records (sequence numbers 0 and 2^64 - 1
 * excepted: the spool never writes them).
 *
 * Properties: both readings deliver the same records (sequence numbers and
 * payloads) in the same order, when the records kept are numbered in
 * increasing order as the spool writes them; a record appended after
 * the open is delivered last (refused when no number is left), and after the spool is closed both readings
 * deliver exactly what the open spool held. */
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "host/obxbase.h"
#include "spool.h"

namespace {

const char k_name[] = "events";
std::string s_dir;

struct seen {
    uint64_t seq;
    std::string data;
};

int collect(void *arg, uint64_t seq, const char *data, uint32_t len)
{
    ((std::vector<seen> *)arg)->push_back({seq, std::string(data, len)});
    return 0;
}

int no_sync(int) { return 0; }

uint32_t get32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

/* CRC-32 over the record's length, sequence number and payload. */
void repair_records(std::string &seg)
{
    unsigned char *b = (unsigned char *)&seg[0];
    size_t n = seg.size();
    for (size_t i = 0; i + SPOOL_RECORD_HEADER <= n; i++) {
        if (get32(b + i) != SPOOL_MAGIC || get32(b + i + 16) != 0)
            continue;
        uint32_t len = get32(b + i + 4);
        uint64_t seq;
        memcpy(&seq, b + i + 8, 8);
        /* The spool numbers records from 1 up and never reaches 2^64 - 1:
         * a record numbered 0 (which the tool's walk, records above a given
         * number, skips) or 2^64 - 1 (after which the next number wraps) is
         * not one it wrote. */
        if (len > n - i - SPOOL_RECORD_HEADER || seq == 0 || seq == UINT64_MAX)
            continue;
        uLong c = crc32(0L, b + i + 4, 12);
        c = crc32(c, b + i + SPOOL_RECORD_HEADER, len);
        put32(b + i + 16, (uint32_t)c);
    }
}

std::vector<seen> read_pending(void)
{
    std::vector<seen> out;
    char why[256];
    FUZZ_CHECK(spool_read_pending(s_dir.c_str(), k_name, 0, collect, &out, why, sizeof why) >= 0);
    return out;
}

std::vector<seen> peek_all(spool *sp)
{
    std::vector<seen> out;
    spool_batch b = {};
    int32_t n = spool_peek(sp, &b, 1u << 20, (size_t)1 << 30);
    for (int32_t i = 0; i < n; i++)
        out.push_back({b.recs[i].seq, std::string(b.recs[i].text, b.recs[i].len)});
    spool_batch_free(&b);
    return out;
}

bool same(const std::vector<seen> &a, const std::vector<seen> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].seq != b[i].seq || a[i].data != b[i].data)
            return false;
    return true;
}

} // namespace

void fuzz_setup(void)
{
    s_dir = std::string(fuzz_temp_dir()) + "/spool";
    mkdir(s_dir.c_str(), 0700);
    spool_set_sync(no_sync);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t flags = data[0];
    std::string rest((const char *)data + 1, size - 1);
    fuzz_empty_dir(s_dir);
    if (flags & 1) {
        std::string ack = rest.substr(0, 44);
        rest = rest.substr(ack.size());
        if (ack.size() == 44 && get32((const unsigned char *)ack.data() + 40) == 0)
            put32((unsigned char *)&ack[40], morvel_crc32(ack.data(), 40));
        FUZZ_CHECK(fuzz_write_file(s_dir + "/" + k_name + ".ack", ack.data(), ack.size()) == 0);
    }
    uint32_t seg = 1 + ((flags >> 1) & 3);
    for (int i = 0; i < 3 && !rest.empty(); i++, seg++) {
        size_t cut = rest.find("\n~~\n");
        std::string bytes = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 4);
        repair_records(bytes);
        char name[64];
        snprintf(name, sizeof name, "%s.%08u.seg", k_name, seg);
        FUZZ_CHECK(fuzz_write_file(s_dir + "/" + name, bytes.data(), bytes.size()) == 0);
    }

    std::vector<seen> walked = read_pending();

    spool_limits lim = {(uint64_t)1 << 30, 1u << 20, SPOOL_READ_MAX_RECORD};
    char why[256];
    spool *sp = spool_open(s_dir.c_str(), k_name, &lim, why, sizeof why);
    FUZZ_CHECK(sp != nullptr);
    std::vector<seen> opened = peek_all(sp);
    /* The walk relies on the numbers growing from one segment to the next,
     * as the spool writes them; files that break that order it may read
     * differently. */
    bool in_order = true;
    for (size_t i = 1; i < opened.size(); i++)
        in_order = in_order && opened[i - 1].seq < opened[i].seq;
    FUZZ_CHECK(!in_order || same(walked, opened));

    /* Files that number their last record 2^64 - 2 (or a head that gives
     * 2^64 - 1 as the next number) leave no number for an append: it is
     * refused and the spool stays as it was. */
    spool_stats st;
    spool_get_stats(sp, &st);
    bool used_up = st.next_seq == UINT64_MAX;
    const char text[] = "{\"appended\":1}";
    int32_t rc = spool_append(sp, text, sizeof text - 1);
    FUZZ_CHECK(used_up ? rc == -1 : rc == 0);
    std::vector<seen> after = peek_all(sp);
    if (used_up) {
        FUZZ_CHECK(same(after, opened));
    } else {
        FUZZ_CHECK(after.size() == opened.size() + 1 && after.back().data == text);
        FUZZ_CHECK(opened.empty() || after.back().seq > opened.back().seq);
    }
    spool_close(sp);

    FUZZ_CHECK(!in_order || same(read_pending(), after));
    sp = spool_open(s_dir.c_str(), k_name, &lim, why, sizeof why);
    FUZZ_CHECK(sp != nullptr);
    FUZZ_CHECK(same(peek_all(sp), after));
    spool_close(sp);
    return 0;
}
