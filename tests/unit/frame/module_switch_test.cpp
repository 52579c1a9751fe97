/* kvo_module_switch.1.so (.dll): the record follows module_switch.ini at
 * load and on every change, the in-memory switch holds, and unloading stops
 * the watcher. */
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/tmp_dir.h"
#include "host/obxbase.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"

#ifndef _WIN32
/* The watcher's work, counted by the test executable's own definitions of
 * two calls it makes into the host libraries (they forward to the real
 * ones): each pass of the watcher asks for the root once to name the file,
 * and each publication of the record wakes the sleepers once. Calls from the
 * test's own thread (the load, kvo_ms_set_mem_scan) are not the watcher's. */
namespace {
std::atomic<int> s_watcher_polls{0};
std::atomic<int> s_watcher_publications{0};
std::atomic<pid_t> s_watcher_tid{0};
pthread_t s_test_thread;

bool on_watcher_thread() { return !pthread_equal(pthread_self(), s_test_thread); }
} // namespace

extern "C" const char *obx_get_root(void)
{
    static auto real = (const char *(*)(void))dlsym(RTLD_NEXT, "obx_get_root");
    if (on_watcher_thread()) {
        s_watcher_tid = gettid();
        s_watcher_polls++;
    }
    return real();
}

extern "C" void kvo_wake_sleepers(void)
{
    static auto real = (void (*)(void))dlsym(RTLD_NEXT, "kvo_wake_sleepers");
    if (on_watcher_thread())
        s_watcher_publications++;
    real();
}
#endif

namespace {

#ifdef _WIN32
/* On Windows the switch counts its own passes (kvo_ms_watch_passes), and
 * every publication wakes the sleepers, which moves the wake epoch; the
 * test's own calls that wake them re-base the count. */
typedef HMODULE lib_handle;
LONG (*s_passes_fn)(void);
uint32_t s_epoch_base;
int watcher_polls(void) { return s_passes_fn ? (int)s_passes_fn() : 0; }
int watcher_publications(void) { return (int)(kvo_wake_epoch() - s_epoch_base); }
void rebase_publications(void) { s_epoch_base = kvo_wake_epoch(); }
const char k_lib_name[] = "kvo_module_switch.1.dll";
lib_handle lib_open(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *lib_sym(lib_handle h, const char *name) { return (void *)GetProcAddress(h, name); }
int lib_close(lib_handle h) { return FreeLibrary(h) ? 0 : -1; }
bool lib_mapped(const std::string &) { return GetModuleHandleA(k_lib_name) != nullptr; }
std::string lib_error(void) { return "error " + std::to_string(GetLastError()); }
#else
typedef void *lib_handle;
int watcher_polls(void) { return s_watcher_polls.load(); }
int watcher_publications(void) { return s_watcher_publications.load(); }
void rebase_publications(void) {}
const char k_lib_name[] = "kvo_module_switch.1.so";
lib_handle lib_open(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW); }
void *lib_sym(lib_handle h, const char *name) { return dlsym(h, name); }
int lib_close(lib_handle h) { return dlclose(h); }
bool lib_mapped(const std::string &path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
}
std::string lib_error(void) { return dlerror(); }
#endif

} // namespace

namespace {

struct loaded_switch {
    lib_handle handle = nullptr;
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
#ifndef _WIN32
        s_test_thread = pthread_self();
        s_watcher_polls = 0;
        s_watcher_publications = 0;
        s_watcher_tid = 0;
#endif
        ASSERT_FALSE(root.empty());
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
        EXPECT_FALSE(lib_mapped(lib_path()));
    }

    static std::string lib_path()
    {
        return std::string(KVO_BINARY_DIR) + "/bin/" + k_lib_name;
    }

    /* dlclose of the case's load; 0 also when nothing is loaded. */
    int unload()
    {
        if (handle == nullptr)
            return 0;
        int rc = lib_close(handle);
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
        s.handle = lib_open(lib_path());
        EXPECT_NE(s.handle, nullptr) << lib_error();
        if (s.handle == nullptr)
            return s;
        handle = s.handle;
        s.conf = (volatile ms_conf *)lib_sym(s.handle, "g_ms_conf");
        s.set_mem_scan = (void (*)(int16_t))lib_sym(s.handle, "kvo_ms_set_mem_scan");
#ifdef _WIN32
        s_passes_fn = (LONG(*)(void))lib_sym(s.handle, "kvo_ms_watch_passes");
        EXPECT_NE(s_passes_fn, nullptr);
#endif
        rebase_publications(); /* the load's own publication is not the watcher's */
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

    /* Waits until the watcher has made n more passes than now: each pass
     * is one look at the file, so what a pass would have done is done. */
    static bool wait_watcher_passes(int n)
    {
        int target = watcher_polls() + n;
        return wait_until([&] { return watcher_polls() >= target; });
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

    tmp_dir dir{"kvo-switch"};
    std::string root = dir.path;
    lib_handle handle = nullptr; /* this case's load, closed by TearDown */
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
    rebase_publications();
    EXPECT_EQ(s.conf->mem_scan, 0);
    EXPECT_EQ(s.conf->mem_scan_alt, 0);
    /* Three watcher passes later the file (unchanged) has not undone it:
     * the passes published nothing. */
    ASSERT_TRUE(wait_watcher_passes(3)) << "watcher not running";
    EXPECT_EQ(s.conf->mem_scan, 0);
    EXPECT_EQ(s.conf->mem_scan_alt, 0);
    EXPECT_EQ(watcher_publications(), 0);
    std::ifstream f(root + "/config/module_switch.ini");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ini(1, 0, 1, 1));
}

/* Each change of the file is published once, and only a change: a pass over
 * an unchanged file publishes nothing. The file is replaced by rename (or
 * removed), so a pass never sees it half written. */
TEST_F(module_switch, each_change_of_the_file_is_published_once)
{
    write_ini(ini(1, 0, 1, 1));
    loaded_switch s = load();
    ASSERT_NE(s.conf, nullptr);
    ASSERT_TRUE(wait_watcher_passes(2)) << "watcher not running";
    EXPECT_EQ(watcher_publications(), 0) << "unchanged file published";

    struct step {
        const char *name;
        int remove;   /* 1: the file is removed (defaults) */
        int mode;     /* else: the file says this mode ... */
        int mem_scan; /* ... and this mem_scan (both flags) */
    };
    const step steps[] = {
        {"off", 0, 0, 0}, {"mode", 0, 3, 0}, {"removed", 1, 0, 1}, {"again_off", 0, 0, 0},
    };
    int published = 0;
    for (const step &st : steps) {
        SCOPED_TRACE(st.name);
        if (st.remove)
            std::filesystem::remove(root + "/config/module_switch.ini");
        else
            write_ini(ini(1, st.mode, st.mem_scan, st.mem_scan), true);
        ASSERT_TRUE(wait_until([&] {
            return s.conf->mode == (uint32_t)st.mode && s.conf->mem_scan == st.mem_scan &&
                   s.conf->mem_scan_alt == st.mem_scan;
        })) << "change not seen";
        published++;
        ASSERT_TRUE(wait_watcher_passes(2));
        EXPECT_EQ(watcher_publications(), published);
    }
}

#ifdef _WIN32
/* FreeLibrary stops the pool timer and waits for a pass under way before
 * the DLL goes; a load after it starts from the file again. */
TEST_F(module_switch, unload_stops_the_watcher)
{
    write_ini(ini(1, 0, 0, 0));
    loaded_switch s = load();
    ASSERT_NE(s.handle, nullptr);
    ASSERT_TRUE(wait_watcher_passes(1)) << "watcher not running";
    EXPECT_EQ(unload(), 0);
    EXPECT_FALSE(lib_mapped(lib_path())) << "still mapped";
    write_ini(ini(1, 0, 1, 1));
    loaded_switch again = load();
    ASSERT_NE(again.conf, nullptr);
    EXPECT_EQ(again.conf->mem_scan, 1);
}
#else
static bool task_exists(pid_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

TEST_F(module_switch, unload_stops_the_watcher)
{
    loaded_switch s = load();
    ASSERT_NE(s.handle, nullptr);
    ASSERT_TRUE(wait_watcher_passes(1)) << "watcher not running";
    pid_t watcher = s_watcher_tid.load();
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(task_exists(watcher));

    EXPECT_EQ(unload(), 0);
    EXPECT_FALSE(lib_mapped(lib_path())) << "still mapped";
    /* The unload joined the watcher: its thread is gone (the kernel may
     * list an exited thread a moment longer), and it never ran again. */
    int passes = s_watcher_polls.load();
    EXPECT_TRUE(wait_until([&] { return !task_exists(watcher); })) << "watcher still running";
    EXPECT_EQ(s_watcher_polls.load(), passes);
}
#endif

} // namespace
