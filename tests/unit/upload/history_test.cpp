/* The local history kept beside a network sink, driven through the sender
 * with a scripted sink: only what the destination confirmed is recorded,
 * in order and once; the files rotate within [history] max_mib and keep and
 * stay 0600 in a 0700 directory; a history that cannot be written (a file
 * size limit standing in for a full disk, a directory in the file's place)
 * never holds back or changes the delivery, is logged once per outage and
 * counted, and is written again once it can be. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "history.h"
#include "sender.h"
#include "upload_test_util.h"

namespace {

struct confirmer {
    std::vector<uint8_t> pattern; /* the next send's acknowledgements, when set */
    std::vector<std::string> delivered;
};
confirmer g_dest;

int32_t d_open(const upload_sink_env *, void **state, char *, size_t)
{
    *state = &g_dest;
    return 0;
}

int32_t d_send(void *, const upload_record *recs, uint32_t n, uint8_t *acked, char *, size_t)
{
    for (uint32_t i = 0; i < n; i++) {
        acked[i] = g_dest.pattern.empty() ? 1 : (i < g_dest.pattern.size() ? g_dest.pattern[i] : 0);
        if (acked[i] == 1)
            g_dest.delivered.emplace_back(recs[i].text, recs[i].len);
    }
    int whole = g_dest.pattern.empty();
    g_dest.pattern.clear();
    return whole ? 0 : -1;
}

void d_close(void *) {}

const upload_sink_ops network = {"https", d_open, d_send, d_close};

struct history_fixture : ::testing::Test {
    up_tmp t;
    spool *sp = nullptr;
    upload_sender *snd = nullptr;
    upload_history *hist = nullptr;
    ini_file *ini = nullptr;
    std::string status;
    test_log log;

    void start(const char *ini_text)
    {
        g_dest = confirmer{};
        log.install(TEST_LOG_QUIET);
        chmod(t.path.c_str(), 0755); /* narrowed by the history */
        spool_limits l{64 << 20, 1 << 20, 1 << 20};
        char why[256];
        std::string sd = t / "spool";
        sp = spool_open(sd.c_str(), "events", &l, why, sizeof why);
        ASSERT_NE(sp, nullptr) << why;
        ini = ini_file_parse(ini_text, strlen(ini_text));
        hist = upload_history_open("upload2mgr", t.path.c_str(), ini);
        status = t / "status.json";
        upload_sender_config c{};
        c.name = "upload2mgr";
        c.sp = sp;
        c.sink = &network;
        c.env.upload_dir = t.path.c_str();
        c.status_path = status.c_str();
        c.batch_max = 50;
        c.batch_bytes = 64 << 20;
        c.retry_first_ms = 1000;
        c.retry_max_ms = 8000;
        c.history = hist;
        c.shows_history = 1;
        snd = upload_sender_create(&c);
    }
    void TearDown() override
    {
        upload_sender_destroy(snd);
        upload_history_close(hist);
        spool_close(sp);
        ini_file_free(ini);
        log.remove();
    }
    std::string record(int i, size_t pad = 0)
    {
        return "{\"seq_id\":\"" + std::to_string(i) + "\",\"pad\":\"" + std::string(pad, 'x') +
               "\"}";
    }
    void add(int first, int n, size_t pad = 0)
    {
        for (int i = first; i < first + n; i++) {
            std::string x = record(i, pad);
            ASSERT_EQ(spool_append(sp, x.data(), (uint32_t)x.size()), 0);
        }
    }
    /* Rounds until the spool is empty; every one must deliver. */
    void deliver_all()
    {
        uint32_t wait = 0;
        while (!queued_texts(sp).empty())
            ASSERT_EQ(upload_sender_round(snd, &wait), 1);
    }
    double status_number(const char *key)
    {
        cJSON *o = cJSON_Parse(read_file(status).c_str());
        const cJSON *v = cJSON_GetObjectItem(o, key);
        double d = cJSON_IsNumber(v) ? v->valuedouble : -1;
        cJSON_Delete(o);
        return d;
    }
    std::string status_text(const char *key)
    {
        cJSON *o = cJSON_Parse(read_file(status).c_str());
        const cJSON *v = cJSON_GetObjectItem(o, key);
        std::string s = cJSON_IsString(v) ? v->valuestring : "?";
        cJSON_Delete(o);
        return s;
    }
    std::vector<std::string> kept(const char *name = "events.jsonl")
    {
        return lines_of(read_file(t / name));
    }
};

TEST_F(history_fixture, RecordsOnlyWhatTheDestinationConfirmedInOrderAndOnce)
{
    start("");
    ASSERT_NE(hist, nullptr) << "on by default";
    add(1, 4);
    g_dest.pattern = {1, 1, 0, 1};
    uint32_t wait = 0;
    EXPECT_LT(upload_sender_round(snd, &wait), 0);
    EXPECT_EQ(kept(), (std::vector<std::string>{record(1), record(2)}))
        << "the record confirmed after a gap is sent again, so recorded then";
    deliver_all();
    EXPECT_EQ(kept(), (std::vector<std::string>{record(1), record(2), record(3), record(4)}));
    /* The destination got exactly what it got without a history. */
    EXPECT_EQ(g_dest.delivered, (std::vector<std::string>{record(1), record(2), record(4),
                                                          record(3), record(4)}));
    EXPECT_EQ(status_text("history"), "events.jsonl");
    EXPECT_EQ(status_number("history_written"), 4);
    EXPECT_EQ(status_number("history_not_written"), 0);
    EXPECT_EQ(status_number("sent"), 4);
    struct stat st;
    ASSERT_EQ(stat((t / "events.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(t.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(history_fixture, SwitchedOffKeepsNothingAndSaysSo)
{
    start("[history]\nenabled = 0\n");
    EXPECT_EQ(hist, nullptr);
    add(1, 3);
    deliver_all();
    EXPECT_FALSE(std::filesystem::exists(t / "events.jsonl"));
    EXPECT_EQ(g_dest.delivered.size(), 3u);
    EXPECT_EQ(status_text("history"), "off");
}

TEST_F(history_fixture, RotatesWithinItsBound)
{
    /* 1 MiB files, 3 kept: 40 records of about 100 KiB make 4 MiB. */
    start("[history]\nmax_mib = 1\nkeep = 3\n");
    const size_t pad = 100 * 1024;
    for (int round = 0; round < 4; round++) {
        add(round * 10 + 1, 10, pad);
        deliver_all();
    }
    std::vector<std::string> all;
    for (const char *name : {"events.2.jsonl", "events.1.jsonl", "events.jsonl"}) {
        struct stat st;
        ASSERT_EQ(stat((t / name).c_str(), &st), 0) << name;
        EXPECT_LE((uint64_t)st.st_size, 1u << 20) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        for (const std::string &l : kept(name))
            all.push_back(l);
    }
    EXPECT_FALSE(std::filesystem::exists(t / "events.3.jsonl")) << "the oldest removed";
    /* Whole lines, the newest records, oldest first, without a gap. */
    ASSERT_GE(all.size(), 20u);
    ASSERT_LT(all.size(), 40u);
    int first = 40 - (int)all.size() + 1;
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i], record(first + (int)i, pad)) << i;
    EXPECT_EQ(g_dest.delivered.size(), 40u);
}

/* Appends beyond RLIMIT_FSIZE fail with EFBIG, as a full disk fails them
 * with ENOSPC: the writes are refused while everything else goes on. */
struct file_size_limit {
    struct rlimit old;
    void (*old_handler)(int);
    explicit file_size_limit(rlim_t bytes)
    {
        old_handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit r = old;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

TEST_F(history_fixture, AFailingHistoryNeverHoldsBackDeliveryAndIsLoggedOncePerOutage)
{
    start("");
    const char *warn = "upload2mgr: local history in ";
    /* A first line large enough that the status and head files the sender
     * writes meanwhile stay below the limit the history's file meets. */
    add(1, 1, 8192);
    deliver_all();
    size_t written = read_file(t / "events.jsonl").size();
    add(2, 6); /* spooled before the limit */
    {
        file_size_limit limit((rlim_t)written + 10);
        uint32_t wait = 0;
        for (int i = 0; i < 3; i++) {
            g_dest.pattern = {1, 1};
            upload_sender_round(snd, &wait);
        }
        EXPECT_TRUE(queued_texts(sp).empty()) << "every confirmed record left the spool";
        EXPECT_EQ(status_number("history_not_written"), 6);
        EXPECT_NE(status_text("history_last_error"), "");
    }
    EXPECT_EQ(g_dest.delivered.size(), 7u);
    EXPECT_EQ(kept(), (std::vector<std::string>{record(1, 8192)})) << "no partial line left";
    EXPECT_EQ(log.count_prefix(warn, OBX_LOG_WARN), 1) << log.dump();
    EXPECT_EQ(status_number("sent"), 7);

    /* The limit gone, the next batch is recorded and the outage's end said. */
    add(8, 1);
    deliver_all();
    EXPECT_EQ(kept().back(), record(8));
    EXPECT_EQ(log.count("upload2mgr: local history written again; 6 delivered envelope(s) were "
                        "not recorded meanwhile", OBX_LOG_INFO), 1) << log.dump();
    EXPECT_EQ(status_text("history_last_error"), "");
}

TEST_F(history_fixture, AHistoryThatCannotBeOpenedIsTriedAgainAtEachBatch)
{
    /* A directory in the file's place (no file can be opened there). */
    ASSERT_EQ(mkdir((t / "events.jsonl").c_str(), 0700), 0);
    start("");
    ASSERT_NE(hist, nullptr);
    add(1, 2);
    deliver_all();
    add(3, 2);
    deliver_all();
    EXPECT_EQ(g_dest.delivered.size(), 4u) << "delivered all the same";
    EXPECT_EQ(log.count_prefix("upload2mgr: local history in ", OBX_LOG_WARN), 1) << log.dump();
    EXPECT_EQ(status_number("history_not_written"), 4);
    ASSERT_EQ(rmdir((t / "events.jsonl").c_str()), 0);
    add(5, 1);
    deliver_all();
    EXPECT_EQ(kept(), (std::vector<std::string>{record(5)}));
    EXPECT_EQ(status_number("history_written"), 1);
}

} // namespace
