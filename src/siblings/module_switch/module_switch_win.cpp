/* The module switch's system side on Windows: the file is looked at every
 * MS_POLL_MS by a thread-pool timer, set up when the DLL is attached and
 * stopped when it is unloaded; the DLL's directory from its module file
 * name, the file's version from its volume, file index, size and write
 * time.
 *
 * A thread of our own cannot be joined from DllMain (its exit waits for the
 * loader lock the unload holds); a pool timer's callbacks can be waited for,
 * since the pool's threads do not end with them. At process exit (DllMain
 * told so) the pool's threads are already gone and nothing is waited for. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "host/obxbase.h"
#include "ms_watch.h"

extern "C" ms_conf g_ms_conf;

static ms_watch_state s_watch;
static PTP_TIMER s_timer;

int ms_module_dir(char *out, size_t size)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)&g_ms_conf, &self))
        return -1;
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return -1;
    char *cut = strrchr(path, '\\');
    char *fwd = strrchr(path, '/');
    if (fwd && (!cut || fwd > cut))
        cut = fwd;
    if (!cut)
        return -1;
    *cut = '\0';
    int w = snprintf(out, size, "%s", path);
    return (w > 0 && (size_t)w < size) ? 0 : -1;
}

void ms_stamp_file(const char *path, ms_file_stamp *stamp)
{
    memset(stamp, 0, sizeof *stamp);
    /* No access asked and every sharing mode given: the look never stands in
     * the way of the operator's tool rewriting or replacing the file. */
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION fi;
    if (GetFileInformationByHandle(h, &fi)) {
        stamp->exists = 1;
        stamp->dev = fi.dwVolumeSerialNumber;
        stamp->ino = ((uint64_t)fi.nFileIndexHigh << 32) | fi.nFileIndexLow;
        stamp->size = (int64_t)(((uint64_t)fi.nFileSizeHigh << 32) | fi.nFileSizeLow);
        stamp->mtime_ns = (int64_t)((((uint64_t)fi.ftLastWriteTime.dwHighDateTime << 32) |
                                     fi.ftLastWriteTime.dwLowDateTime) *
                                    100);
    }
    CloseHandle(h);
}

static volatile LONG s_passes;

/* Watcher passes made since the load, for the tests and for a look from a
 * debugger: each is one look at the file. */
extern "C" __declspec(dllexport) LONG kvo_ms_watch_passes(void)
{
    return InterlockedCompareExchange(&s_passes, 0, 0);
}

static void CALLBACK ms_tick(PTP_CALLBACK_INSTANCE, PVOID, PTP_TIMER)
{
    /* Periodic pool callbacks of one timer may overlap when one runs long;
     * the state is the watcher's alone, so a pass that finds another under
     * way leaves the look to it. */
    static volatile LONG busy;
    if (InterlockedExchange(&busy, 1) != 0)
        return;
    ms_watch_pass(&s_watch);
    InterlockedIncrement(&s_passes);
    InterlockedExchange(&busy, 0);
}

static void ms_load(void)
{
    ms_load_settings(&s_watch);
    s_timer = CreateThreadpoolTimer(ms_tick, nullptr, nullptr);
    if (!s_timer) {
        OBX_LOG(OBX_LOG_ERROR, "module switch: cannot start the watcher of its file (error %lu); "
                               "changes need a restart",
                (unsigned long)GetLastError());
        return;
    }
    /* Relative due time, in 100 ns units, negative. */
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)MS_POLL_MS * 10000;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)due.LowPart;
    ft.dwHighDateTime = (DWORD)due.HighPart;
    SetThreadpoolTimer(s_timer, &ft, MS_POLL_MS, 0);
}

static void ms_unload(void)
{
    if (!s_timer)
        return;
    SetThreadpoolTimer(s_timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(s_timer, TRUE);
    CloseThreadpoolTimer(s_timer);
    s_timer = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        ms_load();
    else if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        ms_unload(); /* FreeLibrary; at process exit (reserved set) nothing waits */
    return TRUE;
}
