/* Recording file-upload plugin: every hand-off is kept for the test. */
#include "fake_file_upload.h"

#include <stdio.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#define lstat stat /* no links to tell apart there */
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static std::mutex s_lock;
static std::vector<fake_upload_call> s_calls;
static std::vector<std::string> s_sent;

FAKE_EXPORT int32_t _add_upload_file_with_msg(int32_t kind, const char *path, const char *md5,
                                              const char *rule_id)
{
    fake_upload_call c = {};
    c.kind = kind;
    snprintf(c.path, sizeof(c.path), "%s", path ? path : "(null)");
    snprintf(c.md5, sizeof(c.md5), "%s", md5 ? md5 : "(null)");
    snprintf(c.rule_id, sizeof(c.rule_id), "%s", rule_id ? rule_id : "(null)");
    struct stat st;
    // lstat with S_ISREG gives -1 for a link or a directory at path, so the size of a link's
    // target is never recorded.
    c.file_size = path && lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
    std::lock_guard<std::mutex> g(s_lock);
    s_calls.push_back(c);
    return 0;
}

FAKE_EXPORT uint32_t fake_upload_count(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return (uint32_t)s_calls.size();
}

FAKE_EXPORT int32_t fake_upload_get(uint32_t i, fake_upload_call *out)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (i >= s_calls.size() || out == nullptr)
        return -1;
    *out = s_calls[i];
    return 0;
}

FAKE_EXPORT int32_t _file_upload_was_sent(const char *md5)
{
    std::lock_guard<std::mutex> g(s_lock);
    for (const std::string &m : s_sent)
        if (md5 && m == md5)
            return 1;
    return 0;
}

FAKE_EXPORT void fake_upload_set_sent(const char *md5)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_sent.push_back(md5);
}

FAKE_EXPORT void fake_upload_reset(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_calls.clear();
    s_sent.clear();
}
