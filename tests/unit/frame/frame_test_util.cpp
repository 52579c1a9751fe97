/*
 * Puts the plugin under test control by standing between it and the host libraries. The extern "C"
 * functions here have the names of host calls, so the dynamic linker binds the plugin's calls to
 * them first; they count, return an injected failure if one is set, and otherwise forward to the
 * real function. The counters are atomic because the worker thread can raise them while a test
 * reads them. The rest supplies a private directory tree, write access to the switch record the
 * plugin reads, and a bounded wait on its running flag.
 */
#include "frame_test_util.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "mem_scan.h"

static const auto k_deadline = std::chrono::seconds(30);
// Must equal the main loop's log text exactly: the tally is kept under this string, and waits for
// passes would time out otherwise.
const char k_pass_line[] = "scan process cache";

/* ---- counted host calls ------------------------------------------------- */

host_calls g_host_calls;

// Also clears the injected failures, so one set by an earlier test cannot break the next start.
void host_calls::reset()
{
    reg_ipc_handler = 0;
    unreg_ipc_handler = 0;
    load_keepalive_resource = 0;
    unload_keepalive_resource = 0;
    reg_module = 0;
    fail_reg_ipc_handler = 0;
    fail_thread_create = 0;
}

// RTLD_NEXT searches the objects loaded after this one. A plain lookup could find the wrapper
// itself, which would then call itself without end.
template <typename Fn> static Fn real_fn(const char *name)
{
    return (Fn)dlsym(RTLD_NEXT, name);
}

extern "C" int reg_ipc_handler(const char *name, const void *table)
{
    // Counted before the failure check, so a refused registration still shows as an attempt.
    g_host_calls.reg_ipc_handler++;
    if (int fail = g_host_calls.fail_reg_ipc_handler.load())
        return fail;
    static auto real = real_fn<int (*)(const char *, const void *)>("reg_ipc_handler");
    return real(name, table);
}

extern "C" int unreg_ipc_handler(void)
{
    g_host_calls.unreg_ipc_handler++;
    static auto real = real_fn<int (*)(void)>("unreg_ipc_handler");
    return real();
}

extern "C" int load_keepalive_resource(void)
{
    g_host_calls.load_keepalive_resource++;
    static auto real = real_fn<int (*)(void)>("load_keepalive_resource");
    return real();
}

extern "C" void unload_keepalive_resource(void)
{
    g_host_calls.unload_keepalive_resource++;
    static auto real = real_fn<void (*)(void)>("unload_keepalive_resource");
    real();
}

extern "C" int reg_module(const char *name, int timeout_s)
{
    g_host_calls.reg_module++;
    static auto real = real_fn<int (*)(const char *, int)>("reg_module");
    return real(name, timeout_s);
}

extern "C" int cl_ev_create_isolated_thread(HANDLE *thread, void *attr, void *reserved,
                                            cl_thread_fn fn, void *arg, int flags, uint32_t *tid)
{
    // An injected failure returns before any thread exists and leaves the caller's handle and tid
    // unwritten.
    if (int fail = g_host_calls.fail_thread_create.load())
        return fail;
    static auto real = real_fn<int (*)(HANDLE *, void *, void *, cl_thread_fn, void *, int,
                                       uint32_t *)>("cl_ev_create_isolated_thread");
    return real(thread, attr, reserved, fn, arg, flags, tid);
}

/* ---- temp root ------------------------------------------------------------ */

temp_root::temp_root()
{
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kvo-frame-XXXXXX";
    path_ = mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/config");
    std::filesystem::create_directories(path_ + "/bin");
}

temp_root::~temp_root()
{
    // With an error code remove_all reports failure without throwing, which would end the process
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void temp_root::write(const std::string &rel, const std::string &content)
{
    std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so a load right
    // after it reads the full content.
    std::ofstream(p, std::ios::trunc) << content;
}

/* ---- fake switch ---------------------------------------------------------- */

std::string fakes_dir() { return std::string(KVO_BINARY_DIR) + "/tests/fakes"; }

volatile ms_conf *fake_switch_record()
{
    std::string path = fakes_dir() + "/kvo_module_switch.1.so";
    // Opening a library that is already loaded yields the same mapping, so this is the plugin's
    // own record. The handle is never closed, which keeps the pointer valid.
    void *h = dlopen(path.c_str(), RTLD_NOW);
    return h ? (volatile ms_conf *)dlsym(h, "g_ms_conf") : nullptr;
}

void fake_switch_set(uint16_t in_force, uint32_t mode, int16_t mem_scan, int16_t mem_scan_alt)
{
    volatile ms_conf *c = fake_switch_record();
    c->in_force = in_force;
    c->mode = mode;
    c->mem_scan = mem_scan;
    c->mem_scan_alt = mem_scan_alt;
}

bool wait_running(int want)
{
    // Real time, since the virtual clock moves with the worker's sleeps and could not bound a
    // stuck one.
    auto until = std::chrono::steady_clock::now() + k_deadline;
    while (kvo_mem_scan_running() != want) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
