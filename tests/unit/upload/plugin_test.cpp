/* Both plugins loaded as the agent loads them and driven through their entry
 * points: envelopes reach the file sink whole and in order, bad calls are
 * refused, unloading stops the sender even while a server does not answer,
 * hand-offs reach the files index with the host UUID. Host UUID texts. */
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "host_uuid.h"
#include "plugins/file_upload_utils.h"
#include "plugins/upload2mgr.h"
#include "upload_test_util.h"

namespace {

struct staged_root {
    up_tmp t;
    staged_root(const std::string &ini)
    {
        std::filesystem::create_directories(t / "config");
        std::ofstream(t / "config/upload.ini") << ini;
        obx_set_root(t.path.c_str());
    }
    ~staged_root() { obx_set_root(nullptr); }
};

void *load(const char *file)
{
    std::string path = std::string(KVO_BINARY_DIR) + "/bin/" + file;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
}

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
    EXPECT_EQ(add(3, "/var/mem_block/a", md5, "R_1"), 0);
    EXPECT_EQ(add(3, "relative/path", md5, "R_1"), -2);
    EXPECT_EQ(add(3, "/x", "0123456789ABCDEF0123456789abcdef", "R_1"), -2);
    EXPECT_EQ(add(3, "/x", md5, nullptr), -2);
    EXPECT_EQ(add(0, "/x", md5, "R"), -2);
    const char *md5_b = "fedcba9876543210fedcba9876543210";
    EXPECT_EQ(add(3, "/var/mem_block/b", md5_b, "R_2"), 0);
    std::string index = r.t / "var/upload/files.jsonl";
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(index)).size() >= 2; }));
    std::vector<std::string> lines = lines_of(read_file(index));
    ASSERT_EQ(lines.size(), 2u);
    const char *paths[] = {"/var/mem_block/a", "/var/mem_block/b"};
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
    ASSERT_EQ(add(3, "/var/mem_block/a", a, "R_1"), 0);
    ASSERT_TRUE(eventually([&] { return listed_md5s(index).size() >= 1; }));
    EXPECT_EQ(add(3, "/var/mem_block/a", a, "R_1"), 0) << "taken, not sent";
    EXPECT_EQ(add(3, "/var/mem_block/a", a, "R_OTHER"), 0);
    /* Two hand-offs of one new digest, possibly in one batch. */
    EXPECT_EQ(add(3, "/var/mem_block/b", b, "R_1"), 0);
    EXPECT_EQ(add(3, "/var/mem_block/b", b, "R_2"), 0);
    EXPECT_EQ(add(3, "/var/mem_block/c", c, "R_1"), 0);
    ASSERT_TRUE(eventually([&] {
        return listed_md5s(index).size() >= 3 && status_count("skipped") >= 3;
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
    EXPECT_EQ(add(3, "/var/mem_block/b", b, "R_1"), 0);
    EXPECT_EQ(add(3, "/var/mem_block/d", d, "R_1"), 0);
    ASSERT_TRUE(eventually([&] { return listed_md5s(index).size() >= 4; }));
    ASSERT_TRUE(eventually([&] { return status_count("skipped") >= 1; }));
    EXPECT_EQ(listed_md5s(index), (std::vector<std::string>{a, b, c, d}));
    EXPECT_EQ(status_count("skipped"), 1) << "counted since the plugin started";
    dlclose(h);
}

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
        char out[UPLOAD_UUID_TEXT] = "";
        int rc = upload_format_uuid(r.in, out);
        if (r.want) {
            EXPECT_EQ(rc, 0) << r.in;
            EXPECT_STREQ(out, r.want);
        } else {
            EXPECT_EQ(rc, -1) << r.in;
        }
    }
    up_tmp t;
    std::ofstream(t / "machine-id") << "00112233445566778899aabbccddeeff\n";
    char out[UPLOAD_UUID_TEXT];
    std::string no_setting = t / "no_host_state.ini";
    upload_host_uuid(no_setting.c_str(), (t / "machine-id").c_str(), out);
    EXPECT_STREQ(out, "00112233-4455-6677-8899-aabbccddeeff");
    upload_host_uuid(no_setting.c_str(), (t / "missing").c_str(), out);
    EXPECT_STREQ(out, "00000000-0000-0000-0000-000000000000");
    /* The host-state plugin's setting wins, as it does in the envelopes. */
    std::ofstream(t / "host_state.ini") << "[host]\nhost_uuid = fleet-host-0042\n";
    upload_host_uuid((t / "host_state.ini").c_str(), (t / "machine-id").c_str(), out);
    EXPECT_STREQ(out, "fleet-host-0042");
}

} // namespace
