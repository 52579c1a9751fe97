/* Protected DACLs for the agent's own directories and pipe (see
 * platform/private_dir_win.h). The rules are written as SDDL: "P" marks the
 * DACL protected, GA is full access, OICI makes an entry pass to files and
 * directories made inside. */
#include "platform/private_dir_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/posix_win_core.h"

/* The user of this process's token, as SID text; false when unreadable. */
static bool self_sid_text(char *out, size_t cap)
{
    HANDLE tok = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
        return false;
    unsigned char buf[512];
    DWORD n = 0;
    bool ok = false;
    if (GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n)) {
        char *s = nullptr;
        if (ConvertSidToStringSidA(((TOKEN_USER *)buf)->User.Sid, &s)) {
            ok = (size_t)snprintf(out, cap, "%s", s) < cap;
            LocalFree(s);
        }
    }
    CloseHandle(tok);
    return ok;
}

extern "C" int kvo_win_private_sd(int inheritable, void **sd)
{
    *sd = nullptr;
    char self[256];
    if (!self_sid_text(self, sizeof self))
        return EACCES;
    const char *flags = inheritable ? "OICI" : "";
    char sddl[512];
    snprintf(sddl, sizeof sddl, "D:P(A;%s;GA;;;SY)(A;%s;GA;;;BA)(A;%s;GA;;;%s)", flags, flags,
             flags, self);
    PSECURITY_DESCRIPTOR out = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &out, nullptr))
        return kvo_posix_errno_of_win32(GetLastError());
    *sd = out;
    return 0;
}

extern "C" int kvo_win_mkdir_private(const char *path)
{
    void *sd = nullptr;
    int rc = kvo_win_private_sd(1, &sd);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    BOOL made = CreateDirectoryA(path, &sa);
    DWORD err = GetLastError();
    LocalFree(sd);
    if (made)
        return 0;
    errno = kvo_posix_errno_of_win32(err);
    return -1;
}

/* Whether an ACE's SID is one of the three the rules grant. */
static bool sid_is_ours(PSID sid, PSID self)
{
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || (self && EqualSid(sid, self));
}

extern "C" int kvo_win_dir_is_private(const char *path, char *why, size_t why_size)
{
    if (why_size > 0)
        why[0] = '\0';
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS) {
        errno = kvo_posix_errno_of_win32(err);
        return -1;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (!dacl) {
        snprintf(why, why_size, "no DACL: everyone has full access");
        LocalFree(sd);
        return 0;
    }
    /* A stranger's grant first: it says who can read the directory. */
    int verdict = 1;
    char self_text[256];
    PSID self = nullptr;
    if (self_sid_text(self_text, sizeof self_text))
        ConvertStringSidToSidA(self_text, &self);
    for (DWORD i = 0; verdict && i < dacl->AceCount; i++) {
        ACE_HEADER *ace = nullptr;
        if (!GetAce(dacl, i, (void **)&ace) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = (PSID)&((ACCESS_ALLOWED_ACE *)ace)->SidStart;
        if (sid_is_ours(sid, self))
            continue;
        char *s = nullptr;
        ConvertSidToStringSidA(sid, &s);
        snprintf(why, why_size, "it grants access to %s", s ? s : "another SID");
        if (s)
            LocalFree(s);
        verdict = 0;
    }
    if (verdict && !(control & SE_DACL_PROTECTED)) {
        snprintf(why, why_size, "its DACL is not protected: it takes its parent's entries");
        verdict = 0;
    }
    if (self)
        LocalFree(self);
    LocalFree(sd);
    return verdict;
}
