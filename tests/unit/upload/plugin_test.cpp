/* Both plugins loaded as the agent loads them and driven through their entry
 * points: envelopes reach the file sink whole and in order, bad calls are
 * refused, unloading stops the sender even while a server does not answer,
 * hand-offs reach the files index with the host UUID. Host UUID texts. */
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>

#include "common/log_capture.h"
#include "host_uuid.h"
#include "plugins/file_upload_utils.h"
#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"
#include "upload_test_util.h"

namespace {

#ifdef _WIN32
/* On Windows a plugin that started its sender stays loaded, with its files
 * open, until the process ends: its directory is left to the temporary
 * directory (a new one for every test). */
struct staged_root {
    up_tmp &t = *new up_tmp;
#else
struct staged_root {
    up_tmp t;
#endif
    staged_root(const std::string &ini)
    {
        std::filesystem::create_directories(t / "config");
        std::ofstream(t / "config/upload.ini") << ini;
        obx_set_root(t.path.c_str());
    }
    ~staged_root() { obx_set_root(nullptr); }
};

#ifdef _WIN32
/* The modules are DLLs of the same names ("x.so" is loaded as "x.dll"). */
void *load(const char *file)
{
    std::string path = std::string(KVO_BINARY_DIR) + "/bin/" + file;
    path = path.substr(0, path.size() - 3) + ".dll";
    void *h = (void *)LoadLibraryA(path.c_str());
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
}
void *dlsym(void *h, const char *name) { return (void *)GetProcAddress((HMODULE)h, name); }
int dlclose(void *h) { return FreeLibrary((HMODULE)h) ? 0 : -1; }
#else
void *load(const char *file)
{
    std::string path = std::string(KVO_BINARY_DIR) + "/bin/" + file;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
}
#endif

/* Waits (real time: the sender is a real thread) until fn holds. */
template <class F> bool eventually(F fn)
{
    for (int i = 0; i < 1000; i++) {
        if (fn())
            return true;
        usleep(10000);
    }
    return fn();
}

TEST(UploadPlugin, EnvelopesReachTheFileSinkWholeAndInOrder)
{
    staged_root r("[spool]\nbatch_max = 7\n");
    void *h = load("kvo_upload2mgr.2.so");
    ASSERT_NE(h, nullptr);
    auto up = (upload2mgr_fn)dlsym(h, UPLOAD2MGR_SYMBOL);
    ASSERT_NE(up, nullptr);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; i++) {
        std::string env = "{\"seq\":\"" + std::to_string(i) + "\",\"message\":\"{\\\"a\\\":1}\"}";
        ASSERT_EQ(up(UPLOAD2MGR_KIND_EVENT, env.data(), (uint32_t)env.size(),
                     UPLOAD2MGR_FLAG_DURABLE),
                  0);
        sent.push_back(env);
    }
    std::string events = r.t / "var/upload/events.jsonl";
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(events)).size() >= 50; }));
    EXPECT_EQ(lines_of(read_file(events)), sent);
    ASSERT_TRUE(eventually([&] {
        cJSON *st = cJSON_Parse(read_file(r.t / "var/upload/status.json").c_str());
        bool done = st && cJSON_GetObjectItem(st, "sent")->valuedouble == 50;
        cJSON_Delete(st);
        return done;
    }));
    dlclose(h);
}

TEST(UploadPlugin, RefusesBadCalls)
{
    staged_root r("[spool]\nmax_record_kib = 1\n");
    void *h = load("kvo_upload2mgr.2.so");
    ASSERT_NE(h, nullptr);
    auto up = (upload2mgr_fn)dlsym(h, UPLOAD2MGR_SYMBOL);
    std::string big(1025, 'x');
    struct row {
        int kind;
        const char *text;
        uint32_t len;
        int flag;
        int want;
    };
    const row rows[] = {
        {6, "{}", 2, 1, 0},   {6, "{}", 2, 0, 0},        {5, "{}", 2, 1, -2},
        {6, nullptr, 2, 1, -2}, {6, "{}", 0, 1, -2},     {6, "{}", 2, 2, -2},
        {6, big.c_str(), 1025, 1, -2}, {6, big.c_str(), 1024, 1, 0},
    };
    for (const row &x : rows)
        EXPECT_EQ(up(x.kind, x.text, x.len, x.flag), x.want) << x.kind << " " << x.len << " " << x.flag;
    dlclose(h);
}

#if defined(KVO_HAVE_HTTPS) && !defined(_WIN32)
TEST(UploadPlugin, UnloadStopsTheSenderWhileTheServerHangs)
{
    /* A listening socket that never accepts: the TLS handshake stalls. */
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 8), 0);
    socklen_t al = sizeof a;
    getsockname(ls, (sockaddr *)&a, &al);
    std::string ini = "[server]\nurl = https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                      "/events\ntimeout_ms = 600000\nconnect_timeout_ms = 600000\n";
    staged_root r(ini);
    void *h = load("kvo_upload2mgr.2.so");
    ASSERT_NE(h, nullptr);
    auto up = (upload2mgr_fn)dlsym(h, UPLOAD2MGR_SYMBOL);
    ASSERT_EQ(up(6, "{\"x\":1}", 7, 1), 0);
    /* The sender is in the transfer once its connection is waiting on the
     * listener, which never answers it. */
    pollfd waiting = {ls, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 60000), 1) << "the sender never connected";
    dlclose(h);     /* returns only once the sender has ended */
    close(ls);
    /* The envelope was not acknowledged: it is still spooled. */
    spool_limits l{1 << 20, 1 << 20, 1 << 20};
    char why[256];
    spool *s = spool_open((r.t / "var/upload").c_str(), "events", &l, why, sizeof why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"{\"x\":1}"}));
    spool_close(s);
}
#endif

/* Fails the process when the guarded block has not ended by the deadline: a
 * block that waits for good cannot fail an assertion. The deadline only
 * bounds a failure; nothing is measured. */
struct watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    watchdog(int seconds, std::string what, std::string cleanup)
    {
        t = std::thread([this, seconds, what, cleanup] {
            std::unique_lock<std::mutex> lk(mu);
            if (cv.wait_for(lk, std::chrono::seconds(seconds), [this] { return done; }))
                return;
            fprintf(stderr, "watchdog: %s has not ended after %d s\n", what.c_str(), seconds);
            std::error_code ec;
            std::filesystem::remove_all(cleanup, ec);
            _exit(1);
        });
    }
    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            done = true;
        }
        cv.notify_all();
        t.join();
    }
};

/* The unload race: a plugin's sender thread is held just before its log
 * set-up until the unload (dlclose, holding the loader's lock) has asked it
 * to stop; it then sets its log up while the unload waits for it. Both
 * plugins that start a sender, each loaded and unloaded many times. */
struct unload_race {
    const char *module, *init, *name;
    test_log *log;
    int round;
    std::atomic<int> held{0}, missed{0};
};
unload_race *g_race;

void hold_sender_log_setup(const char *dir)
{
    unload_race *r = g_race;
    std::string d(dir), tail = std::string("/") + r->name;
    if (d.size() < tail.size() || d.compare(d.size() - tail.size(), tail.size(), tail) != 0)
        return;
    r->held++;
    if (!r->log->wait_count(std::string(r->name) + ": stopping the sender", r->round, -1, 120000))
        r->missed++;
}

#ifndef _WIN32
/* Loads the plugins anew within one process: on Windows a plugin that
 * started its sender stays loaded until the process ends. */
TEST(UploadPlugin, UnloadRightAfterTheStartDoesNotWaitForTheSendersLogSetUp)
{
    const int rounds = 20;
    unload_race races[] = {{"kvo_upload2mgr.2.so", "kvo_upload2mgr_init", "upload2mgr"},
                           {"kvo_file_upload.30.so", "kvo_file_upload_init", "file_upload"}};
    for (unload_race &race : races) {
        SCOPED_TRACE(race.module);
        staged_root r("");
        test_log log;
        log.install(TEST_LOG_QUIET);
        race.log = &log;
        g_race = &race;
        obx_log_set_setup_hook(hold_sender_log_setup);
        {
            watchdog dog(300, std::string("loading and unloading ") + race.module, r.t.path);
            for (race.round = 1; race.round <= rounds; race.round++) {
                void *h = load(race.module);
                ASSERT_NE(h, nullptr);
                auto init = (int (*)(void))dlsym(h, race.init);
                ASSERT_NE(init, nullptr);
                ASSERT_EQ(init(), 0);
                dlclose(h); /* joins the sender, which is still before its log set-up */
            }
        }
        obx_log_set_setup_hook(nullptr);
        g_race = nullptr;
        EXPECT_EQ(race.held.load(), rounds) << "every round's sender reached its log set-up";
        EXPECT_EQ(race.missed.load(), 0) << "a held sender was let go before its unload";
        EXPECT_EQ(log.count(std::string(race.name) + ": sender stopped"), rounds) << log.dump();
    }
}
#endif

TEST(FileUploadPlugin, HandOffsReachTheIndexWithTheHostUuid)
{
    staged_root r("");
    /* The host identifier is the envelopes' one, set in host_state.ini. */
    std::ofstream(r.t / "config/host_state.ini")
        << "[host]\nhost_uuid = 01234567-89ab-cdef-0123-456789abcdef\n";
    void *h = load("kvo_file_upload.30.so");
    ASSERT_NE(h, nullptr);
    auto add = (file_upload_add_fn)dlsym(h, FILE_UPLOAD_ADD_SYMBOL);
    ASSERT_NE(add, nullptr);
    const char *md5 = "0123456789abcdef0123456789abcdef";
    /* The dumps exist: a hand-off of a file gone is given up, not listed. */
    std::filesystem::create_directories(r.t / "var/mem_block");
    const std::string pa = r.t / "var/mem_block/a", pb = r.t / "var/mem_block/b";
    std::ofstream(pa) << "a";
    std::ofstream(pb) << "b";
    EXPECT_EQ(add(3, pa.c_str(), md5, "R_1"), 0);
    EXPECT_EQ(add(3, "relative/path", md5, "R_1"), -2);
    EXPECT_EQ(add(3, "/x", "0123456789ABCDEF0123456789abcdef", "R_1"), -2);
    EXPECT_EQ(add(3, "/x", md5, nullptr), -2);
    EXPECT_EQ(add(0, "/x", md5, "R"), -2);
    const char *md5_b = "fedcba9876543210fedcba9876543210";
    EXPECT_EQ(add(3, pb.c_str(), md5_b, "R_2"), 0);
    std::string index = r.t / "var/upload/files.jsonl";
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(index)).size() >= 2; }));
    std::vector<std::string> lines = lines_of(read_file(index));
    ASSERT_EQ(lines.size(), 2u);
    const char *paths[] = {pa.c_str(), pb.c_str()};
    const char *rules[] = {"R_1", "R_2"};
    const char *md5s[] = {md5, md5_b};
    for (int i = 0; i < 2; i++) {
        cJSON *o = cJSON_Parse(lines[i].c_str());
        ASSERT_NE(o, nullptr) << lines[i];
        EXPECT_STREQ(cJSON_GetObjectItem(o, "path")->valuestring, paths[i]);
        EXPECT_STREQ(cJSON_GetObjectItem(o, "rule_id")->valuestring, rules[i]);
        EXPECT_STREQ(cJSON_GetObjectItem(o, "md5")->valuestring, md5s[i]);
        EXPECT_EQ(cJSON_GetObjectItem(o, "kind")->valueint, 3);
        EXPECT_STREQ(cJSON_GetObjectItem(o, "host_uuid")->valuestring,
                     "01234567-89ab-cdef-0123-456789abcdef");
        cJSON_Delete(o);
    }
    dlclose(h);
}

/* The md5 values of the index's lines, in order. */
std::vector<std::string> listed_md5s(const std::string &index)
{
    std::vector<std::string> out;
    for (const std::string &line : lines_of(read_file(index))) {
        cJSON *o = cJSON_Parse(line.c_str());
        const char *m = o ? cJSON_GetStringValue(cJSON_GetObjectItem(o, "md5")) : nullptr;
        out.push_back(m ? m : "?");
        cJSON_Delete(o);
    }
    return out;
}

/* A dump whose content was delivered is not sent again: not after its
 * delivery (the same block dumped by the next walk, or matched by another
 * rule), not twice from one batch, and not after the plugin is loaded anew.
 * The status counts what was skipped. */
#ifndef _WIN32
/* Loads the plugins anew within one process: on Windows a plugin that
 * started its sender stays loaded until the process ends. */
TEST(FileUploadPlugin, ADeliveredDigestIsNotSentAgain)
{
    staged_root r("");
    const std::string index = r.t / "var/upload/files.jsonl";
    const std::string status = r.t / "var/upload/files_status.json";
    const char *a = "0123456789abcdef0123456789abcdef";
    const char *b = "fedcba9876543210fedcba9876543210";
    const char *c = "00000000000000000000000000000001";
    const char *d = "00000000000000000000000000000002";
    auto status_count = [&](const char *key) {
        cJSON *o = cJSON_Parse(read_file(status).c_str());
        cJSON *v = o ? cJSON_GetObjectItem(o, key) : nullptr;
        double n = cJSON_IsNumber(v) ? v->valuedouble : -1;
        cJSON_Delete(o);
        return n;
    };
    void *h = load("kvo_file_upload.30.so");
    ASSERT_NE(h, nullptr);
    auto add = (file_upload_add_fn)dlsym(h, FILE_UPLOAD_ADD_SYMBOL);
    ASSERT_NE(add, nullptr);
    std::filesystem::create_directories(r.t / "var/mem_block");
    std::string dumps[4];
    for (int i = 0; i < 4; i++) {
        dumps[i] = r.t / ("var/mem_block/" + std::string(1, (char)('a' + i)));
        std::ofstream(dumps[i]) << i;
    }
    ASSERT_EQ(add(3, dumps[0].c_str(), a, "R_1"), 0);
    /* The digest is kept as sent after the sink took the dump, so the index
     * line can show before it: wait for the status that counts it. */
    ASSERT_TRUE(eventually([&] { return listed_md5s(index).size() >= 1 && status_count("digests_kept") >= 1; }));
    /* A hand-off of a delivered digest is taken without being spooled: the
     * spool's files do not grow. */
    auto spooled_bytes = [&] {
        uint64_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(r.t / "var/upload"))
            if (e.path().filename().string().rfind("files.", 0) == 0 && e.path().extension() == ".seg")
                n += e.file_size();
        return n;
    };
    uint64_t before = spooled_bytes();
    EXPECT_EQ(add(3, dumps[0].c_str(), a, "R_1"), 0) << "taken, not sent";
    EXPECT_EQ(add(3, dumps[0].c_str(), a, "R_OTHER"), 0);
    EXPECT_EQ(spooled_bytes(), before) << "a delivered digest was spooled again";
    /* Two hand-offs of one new digest, possibly in one batch. */
    EXPECT_EQ(add(3, dumps[1].c_str(), b, "R_1"), 0);
    EXPECT_EQ(add(3, dumps[1].c_str(), b, "R_2"), 0);
    EXPECT_EQ(add(3, dumps[2].c_str(), c, "R_1"), 0);
    /* The status is written after the round that delivered: wait for the
     * one that holds all three. */
    ASSERT_TRUE(eventually([&] {
        return listed_md5s(index).size() >= 3 && status_count("skipped") >= 3 && status_count("digests_kept") >= 3;
    }));
    EXPECT_EQ(listed_md5s(index), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(status_count("skipped"), 3);
    EXPECT_EQ(status_count("digests_kept"), 3);
    EXPECT_EQ(lines_of(read_file(r.t / "var/upload/files_sent")),
              (std::vector<std::string>{a, b, c}));
    dlclose(h);

    /* Loaded again (the agent restarted): the delivered digests are known. */
    h = load("kvo_file_upload.30.so");
    ASSERT_NE(h, nullptr);
    add = (file_upload_add_fn)dlsym(h, FILE_UPLOAD_ADD_SYMBOL);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(3, dumps[1].c_str(), b, "R_1"), 0);
    EXPECT_EQ(add(3, dumps[3].c_str(), d, "R_1"), 0);
    ASSERT_TRUE(eventually([&] { return listed_md5s(index).size() >= 4; }));
    ASSERT_TRUE(eventually([&] { return status_count("skipped") >= 1; }));
    EXPECT_EQ(listed_md5s(index), (std::vector<std::string>{a, b, c, d}));
    EXPECT_EQ(status_count("skipped"), 1) << "counted since the plugin started";
    dlclose(h);
}
#endif

TEST(HostUuid, FormatsMachineIdsAndRefusesOtherTexts)
{
    struct row {
        const char *in;
        const char *want; /* null: refused */
    };
    const row rows[] = {
        {"4f1c2a9be0d34c55a1b2c3d4e5f60718\n", "4f1c2a9b-e0d3-4c55-a1b2-c3d4e5f60718"},
        {"4F1C2A9B-E0D3-4C55-A1B2-C3D4E5F60718", "4f1c2a9b-e0d3-4c55-a1b2-c3d4e5f60718"},
        {"4f1c2a9be0d34c55a1b2c3d4e5f6071", nullptr},
        {"4f1c2a9be0d34c55a1b2c3d4e5f607189", nullptr},
        {"4f1c2a9be0d34c55a1b2c3d4e5f6071g", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        char out[HOST_UUID_TEXT] = "";
        int rc = host_uuid_format_machine_id(r.in, out);
        if (r.want) {
            EXPECT_EQ(rc, 0) << r.in;
            EXPECT_STREQ(out, r.want);
        } else {
            EXPECT_EQ(rc, -1) << r.in;
        }
    }
    up_tmp t;
    std::ofstream(t / "machine-id") << "00112233445566778899aabbccddeeff\n";
    std::ofstream(t / "not-an-id") << "not an id\n";
    char out[HOST_UUID_TEXT];
    std::string no_setting = t / "no_host_state.ini";
    std::string mid = t / "machine-id", bad = t / "not-an-id", missing = t / "missing";
    host_uuid_sources src = {no_setting.c_str(), {bad.c_str(), mid.c_str()}, "test"};
    EXPECT_EQ(host_uuid_read(&src, out), 0);
    EXPECT_STREQ(out, "00112233-4455-6677-8899-aabbccddeeff") << "the second file, the first holds none";
    src.machine_id[1] = missing.c_str();
    EXPECT_EQ(host_uuid_read(&src, out), -1);
    EXPECT_STREQ(out, "");
    /* The host-state plugin's setting wins, as it does in the envelopes. */
    std::ofstream(t / "host_state.ini") << "[host]\nhost_uuid = fleet-host-0042\n";
    std::string ini = t / "host_state.ini";
    src.ini_path = ini.c_str();
    EXPECT_EQ(host_uuid_read(&src, out), 0);
    EXPECT_STREQ(out, "fleet-host-0042");
}

/* One host identifier in every message: for each value of [host] host_uuid,
 * the envelopes' header (the host-state plugin) and the dump messages (the
 * file-upload plugin) carry the same text; a value too long or not valid
 * UTF-8 is refused with an error naming the setting, by each plugin, and
 * the machine id goes out instead, as for no value. */
#ifndef _WIN32
/* Loads the plugins anew within one process: on Windows a plugin that
 * started its sender stays loaded until the process ends. */
TEST(HostUuid, EnvelopesAndDumpMessagesCarryTheSameIdentifier)
{
    struct row {
        const char *what;
        std::string value;
        bool taken;
    };
    std::string e_acute;
    for (int i = 0; i < 128; i++)
        e_acute += "\xc3\xa9"; /* 128 characters in 256 bytes */
    const row rows[] = {
        {"63 bytes", std::string(63, 'a'), true},
        {"64 bytes", std::string(64, 'b'), true},
        {"100 bytes", std::string(100, 'c'), true},
        {"255 bytes", std::string(255, 'd'), true},
        {"127 two-byte characters", e_acute.substr(2), true},
        {"256 bytes", std::string(256, 'e'), false},
        {"128 two-byte characters", e_acute, false},
        {"10 KB", std::string(10240, 'f'), false},
        {"invalid UTF-8", "host-\xff\xfe-01", false},
        {"a lone continuation byte", "host-\x80", false},
        {"empty", "", true},
    };
    /* What goes out when the setting is not taken: the machine id, read as
     * the plugins read it (the system's files). */
    char machine_id[HOST_UUID_TEXT];
    {
        up_tmp none;
        std::string no_ini = none / "none.ini";
        host_uuid_sources src = {no_ini.c_str(), {nullptr, nullptr}, "test"};
        host_uuid_read(&src, machine_id);
    }
    const char *md5 = "0123456789abcdef0123456789abcdef";
    for (const row &x : rows) {
        SCOPED_TRACE(x.what);
        staged_root r("");
        std::ofstream(r.t / "config/host_state.ini") << "[host]\nhost_uuid = " << x.value << "\n";
        test_log log;
        log.install(TEST_LOG_QUIET);

        void *hs = load("kvo_host_state.3.so");
        ASSERT_NE(hs, nullptr);
        auto header = (host_state_header_fn)dlsym(hs, HOST_STATE_HEADER_SYMBOL);
        ASSERT_NE(header, nullptr);
        log_ctm_header h;
        ASSERT_EQ(header(&h), 0);
        std::string envelope_id = h.host_uuid;
        dlclose(hs);

        void *fu = load("kvo_file_upload.30.so");
        ASSERT_NE(fu, nullptr);
        auto add = (file_upload_add_fn)dlsym(fu, FILE_UPLOAD_ADD_SYMBOL);
        ASSERT_NE(add, nullptr);
        std::filesystem::create_directories(r.t / "var/mem_block");
        std::string dump_file = r.t / "var/mem_block/a";
        std::ofstream(dump_file) << "dump";
        ASSERT_EQ(add(3, dump_file.c_str(), md5, "R_1"), 0);
        std::string index = r.t / "var/upload/files.jsonl";
        ASSERT_TRUE(eventually([&] { return lines_of(read_file(index)).size() >= 1; }));
        dlclose(fu);
        cJSON *o = cJSON_Parse(lines_of(read_file(index))[0].c_str());
        ASSERT_NE(o, nullptr);
        const char *dump_id = cJSON_GetStringValue(cJSON_GetObjectItem(o, "host_uuid"));
        std::string dump = dump_id ? dump_id : "(none)";
        cJSON_Delete(o);

        std::string want = x.taken && !x.value.empty() ? x.value : machine_id;
        EXPECT_EQ(envelope_id, want);
        EXPECT_EQ(dump, want);
        const std::string refusal = "[host] host_uuid of " + std::string(r.t / "config/host_state.ini") +
                                    " refused (";
        EXPECT_EQ(log.count_prefix("host_state: " + refusal, OBX_LOG_ERROR), x.taken ? 0 : 1)
            << log.dump();
        EXPECT_EQ(log.count_prefix("file_upload: " + refusal, OBX_LOG_ERROR), x.taken ? 0 : 1)
            << log.dump();
    }
}
#endif

} // namespace
