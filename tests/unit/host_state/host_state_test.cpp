/* The host-state plugin: sequence numbers across restarts, the time text,
 * the host identifier, the addresses, and the header as the scanner gets it. */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host/obxbase.h"
#include "host_state.h"
#include "host_uuid.h"
#include "platform/win32.h"
#include "common/tmp_dir.h"

namespace {

bool make_dir(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::create_directory(path, ec);
}

bool exists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

/* The built module as the scanner loads it, and its symbols. */
#ifdef _WIN32
void *load_module(const char *path) { return (void *)LoadLibraryA(path); }
void *module_symbol(void *m, const char *name) { return (void *)GetProcAddress((HMODULE)m, name); }
void unload_module(void *m) { FreeLibrary((HMODULE)m); }
#else
void *load_module(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *module_symbol(void *m, const char *name) { return dlsym(m, name); }
void unload_module(void *m) { dlclose(m); }
#endif

} // namespace

class HostState : public ::testing::Test {
public:
    std::unique_ptr<tmp_dir> tmp;
    std::string dir;
    void SetUp() override
    {
        tmp = std::make_unique<tmp_dir>("kvo_host_state");
        dir = tmp->path;
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(make_dir(dir + "/bin"));
        obx_set_root(dir.c_str());
        hs_seq_set_dir((dir + "/seq").c_str());
        hs_identity_reset();
    }
    void TearDown() override
    {
        hs_seq_set_dir(nullptr);
        hs_identity_set_machine_id_paths(nullptr, nullptr);
#ifndef _WIN32
        hs_addrs_set_route_path(nullptr);
#endif
        obx_set_root(nullptr);
        kvo_clock_use_real();
        tmp.reset();
    }
    void write(const std::string &rel, const std::string &text)
    {
        std::ofstream(dir + "/" + rel) << text;
    }
    std::string read(const std::string &rel)
    {
        std::ifstream f(dir + "/" + rel);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(HostState, SeqIncreasesAcrossRestartsAndIsReservedBeforeUse)
{
    uint64_t last = 0;
    ASSERT_EQ(hs_seq_next(&last), 0);
    EXPECT_EQ(last, 1u);
    /* The block was reserved before its first number was handed out. */
    EXPECT_EQ(read("seq/" HS_SEQ_FILE), std::to_string(1 + HS_SEQ_BLOCK) + "\n");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat((dir + "/seq").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    for (int restart = 0; restart < 3; restart++) {
        for (uint32_t i = 0; i < HS_SEQ_BLOCK + 7; i++) {
            uint64_t seq = 0;
            ASSERT_EQ(hs_seq_next(&seq), 0);
            ASSERT_GT(seq, last);
            last = seq;
        }
        /* What a restart (or a kill) leaves: only the file. */
        hs_seq_set_dir((dir + "/seq").c_str());
    }
    uint64_t after = 0;
    ASSERT_EQ(hs_seq_next(&after), 0);
    EXPECT_GT(after, last);
    EXPECT_FALSE(exists(dir + "/seq/" HS_SEQ_FILE ".tmp"));
}

TEST_F(HostState, DamagedSeqFileResumesAboveTheClockAndUnwritableDirFails)
{
    kvo_clock_use_virtual(1000, 1700000000, 0);
    ASSERT_TRUE(make_dir(dir + "/seq"));
    write("seq/" HS_SEQ_FILE, "garbage");
    uint64_t seq = 0;
    ASSERT_EQ(hs_seq_next(&seq), 0);
    EXPECT_EQ(seq, 1700000000000ull * 1000u);

    /* A directory that cannot be created: no number is handed out. */
    write("plain", "x");
    hs_seq_set_dir((dir + "/plain/sub").c_str());
    EXPECT_EQ(hs_seq_next(&seq), HS_E_SEQ);
}

TEST_F(HostState, SeqIsUniqueAcrossThreads)
{
    std::vector<uint64_t> got[4];
    std::vector<std::thread> threads;
    for (auto &g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 3000; i++) {
                uint64_t s;
                // A failed call adds nothing, so it shows up later as a total below 4 x 3000 =
                // 12000.
                if (hs_seq_next(&s) == 0)
                    g.push_back(s);
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<uint64_t> all;
    for (auto &g : got) {
        // Other threads take numbers in between, but what one thread receives must still rise.
        for (size_t i = 1; i < g.size(); i++)
            ASSERT_GT(g[i], g[i - 1]);
        all.insert(all.end(), g.begin(), g.end());
    }
    // Sorting puts equal numbers side by side, which is all adjacent_find can detect.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 12000u);
}

TEST_F(HostState, MachineIdBecomesUuidText)
{
    struct {
        const char *text;
        const char *uuid;
    } cases[] = {
        {"0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
        {"  a1b2c3d4e5f60718293a4b5c6d7e8f90", "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"},
        {"0123456789abcdef0123456789abcde\n", nullptr},   /* 31 digits */
        {"0123456789abcdef0123456789abcdef0", nullptr},   /* 33 digits */
        {"0123456789abcdef0123456789abcdeg", nullptr},
        {"", nullptr},
    };
    for (auto &c : cases) {
        char out[HOST_UUID_TEXT] = "";
        EXPECT_EQ(host_uuid_format_machine_id(c.text, out), c.uuid ? 0 : -1) << c.text;
        if (c.uuid)
            EXPECT_STREQ(out, c.uuid);
    }
}

TEST_F(HostState, HostUuidFromSettingThenMachineIdFiles)
{
    write("m1", "not an id\n");
    write("m2", "ffeeddccbbaa99887766554433221100\n");
    hs_identity_set_machine_id_paths((dir + "/m1").c_str(), (dir + "/m2").c_str());
    EXPECT_STREQ(hs_host_uuid(), "ffeeddcc-bbaa-9988-7766-554433221100");

    ASSERT_TRUE(make_dir(dir + "/config"));
    write("config/host_state.ini", "[host]\nhost_uuid = fleet-host-0042\n");
    EXPECT_STREQ(hs_host_uuid(), "ffeeddcc-bbaa-9988-7766-554433221100") << "computed once";
    hs_identity_reset();
    EXPECT_STREQ(hs_host_uuid(), "fleet-host-0042");

    write("config/host_state.ini", "[host]\n");
    hs_identity_set_machine_id_paths((dir + "/m1").c_str(), (dir + "/none").c_str());
    EXPECT_STREQ(hs_host_uuid(), "");
}

TEST_F(HostState, DefaultRouteInterface)
{
    const char *head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // A default route has destination and mask 00000000, and bit 0001 of the flags means up. In
    // the second case eth2 has metric 1 but flags 0002, so eth1 with 100 beats wlan0 with 600.
    struct {
        std::string body;
        const char *iface;
    } cases[] = {
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        /* the lowest metric wins; a route that is down does not count */
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth2\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n",
         "eth1"},
        {"eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", nullptr},
        {"", nullptr},
    };
    for (auto &c : cases) {
        char iface[32] = "";
        std::string text = head + c.body;
        EXPECT_EQ(hs_default_iface(text.c_str(), iface, sizeof iface), c.iface ? 0 : -1);
        if (c.iface)
            EXPECT_STREQ(iface, c.iface);
    }
}

TEST_F(HostState, HostIpIsTheDefaultInterfaceAddressAndListHoldsAll)
{
    // eth0 lists its IPv6 address first, so the cases show that IPv4 is preferred whatever the
    // order.
    hs_addr addrs[] = {
        {"docker0", "172.17.0.1", AF_INET},
        {"eth0", "2001:db8::5", AF_INET6},
        {"eth0", "192.0.2.5", AF_INET},
        {"wg0", "10.9.0.1", AF_INET},
    };
    // An empty or unknown interface name falls back to the first IPv4 address. The list does not
    // depend on the interface: IPv4 in input order, then IPv6.
    struct {
        const char *iface;
        const char *ip;
    } cases[] = {{"eth0", "192.0.2.5"}, {"wg0", "10.9.0.1"}, {"", "172.17.0.1"},
                 {"gone0", "172.17.0.1"}};
    for (auto &c : cases) {
        char ip[HS_IP_SIZE], list[HS_IP_LIST_SIZE];
        hs_pick_addrs(addrs, 4, c.iface, ip, sizeof ip, list, sizeof list);
        EXPECT_STREQ(ip, c.ip) << c.iface;
        EXPECT_STREQ(list, "172.17.0.1,192.0.2.5,10.9.0.1,2001:db8::5");
    }
    hs_addr v6only[] = {{"eth0", "2001:db8::7", AF_INET6}};
    char ip[HS_IP_SIZE], list[16];
    hs_pick_addrs(v6only, 1, "eth0", ip, sizeof ip, list, sizeof list);
    EXPECT_STREQ(ip, "2001:db8::7");
    hs_pick_addrs(addrs, 4, "eth0", ip, sizeof ip, list, sizeof list);
    EXPECT_STREQ(list, "172.17.0.1") << "a list that does not fit keeps whole addresses";
    hs_pick_addrs(nullptr, 0, "eth0", ip, sizeof ip, list, sizeof list);
    EXPECT_STREQ(ip, "");
    EXPECT_STREQ(list, "");
}

TEST_F(HostState, LocalTimeText)
{
    struct {
        int64_t ms;
        int32_t offset;
        const char *want;
    } cases[] = {
        {1700000000123, 3600, "2023-11-14 23:13:20"},
        {0, -5 * 3600, "1969-12-31 19:00:00"},
        {-1, 0, "1969-12-31 23:59:59"},          /* a part second rounds down */
        {1709164800000, 0, "2024-02-29 00:00:00"}, /* leap day */
        {951782400000, 0, "2000-02-29 00:00:00"},  /* leap in a 400th year */
        {-2203891200000, 0, "1900-03-01 00:00:00"}, /* 1900 had no Feb 29 */
        {4102444799000, 0, "2099-12-31 23:59:59"},
    };
    for (auto &c : cases) {
        kvo_clock_use_virtual(1000, 0, c.offset);
        char out[32];
        hs_format_local_time(c.ms, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.ms;
    }
}

/* The built module, loaded as the scanner loads it: one export, a filled
 * header, texts that stay put while another thread fills its own. */
TEST_F(HostState, ModuleFillsTheHeader)
{
    void *module = load_module(HOST_STATE_MODULE_PATH);
    ASSERT_NE(module, nullptr);
    auto get = (host_state_header_fn)module_symbol(module, HOST_STATE_HEADER_SYMBOL);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(module_symbol(module, "hs_seq_next"), nullptr) << "inner pieces stay hidden";
    EXPECT_EQ(get(nullptr), HS_E_ARG);

    kvo_clock_use_virtual(1000, 1700000000, 0);
    log_ctm_header h;
    memset(&h, 0xAB, sizeof h);
    ASSERT_EQ(get(&h), 0);
    EXPECT_EQ(h.timestamp, 1700000000000ull);
    EXPECT_STREQ(h.time_str, "2023-11-14 22:13:20");
    EXPECT_EQ(h.reserved, nullptr);
    ASSERT_NE(h.host_uuid, nullptr);
    ASSERT_NE(h.host_ip, nullptr);
    ASSERT_NE(h.ip_list, nullptr);
    std::string uuid = h.host_uuid, ip = h.host_ip, list = h.ip_list;
    if (!ip.empty())
        EXPECT_NE(list.find(ip), std::string::npos);
    EXPECT_EQ(list.find("127.0.0.1"), std::string::npos);

    std::thread other([&] {
        log_ctm_header o;
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(get(&o), 0);
    });
    other.join();
    EXPECT_EQ(uuid, h.host_uuid);
    EXPECT_EQ(ip, h.host_ip);
    EXPECT_EQ(list, h.ip_list);

    log_ctm_header next;
    ASSERT_EQ(get(&next), 0);
    EXPECT_GT(next.seq, h.seq + 50);
    /* The module's sequence lives under <root>/var/data. */
    EXPECT_TRUE(exists(dir + "/var/data/" HS_SEQ_FILE));
    unload_module(module);
}

#ifdef _WIN32
/* Windows: with no machine id file named, the registry's MachineGuid is the
 * id, in the same lowercase form. */
TEST_F(HostState, MachineGuidOfTheRegistryIsTheDefaultId)
{
    char raw[128] = "";
    DWORD size = sizeof raw;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", RRF_RT_REG_SZ,
                     nullptr, raw, &size) != ERROR_SUCCESS)
        GTEST_SKIP() << "no MachineGuid on this host";
    std::string want = raw;
    std::transform(want.begin(), want.end(), want.begin(), [](char c) { return (char)tolower((unsigned char)c); });
    char out[HOST_UUID_TEXT] = "";
    host_uuid_sources src = {};
    src.ini_path = (dir + "/config/none.ini").c_str();
    ASSERT_EQ(host_uuid_read(&src, out), 0);
    EXPECT_EQ(want, out);
    EXPECT_EQ(36u, strlen(out));
}
#endif
