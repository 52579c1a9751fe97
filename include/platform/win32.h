/* The small Win32 layer the plugin calls, implemented on Linux (libkvo_platform.so).
 * On Windows the real kernel32 answers those calls: this header then brings
 * in <windows.h> and declares only the seams below.
 *
 * Only the calls, types and results the plugin relies on are declared here.
 * Every call that fails sets the calling thread's last error (GetLastError);
 * the codes are the Windows ones below where one fits, else an errno value.
 *
 * This library is shared (not static) on purpose: the last error, the clock
 * seam and the process-id source must be one instance for the whole process,
 * seen alike by the host libraries, the plugins and the tests. */
#ifndef KVO_PLATFORM_WIN32_H
#define KVO_PLATFORM_WIN32_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
typedef void *HANDLE;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint64_t ULONG_PTR;
typedef char16_t WCHAR;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define TH32CS_SNAPPROCESS 0x00000002u
#define PROCESS_QUERY_INFORMATION 0x0400u

/* Last-error codes used by this layer (Windows values). */
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_LENGTH 24u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NO_MORE_FILES 18u

typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

/* Same layout as the 64-bit Windows record; dwSize must be 568. */
typedef struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W *entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W *entry);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit_time,
                     FILETIME *kernel, FILETIME *user);
BOOL FileTimeToLocalFileTime(const FILETIME *utc, FILETIME *local);
HANDLE LoadLibraryA(const char *name);
void Sleep(DWORD ms);
DWORD GetLastError(void);
void SetLastError(DWORD code);
BOOL CloseHandle(HANDLE h);
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
#endif /* !_WIN32 */

/* ---- Seams (not Win32) ------------------------------------------------- */

/* Clock seam. Sleep, the uptime clock, the wall clock and the local-time
 * offset all go through one table. The default uses CLOCK_MONOTONIC,
 * CLOCK_REALTIME, nanosleep and localtime_r (on Windows GetTickCount64,
 * the system time, Sleep and the time-zone rules). Tests install a virtual
 * clock in which sleep advances time at once. On Windows Sleep itself is
 * kernel32's and does not pass through the table; kvo_sleep_ns does. */
typedef struct kvo_clock_ops {
    uint64_t (*uptime_ms)(void);          /* ms since system start */
    int64_t (*wall_time)(void);           /* seconds since 1970, UTC */
    void (*sleep_ms)(uint32_t ms);
    int32_t (*tz_offset)(int64_t utc_s);  /* local minus UTC, seconds, at that time */
    int64_t (*wall_time_ms)(void);        /* ms since 1970, UTC; may be null:
                                             then wall_time() * 1000 */
} kvo_clock_ops;

void kvo_clock_set(const kvo_clock_ops *ops); /* null restores the real clock */
const kvo_clock_ops *kvo_clock_get(void);
uint64_t kvo_uptime_ms(void);
int64_t kvo_wall_time(void);
int64_t kvo_wall_time_ms(void);
int32_t kvo_tz_offset(int64_t utc_s);

/* Virtual clock for tests: starts at the given uptime and wall time; sleep
 * advances both at once; tz offset is fixed. */
void kvo_clock_use_virtual(uint64_t start_uptime_ms, int64_t start_wall_s,
                           int32_t tz_offset_s);
void kvo_clock_advance(uint64_t ms); /* virtual clock only */
/* Virtual clock only: fn(ms, ctx) is called at every sleep, before the time
 * moves, so a test can act at the n-th pause of the code under test. Null
 * removes it; kvo_clock_use_virtual starts without one. */
typedef void (*kvo_sleep_hook_fn)(uint32_t ms, void *ctx);
void kvo_clock_set_sleep_hook(kvo_sleep_hook_fn fn, void *ctx);
/* Leaves the virtual clock (same as kvo_clock_set(null)). */
void kvo_clock_use_real(void);

/* Wakeable pauses. A pause taken with kvo_sleep_wakeable ends early once
 * kvo_wake_sleepers has been called after the caller read the epoch it
 * passes, so a thread that tests a condition and then pauses cannot miss a
 * change made in between: read the epoch, test, then pause with that epoch.
 * Returns 1 when woken (at once if the epoch had already moved), 0 when the
 * whole pause was slept. On a replaced clock the pause is the clock's own
 * sleep, taken whole unless the epoch had moved before it began. */
uint32_t kvo_wake_epoch(void);
int kvo_sleep_wakeable(uint32_t ms, uint32_t epoch);
void kvo_wake_sleepers(void);

#ifndef _WIN32
/* Process-id source seam. The snapshot takes its pid list from here; the
 * default reads /proc. A test source may present processes that do not
 * exist; their entries carry the given parent, name and task flags.
 * The snapshot holds processes only, as a Windows one does: an entry whose
 * flags mark a kernel thread (0x00200000, PF_KTHREAD), and an entry whose
 * parent is pid 2 while pid 2 is such a kernel thread (kthreadd), are left
 * out. A source that leaves flags 0 presents ordinary processes. */
typedef struct kvo_pid_entry {
    uint32_t pid;
    uint32_t ppid;
    uint32_t threads;
    char name[64]; /* executable name, UTF-8 */
    uint32_t flags; /* PF_* flags of the task (field 9 of /proc/PID/stat) */
} kvo_pid_entry;

/* Fills up to max entries, returns the number available (may exceed max). */
typedef int (*kvo_pid_source_fn)(kvo_pid_entry *out, int max, void *ctx);
void kvo_pid_source_set(kvo_pid_source_fn fn, void *ctx); /* null: /proc */

/* Thread handles for the event-loop library: wraps a pthread_t in a HANDLE
 * that CloseHandle and TerminateThread accept. */
HANDLE kvo_thread_handle_new(uint64_t pthread_id);
#endif /* !_WIN32 */

/* Libraries. LoadLibraryA and the base library's dll_open share one handle
 * kind, so a handle from either is accepted by kvo_library_symbol,
 * kvo_library_close and CloseHandle.
 * Name mapping: a trailing ".dll" (any case) becomes ".so"; a name without
 * '/' is looked up in the library directory (kvo_library_dir_set; default
 * <parent of the executable's directory>/bin). 0, or -1 when cut/missing.
 * On Windows the handle is the module's HMODULE (kvo_library_close frees
 * it; CloseHandle does not take it), names keep ".dll", a name without a
 * backslash or '/' is looked up in the library directory (default <root>/bin
 * with a backslash), the
 * dlopen flags are not used and a failure keeps kernel32's last error. */
int kvo_map_library_name(const char *name, char *out, size_t size);
void kvo_library_dir_set(const char *dir); /* null restores the default */
/* Copies the library directory into out; 0, or -1 when cut. */
int kvo_library_dir_get(char *out, size_t size);
/* Opens an already mapped path with dlopen(flags); null and
 * ERROR_MOD_NOT_FOUND on failure. */
HANDLE kvo_library_open(const char *path, int dlopen_flags);
void *kvo_library_symbol(HANDLE lib, const char *symbol); /* ERROR_PROC_NOT_FOUND */
BOOL kvo_library_close(HANDLE lib);

/* Text of the last dlopen/dlsym failure on this thread ("" when none). */
const char *kvo_library_error(void);

#ifdef __cplusplus
}
#endif

#endif
