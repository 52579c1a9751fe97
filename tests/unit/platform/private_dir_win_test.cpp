/* Windows: directories made private (mkdir with mode 0700) and what is made
 * inside them carry a protected DACL for SYSTEM, Administrators and this
 * process's user alone; a directory made with a mode open to others keeps
 * its parent's rules; the check tells the two apart.
 *
 * Wine keeps no DACL of a file: it answers with one made from the Unix
 * mode (the owner's bits as SYSTEM and the user, the others' as Everyone),
 * never protected, and gives a new file the Unix default mode whatever its
 * directory says. Under Wine the tests check what the mode can carry (no
 * grant beyond the three); the rest is checked where the file system keeps
 * the rules. */
#include "platform/posix_win.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <set>
#include <string>

#include "common/tmp_dir.h"

namespace {

struct dacl_read {
    bool ok = false;
    bool is_protected = false;
    std::set<std::string> allowed; /* SID text of each allowing entry */
    bool all_inheritable = true;   /* every allowing entry is OICI */
};

dacl_read read_dacl(const std::string &path)
{
    dacl_read r;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return r;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    r.ok = dacl != nullptr;
    r.is_protected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
        ACE_HEADER *ace = nullptr;
        if (!GetAce(dacl, i, (void **)&ace) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        char *s = nullptr;
        if (ConvertSidToStringSidA((PSID)&((ACCESS_ALLOWED_ACE *)ace)->SidStart, &s)) {
            r.allowed.insert(s);
            LocalFree(s);
        }
        const BYTE oici = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if ((ace->AceFlags & oici) != oici)
            r.all_inheritable = false;
    }
    LocalFree(sd);
    return r;
}

std::string self_sid(void)
{
    HANDLE tok = nullptr;
    std::string r;
    unsigned char buf[512];
    DWORD n = 0;
    char *s = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok) &&
        GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n) &&
        ConvertSidToStringSidA(((TOKEN_USER *)buf)->User.Sid, &s)) {
        r = s;
        LocalFree(s);
    }
    if (tok)
        CloseHandle(tok);
    return r;
}

/* Wine reports the DACL it derives from the Unix mode, not the one set. */
bool rules_are_stored(void)
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
}

bool is_subset(const std::set<std::string> &a, const std::set<std::string> &b)
{
    for (const std::string &x : a)
        if (!b.count(x))
            return false;
    return true;
}

const std::set<std::string> ours(void)
{
    return {"S-1-5-18", "S-1-5-32-544", self_sid()};
}

void make_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << " errno " << errno;
    close(fd);
}

/* The rules themselves, as built: protected, full access for exactly the
 * three, passed to the contents only when asked (a directory's, not the
 * pipe's). */
TEST(PrivateDirWin, RulesGrantExactlyTheThreeAndInheritOnlyWhenAsked)
{
    for (int inheritable : {1, 0}) {
        void *sd = nullptr;
        ASSERT_EQ(kvo_win_private_sd(inheritable, &sd), 0);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << inheritable;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl);
        std::set<std::string> sids;
        for (DWORD i = 0; i < dacl->AceCount; i++) {
            ACE_HEADER *ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, (void **)&ace));
            ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
            ACCESS_ALLOWED_ACE *allowed = (ACCESS_ALLOWED_ACE *)ace;
            EXPECT_EQ(allowed->Mask, (ACCESS_MASK)GENERIC_ALL);
            EXPECT_EQ(ace->AceFlags, inheritable ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);
            char *s = nullptr;
            ASSERT_TRUE(ConvertSidToStringSidA((PSID)&allowed->SidStart, &s));
            sids.insert(s);
            LocalFree(s);
        }
        EXPECT_EQ(dacl->AceCount, 3u);
        EXPECT_EQ(sids, ours());
        LocalFree(sd);
    }
}

TEST(PrivateDirWin, Mode0700GrantsOnlyTheThreeAndPassesToTheContents)
{
    tmp_dir d;
    std::string dir = d / "private";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << errno;
    dacl_read got = read_dacl(dir);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(is_subset(got.allowed, ours())) << "a stranger may open " << dir;
    make_file(dir + "\\dump.bin");
    std::string sub = dir + "\\sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0) << errno;

    /* A second mkdir is refused as on Linux, whatever the rules. */
    errno = 0;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);

    if (!rules_are_stored())
        GTEST_SKIP() << "this file system answers with rules made from the Unix mode";
    EXPECT_TRUE(got.is_protected);
    EXPECT_EQ(got.allowed, ours());
    EXPECT_TRUE(got.all_inheritable);
    char why[256];
    EXPECT_EQ(kvo_win_dir_is_private(dir.c_str(), why, sizeof why), 1) << why;
    /* A file and a directory made inside (the latter with an open mode)
     * inherit the same grants. */
    for (const std::string &inside : {dir + "\\dump.bin", sub}) {
        dacl_read in = read_dacl(inside);
        ASSERT_TRUE(in.ok) << inside;
        EXPECT_EQ(in.allowed, ours()) << inside;
    }
}

TEST(PrivateDirWin, OpenModeKeepsTheParentsRulesAndIsNotPrivate)
{
    tmp_dir d;
    dacl_read parent = read_dacl(d.path);
    ASSERT_TRUE(parent.ok);
    std::string dir = d / "open";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << errno;
    dacl_read got = read_dacl(dir);
    ASSERT_TRUE(got.ok);
    EXPECT_FALSE(got.is_protected);
    EXPECT_EQ(got.allowed, parent.allowed);

    char why[256];
    EXPECT_EQ(kvo_win_dir_is_private(dir.c_str(), why, sizeof why), 0);
    EXPECT_NE(why[0], '\0');
    /* A stranger among the parent's grants is the one named. */
    for (const std::string &sid : got.allowed)
        if (!ours().count(sid))
            EXPECT_NE(strstr(why, sid.c_str()), nullptr) << why;

    errno = 0;
    EXPECT_EQ(kvo_win_dir_is_private((d / "missing").c_str(), why, sizeof why), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
