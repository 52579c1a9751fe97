/* The Windows tests' victim (md_victim_win.exe), driven over its stdin and
 * stdout, and the build's paths as Windows names them. */
#ifndef KVO_TESTS_MD_VICTIM_WIN_H
#define KVO_TESTS_MD_VICTIM_WIN_H

#include "../common/win_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

/* The build's paths, as Windows names them: under Wine the build tree is
 * on drive Z:. */
inline std::string windows_path(const char *path)
{
    return path[0] == '/' ? std::string("Z:") + path : std::string(path);
}

inline std::string bin_dir()
{
    return windows_path(KVO_BINARY_DIR) + "/bin";
}

/* The victim, driven over its stdin and stdout. */
struct victim {
    PROCESS_INFORMATION pi = {};
    HANDLE to = nullptr, from = nullptr;

    bool start()
    {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE in_r, in_w, out_r, out_w;
        if (!CreatePipe(&in_r, &in_w, &sa, 0) || !CreatePipe(&out_r, &out_w, &sa, 0))
            return false;
        SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_r;
        si.hStdOutput = out_w;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string cmd = "\"" + windows_path(MD_VICTIM_WIN_PATH) + "\"";
        bool ok = test_create_process(&cmd[0], TRUE, 0, nullptr, &si, &pi) != 0;
        CloseHandle(in_r);
        CloseHandle(out_w);
        to = in_w;
        from = out_r;
        return ok && line() == "ready";
    }
    std::string line()
    {
        std::string s;
        char c;
        DWORD n;
        while (ReadFile(from, &c, 1, &n, nullptr) && n == 1 && c != '\n')
            s += c == '\r' ? "" : std::string(1, c);
        return s;
    }
    std::string cmd(const std::string &text)
    {
        std::string t = text + "\n";
        DWORD n;
        WriteFile(to, t.data(), (DWORD)t.size(), &n, nullptr);
        return line();
    }
    uint64_t region(size_t pages) { return strtoull(cmd("region " + std::to_string(pages)).c_str(), nullptr, 16); }
    /* Plants the marker XORed and hex-encoded: no copy of it goes through
     * the victim's buffers. */
    void plant(uint64_t addr, const std::string &marker)
    {
        char a[32];
        snprintf(a, sizeof a, "%llx", (unsigned long long)addr);
        std::string enc;
        for (unsigned char c : marker) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c ^ 0x5a);
            enc += h;
        }
        ASSERT_EQ(cmd(std::string("plant ") + a + " " + enc), "ok");
    }
    void stop()
    {
        if (pi.hProcess == nullptr)
            return;
        cmd("exit");
        WaitForSingleObject(pi.hProcess, 60000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(to);
        CloseHandle(from);
        pi.hProcess = nullptr;
    }
    uint32_t pid() const { return pi.dwProcessId; }
};

#endif
