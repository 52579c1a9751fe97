/* kvo_module_switch.1.so: the record follows module_switch.ini at load and
 * after every change; the in-memory switch-off leaves the file alone. The
 * plugin is loaded as the host loads it, after the root is set, and unloaded
 * at the end of each case, so that the next case's load reads its own file
 * again. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/obxbase.h"
#include "plugins/module_switch.h"

namespace {

struct loaded_switch {
    void *handle = nullptr;
    volatile ms_conf *conf = nullptr;
    void (*set_mem_scan)(int16_t) = nullptr;
};

/* The switch's warnings, which its watcher thread writes. */
struct warnings {
    std::mutex lock;
    std::vector<std::string> lines;

    static void sink(int level, const char *, int, const char *text, void *ctx)
    {
        warnings *w = (warnings *)ctx;
        if (level != OBX_LOG_WARN)
            return;
        std::lock_guard<std::mutex> g(w->lock);
        w->lines.push_back(text);
    }
    int count(const std::string &part)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const std::string &l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
    }
};

class module_switch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvo-switch-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/config");
        obx_set_root(root.c_str());
        obx_log_set_sink(warnings::sink, &warned);
    }
    void TearDown() override
    {
        unload();
        obx_log_set_sink(nullptr, nullptr);
        /* A library that stayed mapped would keep the record and the watcher
         * of this case, and the next case's load would read no file. */
        EXPECT_EQ(dlopen(lib_path().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        std::filesystem::remove_all(root);
    }

    static std::string lib_path()
    {
        return std::string(KVO_BINARY_DIR) + "/bin/kvo_module_switch.1.so";
    }

    /* dlclose of the case's load; 0 also when nothing is loaded. */
    int unload()
    {
        if (handle == nullptr)
            return 0;
        int rc = dlclose(handle);
        handle = nullptr;
        return rc;
    }

    void write_ini(const std::string &body, bool by_rename = false)
    {
        std::string path = root + "/config/module_switch.ini";
        std::string tmp = by_rename ? path + ".new" : path;
        std::ofstream(tmp, std::ios::trunc) << body;
        if (by_rename)
            std::filesystem::rename(tmp, path);
    }

    loaded_switch load()
    {
        loaded_switch s;
        EXPECT_EQ(handle, nullptr) << "one load per case";
        s.handle = dlopen(lib_path().c_str(), RTLD_NOW);
        EXPECT_NE(s.handle, nullptr) << dlerror();
        if (s.handle == nullptr)
            return s;
        handle = s.handle;
        s.conf = (volatile ms_conf *)dlsym(s.handle, "g_ms_conf");
        s.set_mem_scan = (void (*)(int16_t))dlsym(s.handle, "kvo_ms_set_mem_scan");
        EXPECT_NE(s.conf, nullptr);
        EXPECT_NE(s.set_mem_scan, nullptr);
        return s;
    }

    /* Polls (real time, generous deadline) until done() holds. */
    template <class F> static bool wait_until(F done)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    /* Polls (real time, generous deadline) until the record shows mem_scan. */
    static bool wait_mem_scan(volatile ms_conf *c, int16_t want)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c->mem_scan != want || c->mem_scan_alt != want) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static std::string ini(int in_force, int mode, int mem_scan, int mem_scan_alt)
    {
        char buf[200];
        snprintf(buf, sizeof buf,
                 "[module_switch]\nin_force = %d\nmode = %d\nmem_scan = %d\nmem_scan_alt = %d\n",
                 in_force, mode, mem_scan, mem_scan_alt);
        return buf;
    }

    std::string root;
    void *handle = nullptr; /* this case's load, closed by TearDown */
    warnings warned;
};

TEST_F(module_switch, missing_file_gives_scanning_on)
{
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    EXPECT_EQ(s.conf->in_force, 1);
    EXPECT_EQ(s.conf->mode, 0u);
    EXPECT_EQ(s.conf->mem_scan, 1);
    EXPECT_EQ(s.conf->mem_scan_alt, 1);
}

TEST_F(module_switch, file_is_read_at_load_with_defaults_for_missing_or_bad_keys)
{
    write_ini("[module_switch]\nin_force = 0\nmode = 5\nmem_scan = off\n");
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    EXPECT_EQ(s.conf->in_force, 0);
    EXPECT_EQ(s.conf->mode, 5u);
    EXPECT_EQ(s.conf->mem_scan, 1) << "not a number: default";
    EXPECT_EQ(s.conf->mem_scan_alt, 1) << "missing: default";
}

/* The flags are 16-bit signed fields, in_force 16-bit unsigned, mode 32-bit
 * unsigned. A value that does not fit is refused with a warning: cast into
 * the field, 65536 would read as 0 and turn scanning off. */
struct range_case {
    const char *key;
    const char *text;
    long long at_load; /* the field after a load of that file */
    const char *warning; /* part of the warning, null when none */
};

const range_case k_range_cases[] = {
    {"mem_scan", "65536", 1, "out of range -32768..32767, keeping 1"},
    {"mem_scan", "-40000", 1, "out of range -32768..32767, keeping 1"},
    {"mem_scan", "32767", 32767, nullptr},
    {"mem_scan", "-32768", -32768, nullptr},
    {"mem_scan", "abc", 1, "is not a number, keeping 1"},
    {"mem_scan", "99999999999999999999", 1, "out of range"},
    {"mem_scan_alt", "65536", 1, "out of range -32768..32767, keeping 1"},
    {"in_force", "65536", 1, "out of range 0..65535, keeping 1"},
    {"in_force", "-1", 1, "out of range 0..65535, keeping 1"},
    {"mode", "4294967296", 0, "out of range 0..4294967295, keeping 0"},
    {"mode", "4294967295", 4294967295LL, nullptr},
};

static long long field_of(volatile ms_conf *c, const std::string &key)
{
    if (key == "mem_scan")
        return c->mem_scan;
    if (key == "mem_scan_alt")
        return c->mem_scan_alt;
    if (key == "in_force")
        return c->in_force;
    return c->mode;
}

TEST_F(module_switch, value_out_of_its_field_is_refused_at_load)
{
    for (const range_case &c : k_range_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        warned.clear();
        write_ini(std::string("[module_switch]\n") + c.key + " = " + c.text + "\n");
        loaded_switch s = load();
        ASSERT_NE(s.conf, nullptr);
        EXPECT_EQ(field_of(s.conf, c.key), c.at_load);
        if (c.warning != nullptr) {
            EXPECT_EQ(warned.count(std::string("[") + c.key + "] = \"" + c.text + "\""), 1);
            EXPECT_EQ(warned.count(c.warning), 1);
        } else {
            EXPECT_EQ(warned.count("module switch:"), 0);
        }
        EXPECT_EQ(unload(), 0);
    }
}

/* After a load, a rewrite with a value that does not fit keeps what the
 * file said before (here 5, neither the default 1 nor the cast 0). */
TEST_F(module_switch, value_out_of_its_field_keeps_the_previous_value_on_rewrite)
{
    write_ini("[module_switch]\nin_force = 1\nmode = 0\nmem_scan = 5\nmem_scan_alt = 5\n");
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    ASSERT_EQ(s.conf->mem_scan, 5);
    warned.clear();
    write_ini("[module_switch]\nin_force = 70000\nmode = -1\nmem_scan = 65536\nmem_scan_alt = 7\n");
    ASSERT_TRUE(wait_until([&] { return s.conf->mem_scan_alt == 7; })) << "rewrite not seen";
    EXPECT_EQ(s.conf->mem_scan, 5);
    EXPECT_EQ(s.conf->in_force, 1);
    EXPECT_EQ(s.conf->mode, 0u);
    EXPECT_EQ(warned.count("[mem_scan] = \"65536\""), 1);
    EXPECT_EQ(warned.count("keeping 5"), 1);

    /* Garbage is kept out the same way; a valid value is taken again. */
    write_ini("[module_switch]\nin_force = 1\nmode = 0\nmem_scan = on\nmem_scan_alt = 8\n");
    ASSERT_TRUE(wait_until([&] { return s.conf->mem_scan_alt == 8; }));
    EXPECT_EQ(s.conf->mem_scan, 5);
    write_ini("[module_switch]\nin_force = 1\nmode = 0\nmem_scan = 0\nmem_scan_alt = 0\n");
    EXPECT_TRUE(wait_mem_scan(s.conf, 0));
}

TEST_F(module_switch, record_follows_rewrites_and_replacements)
{
    write_ini(ini(1, 0, 1, 1));
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    write_ini(ini(1, 0, 0, 0)); /* rewritten in place */
    EXPECT_TRUE(wait_mem_scan(s.conf, 0));
    write_ini(ini(1, 0, 1, 1), true); /* replaced by rename */
    EXPECT_TRUE(wait_mem_scan(s.conf, 1));
    std::filesystem::remove(root + "/config/module_switch.ini"); /* gone: defaults */
    write_ini(ini(1, 0, 0, 0));
    EXPECT_TRUE(wait_mem_scan(s.conf, 0));
    std::filesystem::remove(root + "/config/module_switch.ini");
    EXPECT_TRUE(wait_mem_scan(s.conf, 1));
}

TEST_F(module_switch, in_memory_switch_off_keeps_the_file_and_holds_until_it_changes)
{
    write_ini(ini(1, 0, 1, 1));
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    s.set_mem_scan(0);
    EXPECT_EQ(s.conf->mem_scan, 0);
    EXPECT_EQ(s.conf->mem_scan_alt, 0);
    /* Several watcher polls later the file (unchanged) has not undone it. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(s.conf->mem_scan, 0);
    std::ifstream f(root + "/config/module_switch.ini");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ini(1, 0, 1, 1));
}

TEST_F(module_switch, unload_stops_the_watcher)
{
    loaded_switch s = load();
    ASSERT_NE(s.handle, nullptr);
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(dlopen(lib_path().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped";
    /* A watcher left running would execute unmapped code here and crash. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    SUCCEED();
}

} // namespace
