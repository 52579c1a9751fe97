/* The HTTPS sink and the sender against a scripted receiver in the test
 * process: the server's certificate must come from the configured CA and
 * name the host of the URL; a 413 splits the batch down to one envelope,
 * which is then dropped; the Retry-After of a 429 or 503 sets the pause,
 * within the back-off's cap. POSTs are counted by the receiver and pauses
 * read from the sender (and the virtual clock), never measured. */
#include <gtest/gtest.h>

#include <time.h>

#include <cjson/cJSON.h>

#include "answer_receiver.h"
#include "sender.h"
#include "upload_test_util.h"

namespace {

const test_certs &certs()
{
    static test_certs c;
    return c;
}

struct https_fixture : ::testing::Test {
    up_tmp t;
    spool *sp = nullptr;
    ini_file *ini = nullptr;
    upload_sender *snd = nullptr;
    std::string status;

    void SetUp() override
    {
        ASSERT_TRUE(certs().ok) << "openssl could not make the test certificates";
        spool_limits l{1 << 20, 1 << 20, 1 << 16};
        char why[256];
        sp = spool_open(t.path.c_str(), "events", &l, why, sizeof why);
        ASSERT_NE(sp, nullptr) << why;
        status = t / "status.json";
    }
    void TearDown() override
    {
        upload_sender_destroy(snd);
        spool_close(sp);
        ini_file_free(ini);
        kvo_clock_use_real();
    }
    /* The sender with the HTTPS sink posting to url. */
    void sender_for(const std::string &url, uint32_t batch_max = 4, uint32_t retry_max_ms = 300000)
    {
        std::string p = t.write("upload.ini", "[server]\nurl = " + url + "\nca_file = " +
                                                  certs().ca + "\ntimeout_ms = 60000\n"
                                                  "connect_timeout_ms = 60000\n");
        ini = ini_file_load(p.c_str());
        ASSERT_NE(ini, nullptr);
        upload_sender_config c{};
        c.name = "test";
        c.sp = sp;
        c.sink = &upload_sink_https;
        c.env.upload_dir = t.path.c_str();
        c.env.ini = ini;
        c.status_path = status.c_str();
        c.batch_max = batch_max;
        c.batch_bytes = 1 << 20;
        c.retry_first_ms = 1000;
        c.retry_max_ms = retry_max_ms;
        snd = upload_sender_create(&c);
        ASSERT_NE(snd, nullptr);
    }
    void add(const std::string &text)
    {
        ASSERT_EQ(spool_append(sp, text.data(), (uint32_t)text.size()), 0);
    }
    std::string status_text(const char *key)
    {
        cJSON *st = cJSON_Parse(read_file(status).c_str());
        const cJSON *v = cJSON_GetObjectItem(st, key);
        std::string out = cJSON_IsString(v) ? v->valuestring
                          : cJSON_IsNumber(v) ? std::to_string((long long)v->valuedouble)
                                              : "";
        cJSON_Delete(st);
        return out;
    }
};

TEST_F(https_fixture, TheServerMustShowACertificateOfTheCaForTheHostOfTheUrl)
{
    struct row {
        const char *cert;
        const char *host; /* of the URL */
        bool delivered;
    };
    const row rows[] = {
        {"good", "127.0.0.1", true},
        {"good", "localhost", true},
        {"other_name", "127.0.0.1", false}, /* the right CA, another host's name */
        {"other_name", "localhost", false},
        {"other_ca", "127.0.0.1", false},
    };
    for (const row &r : rows) {
        answer_receiver recv(certs().cert(r.cert), certs().key(r.cert));
        ASSERT_GT(recv.port, 0);
        std::string p = t.write("https.ini", "[server]\nurl = " + recv.url(r.host) +
                                                 "\nca_file = " + certs().ca +
                                                 "\ntimeout_ms = 60000\n"
                                                 "connect_timeout_ms = 60000\n");
        ini_file *hi = ini_file_load(p.c_str());
        upload_sink_env env = {t.path.c_str(), t.path.c_str(), hi, "uuid", nullptr};
        void *state = nullptr;
        char err[UPLOAD_ERR_TEXT] = "";
        ASSERT_EQ(upload_sink_https.open(&env, &state, err, sizeof err), 0) << err;
        std::string text = "{\"n\":1}";
        upload_record rec = {1, text.data(), (uint32_t)text.size()};
        uint8_t acked = 0;
        int32_t rc = upload_sink_https.send_batch(state, &rec, 1, &acked, err, sizeof err);
        upload_sink_https.close(state);
        ini_file_free(hi);
        if (r.delivered) {
            EXPECT_EQ(rc, 0) << r.cert << " " << r.host << ": " << err;
            EXPECT_EQ(acked, 1) << r.cert << " " << r.host;
            EXPECT_EQ(recv.posts(), 1u) << r.cert << " " << r.host;
        } else {
            EXPECT_LT(rc, 0) << r.cert << " " << r.host;
            EXPECT_EQ(acked, 0) << r.cert << " " << r.host;
            EXPECT_EQ(recv.posts(), 0u) << r.cert << " " << r.host << ": nothing may be posted";
            EXPECT_NE(std::string(err).find("curl: "), std::string::npos) << err;
        }
    }
}

TEST_F(https_fixture, ABatchTooLargeIsSplitDownToOneEnvelopeWhichIsDroppedAndCounted)
{
    /* The server takes at most 1000 bytes a POST; the third envelope alone
     * is larger. */
    answer_receiver recv(certs().cert("good"), certs().key("good"),
                         [](size_t, const std::string &body) {
                             return body.size() > 1000 ? answer{413, ""} : answer{};
                         });
    sender_for(recv.url(), 4);
    for (int i = 0; i < 6; i++)
        add(i == 2 ? "{\"big\":\"" + std::string(2000, 'x') + "\"}"
                   : "{\"n\":" + std::to_string(i) + "}");
    uint32_t wait = 0;
    int rounds = 0;
    while (upload_sender_round(snd, &wait) != 0 && rounds < 20) {
        rounds++;
        EXPECT_EQ(wait, 0u) << "a split is offered again at once";
    }
    /* 4 refused, 2 taken, 2 refused, the big one refused alone and dropped,
     * then the last three in a whole batch again. */
    EXPECT_EQ(recv.lines_per_post(), (std::vector<size_t>{4, 2, 2, 1, 3}));
    EXPECT_TRUE(queued_texts(sp).empty());
    spool_stats st;
    spool_get_stats(sp, &st);
    EXPECT_EQ(st.sent, 5u);
    EXPECT_EQ(st.dropped, 1u);
    EXPECT_EQ(status_text("dropped"), "1");
    EXPECT_EQ(status_text("failures"), "0");
    std::string why = status_text("last_drop");
    EXPECT_NE(why.find("record 3 of 2010 bytes"), std::string::npos) << why;
    EXPECT_NE(why.find("HTTP 413"), std::string::npos) << why;
}

/* An HTTP-date of the virtual wall clock plus delta seconds, in the form
 * strftime pattern gives (GMT). */
std::string http_date(int64_t at, const char *pattern)
{
    time_t tt = (time_t)at;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, pattern, &tm);
    return buf;
}

TEST_F(https_fixture, RetryAfterOfA429Or503SetsThePauseWithinTheCap)
{
    const int64_t now = 1700000000;
    const char *imf = "%a, %d %b %Y %H:%M:%S GMT", *rfc850 = "%A, %d-%b-%y %H:%M:%S GMT",
               *asctime_form = "%a %b %e %H:%M:%S %Y";
    struct row {
        int status;
        std::string retry_after; /* "" for no header */
        uint32_t lo, hi;         /* the pause wanted */
    };
    const row rows[] = {
        {429, "120", 120000, 120000},
        {503, "45", 45000, 45000},
        {503, http_date(now + 90, imf), 90000, 90000},
        {429, http_date(now + 200, rfc850), 200000, 200000},
        {503, http_date(now + 30, asctime_form), 30000, 30000},
        {429, "86400", 300000, 300000},            /* cut to retry_max_ms */
        {503, http_date(now - 60, imf), 500, 1000}, /* past: the back-off alone */
        {429, "", 500, 1000},
        {429, "soon", 500, 1000},
        {500, "120", 500, 1000}, /* only 429 and 503 ask for a pause */
    };
    for (const row &r : rows) {
        kvo_clock_use_virtual(5000, now, 0);
        answer_receiver recv(certs().cert("good"), certs().key("good"),
                             [&r](size_t i, const std::string &) {
                                 if (i > 0)
                                     return answer{};
                                 return answer{r.status, r.retry_after.empty()
                                                             ? ""
                                                             : "Retry-After: " + r.retry_after +
                                                                   "\r\n"};
                             });
        upload_sender_destroy(snd);
        ini_file_free(ini);
        sender_for(recv.url(), 4, 300000);
        add("{\"n\":1}");
        uint32_t wait = 0;
        EXPECT_LT(upload_sender_round(snd, &wait), 0) << r.retry_after;
        EXPECT_GE(wait, r.lo) << r.status << " " << r.retry_after;
        EXPECT_LE(wait, r.hi) << r.status << " " << r.retry_after;
        EXPECT_EQ(status_text("next_retry_ms"), std::to_string(now * 1000 + wait))
            << r.retry_after;
        EXPECT_EQ(upload_sender_round(snd, &wait), 1) << r.retry_after;
        EXPECT_EQ(recv.posts(), 2u) << r.retry_after;
    }
}

TEST_F(https_fixture, TheSenderThreadPausesOnThePlatformClockForRetryAfter)
{
    /* On the virtual clock a pause takes no real time, so the gap the
     * receiver sees between the two POSTs is the pause itself. */
    kvo_clock_use_virtual(5000, 1700000000, 0);
    answer_receiver recv(certs().cert("good"), certs().key("good"),
                         [](size_t i, const std::string &) {
                             return i == 0 ? answer{503, "Retry-After: 60\r\n"} : answer{};
                         });
    std::string p = t.write("upload.ini", "[server]\nurl = " + recv.url() + "\nca_file = " +
                                              certs().ca + "\ntimeout_ms = 60000\n");
    ini = ini_file_load(p.c_str());
    upload_sender_config c{};
    c.name = "test";
    c.sp = sp;
    c.sink = &upload_sink_https;
    c.env.upload_dir = t.path.c_str();
    c.env.ini = ini;
    c.batch_max = 4;
    c.batch_bytes = 1 << 20;
    c.retry_first_ms = 100;
    c.retry_max_ms = 600000;
    add("{\"n\":1}");
    upload_sender *th = upload_sender_start(&c);
    ASSERT_NE(th, nullptr);
    for (int i = 0; i < 6000 && recv.posts() < 2; i++)
        usleep(10000); /* waits for the second POST, up to a minute */
    upload_sender_stop(th);
    ASSERT_EQ(recv.posts(), 2u);
    std::lock_guard<std::mutex> g(recv.mu);
    EXPECT_GE(recv.arrived_ms[1] - recv.arrived_ms[0], 60000u);
    EXPECT_LT(recv.arrived_ms[1] - recv.arrived_ms[0], 61000u);
}

} // namespace
