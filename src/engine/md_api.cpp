/* The engine's exported calls: handle checks, target selection and the entry
 * into a scan. Results are MD_* codes; every refusal says why in the log. */
#include "md_internal.h"

#include <yara.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <fnmatch.h>
#endif
#include <mutex>
#include <set>
#ifndef _WIN32
#include <sys/uio.h>
#endif
#include <unistd.h>

// Guards the count of successful md_initialize calls that md_finalize has not yet undone. Holding
// it across yr_initialize and yr_finalize keeps a second caller from seeing the library half set
// up or half torn down.
static std::mutex g_md_init_mu;
static int g_md_init_count = 0;
// Shared by all scanners: once one refusal for lack of memory access has been logged as a warning,
// later ones drop to trace level.
static std::atomic<bool> g_md_warned_access{false};

// Bit in the flags of a process's stat record that marks a kernel thread, which has no user memory
// to scan.
static const uint32_t PF_KTHREAD_FLAG = 0x00200000u;

/* No C++ exception may leave the library: an allocation that fails becomes
 * MD_ERR_NO_MEMORY (null for a target). */
#define MD_GUARDED(fail, call)                                            \
    try {                                                                 \
        return call;                                                      \
    } catch (...) {                                                       \
        MD_LOG(MD_LOG_ERROR, "%s: out of memory or resources", __func__); \
        return fail;                                                      \
    }

/* Live handles, so that a stale or made-up handle is refused, not followed. */
static std::mutex g_md_handles_mu;
// A scanner is a member from the end of its creation until md_scanner_destroy removes it;
// membership is what makes a handle valid.
static std::set<md_scanner_impl *> g_md_handles;

// Turns a caller's handle into a scanner, or null if it is not a live one. The lock covers only
// the lookup, not what the caller then does with the result.
static md_scanner_impl *handle_of(md_scanner_t scanner)
{
    std::lock_guard<std::mutex> lock(g_md_handles_mu);
    // The set compares pointer values only, so a destroyed scanner's address is turned down here
    // before the magic field below would be read through it.
    if (scanner == nullptr || g_md_handles.count(scanner) == 0)
        return nullptr;
    return scanner->magic == MD_SCANNER_MAGIC ? scanner : nullptr;
}

/* Every refused call says why through the logger: the caller may only see
 * the code, and a code alone does not tell a stale handle from a bad path. */
static int32_t refuse(const char *call, int32_t rc, const char *why)
{
    MD_LOG(MD_LOG_ERROR, "%s refused (%d): %s", call, rc, why);
    return rc;
}
static const char MD_WHY_HANDLE[] = "null or unknown scanner handle, or a null pointer";
static const char MD_WHY_BUSY[] = "the scanner is scanning (call from its own callback)";

static bool initialized()
{
    std::lock_guard<std::mutex> lock(g_md_init_mu);
    return g_md_init_count > 0;
}

// Calls are counted, and yara is set up only on the step from 0 to 1. Two calls followed by one
// md_finalize leave the count at 1 and yara still up; the second md_finalize shuts it down. A
// failed yr_initialize leaves the count at 0, so the call can be tried again and needs no matching
// md_finalize.
extern "C" MD_API int32_t md_initialize(void)
{
    std::lock_guard<std::mutex> lock(g_md_init_mu);
    if (g_md_init_count == 0) {
        int rc = yr_initialize();
        if (rc != ERROR_SUCCESS) {
            MD_LOG(MD_LOG_ERROR, "yara cannot be initialised (error %d)", rc);
            return MD_ERR_FAILED;
        }
    }
    g_md_init_count++;
    return MD_OK;
}

extern "C" MD_API int32_t md_finalize(void)
{
    std::lock_guard<std::mutex> lock(g_md_init_mu);
    if (g_md_init_count == 0) {
        /* Harmless (a second teardown): worth a note, not a failure line. */
        MD_LOG(MD_LOG_WARN, "md_finalize refused (%d): md_initialize has not succeeded", MD_ERR_NOT_INITIALIZED);
        return MD_ERR_NOT_INITIALIZED;
    }
    if (--g_md_init_count == 0)
        yr_finalize();
    return MD_OK;
}

extern "C" MD_API int32_t md_set_logger(int32_t level, md_logger_fn logger)
{
    if (level < MD_LOG_ERROR || level > MD_LOG_TRACE)
        return refuse("md_set_logger", MD_ERR_INVALID_ARGUMENT, "level is not 0..3");
    md_log_set(level, logger);
    return MD_OK;
}

static int32_t md_scanner_create_impl(int32_t kind, md_scanner_t *scanner)
{
    if (scanner == nullptr)
        return refuse("md_scanner_create", MD_ERR_INVALID_ARGUMENT, "null handle address");
    if (kind != MD_SCANNER_AGENT && kind != MD_SCANNER_OPERATOR) {
        MD_LOG(MD_LOG_ERROR, "unknown scanner kind %d", kind);
        return MD_ERR_INVALID_ARGUMENT;
    }
    if (!initialized()) {
        MD_LOG(MD_LOG_ERROR, "md_scanner_create before md_initialize");
        return MD_ERR_NOT_INITIALIZED;
    }
    md_scanner_impl *s = new md_scanner_impl();
    s->magic = MD_SCANNER_MAGIC;
    s->kind = kind;
    md_strategy_defaults(&s->strategy);
    s->rules = s->last_rules = s->yr_scanners_rules = nullptr;
    s->callback = nullptr;
    s->context = nullptr;
    memset(&s->stats, 0, sizeof s->stats);
    s->scanning = false;
    s->buffer_bytes = 0;
    s->digests = nullptr;
    s->digests_unavailable = false;
    s->windows_reused = 0;
    s->windows_prefiltered = 0;
    s->windows_ungated = 0;
    {
        std::lock_guard<std::mutex> lock(g_md_handles_mu);
        g_md_handles.insert(s);
    }
    *scanner = s;
    return MD_OK;
}

extern "C" MD_API int32_t md_scanner_create(int32_t kind, md_scanner_t *scanner)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_scanner_create_impl(kind, scanner));
}

extern "C" MD_API int32_t md_scanner_destroy(md_scanner_t scanner)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr)
        return refuse("md_scanner_destroy", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    // A scan's callback may call back into this API while md_scan_run is still using the scanner
    // further up the stack; freeing it here would pull it away from that scan.
    if (s->scanning)
        return refuse("md_scanner_destroy", MD_ERR_BUSY, MD_WHY_BUSY);
    {
        // Leaves the set before anything is released, so a later call with this handle is refused.
        // The inner block ends the lock before the teardown.
        std::lock_guard<std::mutex> lock(g_md_handles_mu);
        g_md_handles.erase(s);
    }
    md_scan_release(s);
    // The two fields each hold a reference of their own, even when they point to the same set, so
    // both are given back.
    md_rules_unref(s->rules);
    md_rules_unref(s->last_rules);
    s->magic = 0;
    delete s;
    return MD_OK;
}

static int32_t md_load_strategy_impl(md_scanner_t scanner, const char *strategy_path)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || strategy_path == nullptr)
        return refuse("md_load_strategy", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    if (s->scanning)
        return refuse("md_load_strategy", MD_ERR_BUSY, MD_WHY_BUSY);
    return md_strategy_load(&s->strategy, strategy_path);
}

extern "C" MD_API int32_t md_load_strategy(md_scanner_t scanner, const char *strategy_path)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_load_strategy_impl(scanner, strategy_path));
}

static int32_t md_load_rules_impl(md_scanner_t scanner, const char *rules_path, const char *storage_path)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || rules_path == nullptr)
        return refuse("md_load_rules", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    if (s->scanning)
        return refuse("md_load_rules", MD_ERR_BUSY, MD_WHY_BUSY);
    if (!initialized())
        return refuse("md_load_rules", MD_ERR_NOT_INITIALIZED, "md_initialize has not succeeded");
    // The new set is loaded in full before the old one is let go: if loading fails, the scanner
    // goes on with the rules it had.
    md_rule_set *set = nullptr;
    int32_t rc = md_rules_load(rules_path, storage_path, &set);
    if (rc != MD_OK)
        return rc;
    md_rules_unref(s->rules);
    // The reference that came with the loaded set passes to this field, hence no md_rules_ref. The
    // summary of the last scan is unaffected, since last_rules holds its own reference to the set
    // it was made with.
    s->rules = set;
    return MD_OK;
}

extern "C" MD_API int32_t md_load_rules(md_scanner_t scanner, const char *rules_path, const char *storage_path)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_load_rules_impl(scanner, rules_path, storage_path));
}

// A null callback is accepted. The context is stored as a bare pointer, so what it points to must
// live as long as scans may use it.
extern "C" MD_API int32_t md_set_callback(md_scanner_t scanner, md_event_fn callback, void *context)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr)
        return refuse("md_set_callback", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    if (s->scanning)
        return refuse("md_set_callback", MD_ERR_BUSY, MD_WHY_BUSY);
    s->callback = callback;
    s->context = context;
    return MD_OK;
}

static bool matches_any(const std::vector<std::string> &patterns, const std::string &exe)
{
    const char *slash = strrchr(exe.c_str(), '/');
#ifdef _WIN32
    const char *back = strrchr(exe.c_str(), '\\');
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
#endif
    const char *name = slash != nullptr ? slash + 1 : exe.c_str();
    for (const std::string &p : patterns) {
        bool whole = p.find('/') != std::string::npos;
#ifdef _WIN32
        whole = whole || p.find('\\') != std::string::npos;
#endif
        const char *subject = whole ? exe.c_str() : name;
        if (fnmatch(p.c_str(), subject, 0) == 0)
            return true;
    }
    return false;
}

#ifdef _WIN32
/* Reading another user's or a system process's memory takes an
 * administrator's SeDebugPrivilege. */
#define MD_READ_RIGHT "administrator rights (SeDebugPrivilege)"
static int yama_scope()
{
    return -1;
}

static int probe_read_access(uint32_t pid)
{
    return md_proc_probe_read(pid);
}
#else
#define MD_READ_RIGHT "root or CAP_SYS_PTRACE"
static int yama_scope()
{
    FILE *f = fopen("/proc/sys/kernel/yama/ptrace_scope", "r");
    if (f == nullptr)
        return -1;
    int v = -1;
    if (fscanf(f, "%d", &v) != 1)
        v = -1;
    fclose(f);
    return v;
}

/* 0 when the process's memory can be read, else -errno. Reading needs the
 * same right as attaching a debugger: root or CAP_SYS_PTRACE, or the same
 * user where Yama's ptrace_scope allows it. */
static int probe_read_access(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/maps", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -errno;
    char line[512];
    unsigned long long start = 0;
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long a, b;
        char perms[5] = {0};
        if (sscanf(line, "%llx-%llx %4s", &a, &b, perms) == 3 && perms[0] == 'r' && strstr(line, "[vvar]") == nullptr &&
            strstr(line, "[vsyscall]") == nullptr) {
            start = a;
            found = true;
            break;
        }
    }
    fclose(f);
    if (!found)
        return -ENOENT;
    char byte;
    iovec l = {&byte, 1}, r = {(void *)(uintptr_t)start, 1};
    if (process_vm_readv((pid_t)pid, &l, 1, &r, 1, 0) < 0 && errno != EFAULT)
        return -errno;
    return 0;
}
#endif

static void *md_get_target_process_impl(md_scanner_t scanner, md_scan_target *target)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || target == nullptr) {
        /* After a failed set-up the agent keeps asking with a null scanner: say so once. */
        static std::atomic<bool> told{false};
        MD_LOG(told.exchange(true) ? MD_LOG_TRACE : MD_LOG_WARN, "md_get_target_process: %s",
               s == nullptr ? "no scanner" : "no target");
        return nullptr;
    }
    uint32_t pid = target->pid;
    if (pid == 0) {
        MD_LOG(MD_LOG_TRACE, "pid 0 is not a process");
        return nullptr;
    }
    md_proc_stat st;
    if (md_proc_read_stat(pid, &st) != 0) {
        MD_LOG(MD_LOG_TRACE, "pid %u: no such process", pid);
        return nullptr;
    }
    int tgid = md_proc_tgid(pid);
    if (tgid != (int)pid) {
        MD_LOG(MD_LOG_TRACE, "pid %u is a thread of process %d, not a process", pid, tgid);
        return nullptr;
    }
    if ((pid_t)pid == getpid()) {
        MD_LOG(MD_LOG_TRACE, "pid %u is the scanning process itself", pid);
        return nullptr;
    }
    if (st.state == 'Z' || st.state == 'X') {
        MD_LOG(MD_LOG_TRACE, "pid %u has exited (zombie)", pid);
        return nullptr;
    }
    if (st.flags & PF_KTHREAD_FLAG) {
        MD_LOG(MD_LOG_TRACE, "pid %u is a kernel thread", pid);
        return nullptr;
    }
    if (s->kind == MD_SCANNER_AGENT) {
        std::string exe = md_proc_exe(pid);
        if (exe.empty() && target->path != nullptr)
            exe = target->path;
        if (!s->strategy.exclude.empty() && matches_any(s->strategy.exclude, exe)) {
            MD_LOG(MD_LOG_TRACE, "pid %u (%s) excluded by the strategy", pid, exe.c_str());
            return nullptr;
        }
        if (!s->strategy.include.empty() && !matches_any(s->strategy.include, exe)) {
            MD_LOG(MD_LOG_TRACE, "pid %u (%s) not included by the strategy", pid, exe.c_str());
            return nullptr;
        }
    }
    int rc = probe_read_access(pid);
    if (rc == -EPERM || rc == -EACCES) {
        int scope = yama_scope();
        char yama[96] = "";
        if (scope > 0)
            snprintf(yama, sizeof yama, "; kernel.yama.ptrace_scope is %d", scope);
        int level = g_md_warned_access.exchange(true) ? MD_LOG_TRACE : MD_LOG_WARN;
        MD_LOG(level, "pid %u: no access to its memory (%s): the engine needs " MD_READ_RIGHT "%s", pid,
               strerror(-rc), yama);
        return nullptr;
    }
    if (rc != 0) {
        MD_LOG(MD_LOG_TRACE, "pid %u: memory cannot be read (%s)", pid, strerror(-rc));
        return nullptr;
    }
    return md_target_encode(pid, st.starttime);
}

extern "C" MD_API void *md_get_target_process(md_scanner_t scanner, md_scan_target *target)
{
    MD_GUARDED(nullptr, md_get_target_process_impl(scanner, target));
}

static int32_t md_scan_process_impl(md_scanner_t scanner, md_scan_target *target)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || target == nullptr)
        return refuse("md_scan_process", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    // Refused before the hits are reset below: a nested call from the callback must not wipe the
    // results of the scan in progress.
    if (s->scanning)
        return refuse("md_scan_process", MD_ERR_BUSY, MD_WHY_BUSY);
    if (s->rules == nullptr) {
        MD_LOG(MD_LOG_ERROR, "md_scan_process: no rules loaded");
        return MD_ERR_NO_RULES;
    }
    /* From here the summary describes this call, even when the target is
     * refused below: a caller that reads md_get_detection_info without
     * looking at this result must not get the previous process's hits. */
    s->hits.assign(s->rules->records.size(), 0);
    // Dropping the old reference before taking the new one is sound even when both name the same
    // set, as s->rules still holds a reference to it.
    md_rules_unref(s->last_rules);
    s->last_rules = s->rules;
    md_rules_ref(s->last_rules);
    uint32_t pid = 0;
    uint64_t starttime = 0;
    if (md_target_decode(target->target, &pid, &starttime) != 0 || pid != target->pid) {
        MD_LOG(MD_LOG_ERROR, "md_scan_process: the target value does not belong to pid %u", target->pid);
        return MD_ERR_NO_TARGET;
    }
    md_proc_stat st;
    if (md_proc_read_stat(pid, &st) != 0 || st.state == 'Z' || st.state == 'X') {
        MD_LOG(MD_LOG_TRACE, "pid %u has exited; not scanned", pid);
        return MD_ERR_NO_TARGET;
    }
    // The pid is alive but started at another time than when the target was chosen, so it names a
    // different process that went through none of the checks in md_get_target_process.
    if (st.starttime != starttime) {
        MD_LOG(MD_LOG_INFO, "pid %u now belongs to another process; not scanned", pid);
        return MD_ERR_NO_TARGET;
    }
    // Clears the flag on every way out, including an exception on its way to MD_GUARDED. Otherwise
    // one failed allocation would leave the scanner refusing calls as busy for good.
    struct busy_flag {
        bool *flag;
        ~busy_flag() { *flag = false; }
    } busy = {&s->scanning};
    s->scanning = true;
    return md_scan_run(s, target, pid, starttime);
}

extern "C" MD_API int32_t md_scan_process(md_scanner_t scanner, md_scan_target *target)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_scan_process_impl(scanner, target));
}

// The arrays handed out belong to the scanner and its rule set, not to the caller. The next
// md_scan_process refills the hits and may release the set, so copy what must last longer.
static int32_t md_get_detection_info_impl(md_scanner_t scanner, md_detection_info *info)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || info == nullptr)
        return refuse("md_get_detection_info", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    /* Before the first scan: the loaded rules, none hit. */
    if (s->last_rules == nullptr && s->rules != nullptr) {
        s->last_rules = s->rules;
        md_rules_ref(s->last_rules);
        s->hits.assign(s->rules->records.size(), 0);
    }
    if (s->last_rules == nullptr) {
        info->count = 0;
        info->hits = nullptr;
        info->records = nullptr;
        return refuse("md_get_detection_info", MD_ERR_NO_RULES, "no rules loaded");
    }
    // Taken from last_rules, not rules: after a reload the hits still belong to the set that was
    // scanned with, and pairing them with the new records would name the wrong rules.
    info->count = (int32_t)s->last_rules->records.size();
    info->hits = s->hits.data();
    info->records = s->last_rules->records.data();
    return MD_OK;
}

extern "C" MD_API int32_t md_get_detection_info(md_scanner_t scanner, md_detection_info *info)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_get_detection_info_impl(scanner, info));
}

// Copies the counters out, so the caller's struct stays valid after later scans. Unlike the calls
// that change the scanner, it is not refused during a scan.
extern "C" MD_API int32_t md_get_scan_stats(md_scanner_t scanner, md_scan_stats *stats)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || stats == nullptr)
        return refuse("md_get_scan_stats", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    *stats = s->stats;
    return MD_OK;
}

extern "C" MD_API int32_t md_get_string_matches(md_scanner_t scanner, md_string_match *matches, uint32_t capacity,
                                               uint32_t *count)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || count == nullptr || (matches == nullptr && capacity > 0))
        return refuse("md_get_string_matches", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    *count = (uint32_t)s->event_strings.size();
    for (uint32_t i = 0; i < capacity && i < *count; i++)
        matches[i] = s->event_strings[i];
    return MD_OK;
}

static int32_t md_set_strategy_value_impl(md_scanner_t scanner, const char *section, const char *key,
                                                const char *value)
{
    md_scanner_impl *s = handle_of(scanner);
    if (s == nullptr || section == nullptr || key == nullptr || value == nullptr)
        return refuse("md_set_strategy_value", MD_ERR_INVALID_ARGUMENT, MD_WHY_HANDLE);
    // The strategy must not change under a running scan, so a callback cannot adjust it.
    if (s->scanning)
        return refuse("md_set_strategy_value", MD_ERR_BUSY, MD_WHY_BUSY);
    return md_strategy_set(&s->strategy, section, key, value);
}

extern "C" MD_API int32_t md_set_strategy_value(md_scanner_t scanner, const char *section, const char *key,
                                                const char *value)
{
    MD_GUARDED(MD_ERR_NO_MEMORY, md_set_strategy_value_impl(scanner, section, key, value));
}
