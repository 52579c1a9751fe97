/* Sinks of the file-upload plugin. Each spooled record is a hand-off
 * {"kind", "path", "md5", "rule_id", "time_ms"}. Both sinks remember the
 * digests they delivered (sent_digests.h) and acknowledge a hand-off whose
 * digest was delivered before without sending it again (counted as
 * skipped): the same content goes out once.
 *   "multipart" ([server] file_url set): one POST per file, multipart/form-data
 *     with the parts "message" (JSON {md5, rule_id, host_uuid}) and "file"
 *     (the file's bytes, named by its base name); a 2xx acknowledges it.
 *   "index" (otherwise): the record with host_uuid added, one JSON line in
 *     var/upload/files.jsonl, for a collector that picks the dumps up.
 * A hand-off whose file no longer exists (the dump budget removed it before
 * delivery) or is no regular file cannot be delivered by either sink: it is
 * given up (dropped in the status, never counted as sent), counted as gone
 * and logged, so that one removed dump does not hold the queue. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include <algorithm>
#include <string>
#include <vector>

#ifdef KVO_HAVE_CURL
#include "curl_common.h"
#elif defined(_WIN32)
#include "winhttp_client.h"
#endif
#include "file_upload.h"
#include "host_uuid.h"
#include "platform/win32.h"
#include "sent_digests.h"

namespace {

uint64_t g_gone; /* hand-offs given up because their file was gone */
pthread_mutex_t g_gone_lock = PTHREAD_MUTEX_INITIALIZER;

/* 1 when path names a regular file (not through a link at its name). */
int file_present(const char *path)
{
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void count_gone(void)
{
    pthread_mutex_lock(&g_gone_lock);
    g_gone++;
    pthread_mutex_unlock(&g_gone_lock);
}

#if defined(KVO_HAVE_CURL) || defined(_WIN32)
#define KVO_HAVE_MULTIPART 1
#endif

#ifdef KVO_HAVE_MULTIPART
struct multipart_sink {
#ifdef KVO_HAVE_CURL
    CURL *curl;
    upload_tls tls;
    char url[2048];
#else
    upload_winhttp *client; /* WinHTTP (winhttp_client.h) */
#endif
    int (*stopping)(void);
    char uuid[HOST_UUID_TEXT];
};

#ifdef KVO_HAVE_CURL

// Response body callback: libcurl takes a return value other than the size offered as a write
// error, so the full size is reported although nothing is kept.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

int32_t mp_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    multipart_sink *m = new multipart_sink();
    snprintf(m->url, sizeof m->url, "%s", upload_setting(env->ini, "server", "file_url", ""));
    snprintf(m->uuid, sizeof m->uuid, "%s", env->host_uuid ? env->host_uuid : "");
    m->stopping = env->stopping;
    if (upload_tls_load(env, &m->tls, err, err_size) != 0 || !(m->curl = curl_easy_init())) {
        if (!err[0])
            snprintf(err, err_size, "curl_easy_init failed");
        upload_tls_clear(&m->tls);
        delete m;
        return -1;
    }
    *state = m;
    return 0;
}

/* The file's POST with its message part; 0 for a 2xx, else -1 with err. */
int32_t post_file(multipart_sink *m, const char *path, const char *msg_text, char *err, size_t err_size)
{
    CURL *c = m->curl;
    curl_easy_reset(c);
    struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    upload_tls_apply(c, &m->tls, &headers);
    curl_mime *mime = curl_mime_init(c);
    curl_mimepart *part = curl_mime_addpart(mime);
    curl_mime_name(part, "message");
    curl_mime_data(part, msg_text ? msg_text : "{}", CURL_ZERO_TERMINATED);
    curl_mime_type(part, "application/json");
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, path);
    curl_mime_type(part, "application/octet-stream");
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, m->url);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    int32_t res = upload_curl_result(c, rc, errbuf, err, err_size);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    return res;
}
#else
int32_t mp_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    upload_winhttp *c = upload_winhttp_open(env, "file_url", err, err_size);
    if (!c)
        return -1;
    multipart_sink *m = new multipart_sink();
    m->client = c;
    m->stopping = env->stopping;
    snprintf(m->uuid, sizeof m->uuid, "%s", env->host_uuid ? env->host_uuid : "");
    *state = m;
    return 0;
}

/* Largest dump posted; the body is built in memory. */
#define FU_POST_MAX (256u << 20)

/* The file's POST with its message part, as multipart/form-data built in
 * memory (curl streams the file; WinHTTP is given the whole body); 0 for a
 * 2xx, else -1 with err. */
int32_t post_file(multipart_sink *m, const char *path, const char *msg_text, char *err, size_t err_size)
{
    size_t len = 0;
    struct stat st;
    int fail = 0;
    char *bytes = obx_read_regular(path, OBX_READ_NOFOLLOW, FU_POST_MAX, &len, &st, &fail);
    if (!bytes) {
        snprintf(err, err_size, "%s cannot be read: %s", path, strerror(errno));
        return -1;
    }
    /* A boundary no file holds by chance: 128 random bits. */
    unsigned char rnd[16] = {0};
    getrandom(rnd, sizeof rnd, 0);
    char boundary[48];
    int at = snprintf(boundary, sizeof boundary, "kvo-");
    for (unsigned i = 0; i < sizeof rnd; i++)
        at += snprintf(boundary + at, sizeof boundary - (size_t)at, "%02x", rnd[i]);
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    std::string body;
    body.reserve(len + 512);
    body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"message\"\r\n"
            "Content-Type: application/json\r\n\r\n" + (msg_text ? msg_text : "{}") + "\r\n";
    body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            base + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(bytes, len);
    free(bytes);
    body += std::string("\r\n--") + boundary + "--\r\n";
    long code = 0;
    char retry_after[128];
    std::string type = std::string("multipart/form-data; boundary=") + boundary;
    if (upload_winhttp_post(m->client, type.c_str(), body, &code, retry_after, err, err_size) != 0)
        return -1;
    if (code < 200 || code > 299) {
        snprintf(err, err_size, "HTTP %ld", code);
        return -1;
    }
    return 0;
}
#endif

/* 0 sent, 1 the file is gone (given up, counted as dropped), 2 its content
 * was delivered before (acknowledge, counted, not uploaded), -1 failed. */
int32_t send_one(multipart_sink *m, const upload_record *r, char *err, size_t err_size)
{
    std::string text(r->text, r->len);
    cJSON *rec = cJSON_Parse(text.c_str());
    const char *path = rec ? cJSON_GetStringValue(cJSON_GetObjectItem(rec, "path")) : nullptr;
    const char *md5 = rec ? cJSON_GetStringValue(cJSON_GetObjectItem(rec, "md5")) : nullptr;
    const char *rule = rec ? cJSON_GetStringValue(cJSON_GetObjectItem(rec, "rule_id")) : nullptr;
    if (!path || !md5 || !rule || !file_present(path)) {
        OBX_LOG(OBX_LOG_WARN, "file_upload: hand-off %I64u (%s) cannot be sent: %s; dropped", r->seq,
                path ? path : "?",
                path ? "the file is gone or not a regular file" : "damaged record");
        if (path)
            count_gone();
        cJSON_Delete(rec);
        return 1;
    }
    if (fu_sent_has(md5)) {
        OBX_LOG(OBX_LOG_DEBUG, "file_upload: hand-off %I64u (%s): md5 %s already sent; skipped",
                r->seq, path, md5);
        fu_sent_count_skip();
        cJSON_Delete(rec);
        return 2;
    }
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "md5", md5);
    cJSON_AddStringToObject(msg, "rule_id", rule);
    cJSON_AddStringToObject(msg, "host_uuid", m->uuid);
    char *msg_text = cJSON_PrintUnformatted(msg);
    cJSON_Delete(msg);

    int32_t res = post_file(m, path, msg_text, err, err_size);
    if (res == 0)
        fu_sent_add(md5);
    free(msg_text);
    cJSON_Delete(rec);
    return res;
}

int32_t mp_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                size_t err_size)
{
    multipart_sink *m = (multipart_sink *)state;
    for (uint32_t i = 0; i < n; i++) {
        if (m->stopping && m->stopping())
            return -1;
        int32_t res = send_one(m, &recs[i], err, err_size);
        if (res < 0)
            return -1;
        acked[i] = res == 1 ? 2 : 1;
    }
    return 0;
}

void mp_close(void *state)
{
    multipart_sink *m = (multipart_sink *)state;
    if (!m)
        return;
#ifdef KVO_HAVE_CURL
    curl_easy_cleanup(m->curl);
    upload_tls_clear(&m->tls);
#else
    upload_winhttp_close(m->client);
#endif
    delete m;
}
#endif

struct index_sink {
    int fd;
    char uuid[HOST_UUID_TEXT];
};

int32_t ix_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/files.jsonl", env->upload_dir);
    int fd = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(err, err_size, "cannot open %s: %s", path, fd < 0 ? strerror(errno) : "not a file");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    index_sink *x = new index_sink();
    x->fd = fd;
    snprintf(x->uuid, sizeof x->uuid, "%s", env->host_uuid ? env->host_uuid : "");
    *state = x;
    return 0;
}

int32_t ix_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                size_t err_size)
{
    index_sink *x = (index_sink *)state;
    std::string out;
    std::vector<std::string> listed; /* digests of this batch's lines */
    std::vector<uint32_t> gone;      /* hand-offs of files gone */
    uint32_t skipped = 0;
    for (uint32_t i = 0; i < n; i++) {
        std::string text(recs[i].text, recs[i].len);
        cJSON *rec = cJSON_Parse(text.c_str());
        const char *md5 = rec ? cJSON_GetStringValue(cJSON_GetObjectItem(rec, "md5")) : nullptr;
        const char *path = rec ? cJSON_GetStringValue(cJSON_GetObjectItem(rec, "path")) : nullptr;
        if (path && !file_present(path)) {
            /* A listed file must be there for the collector. */
            OBX_LOG(OBX_LOG_WARN, "file_upload: hand-off %I64u (%s) cannot be sent: the file is "
                                  "gone or not a regular file; dropped",
                    recs[i].seq, path);
            gone.push_back(i);
            cJSON_Delete(rec);
            continue;
        }
        if (md5 && (fu_sent_has(md5) ||
                    std::find(listed.begin(), listed.end(), md5) != listed.end())) {
            /* Listed before (or earlier in this batch): not listed again. */
            OBX_LOG(OBX_LOG_DEBUG, "file_upload: hand-off %I64u: md5 %s already sent; skipped",
                    recs[i].seq, md5);
            skipped++;
            cJSON_Delete(rec);
            continue;
        }
        if (md5)
            listed.push_back(md5);
        if (!rec) {
            out.append(text);
        } else {
            cJSON_AddStringToObject(rec, "host_uuid", x->uuid);
            char *line = cJSON_PrintUnformatted(rec);
            out.append(line ? line : "{}");
            free(line);
            cJSON_Delete(rec);
        }
        out.push_back('\n');
    }
    struct stat st;
    off_t before = fstat(x->fd, &st) == 0 ? st.st_size : 0;
    ssize_t w = write(x->fd, out.data(), out.size());
    if (w != (ssize_t)out.size() || fdatasync(x->fd) != 0) {
        snprintf(err, err_size, "cannot write files.jsonl: %s", w < 0 ? strerror(errno) : "short");
        if (ftruncate(x->fd, before) != 0) {
        }
        return -1;
    }
    /* Counted once the batch is through: a failed write offers it again. */
    for (const std::string &md5 : listed)
        fu_sent_add(md5.c_str());
    for (uint32_t i = 0; i < skipped; i++)
        fu_sent_count_skip();
    memset(acked, 1, n);
    for (uint32_t i : gone) {
        acked[i] = 2;
        count_gone();
    }
    return 0;
}

void ix_close(void *state)
{
    index_sink *x = (index_sink *)state;
    if (!x)
        return;
    close(x->fd);
    delete x;
}

} // namespace

#ifdef KVO_HAVE_MULTIPART
extern const upload_sink_ops file_upload_sink_multipart = {"multipart", mp_open, mp_send, mp_close};
#endif
extern const upload_sink_ops file_upload_sink_index = {"index", ix_open, ix_send, ix_close};

uint64_t file_upload_gone_count(void)
{
    pthread_mutex_lock(&g_gone_lock);
    uint64_t n = g_gone;
    pthread_mutex_unlock(&g_gone_lock);
    return n;
}

const upload_sink_ops *file_upload_choose_sink(ini_file *ini, char *err, size_t err_size)
{
    if (!upload_setting(ini, "server", "file_url", nullptr))
        return &file_upload_sink_index;
    char warn[UPLOAD_ERR_TEXT];
    if (upload_check_url(ini, "server", "file_url", err, err_size, warn, sizeof warn) != 0)
        return nullptr;
    if (warn[0])
        OBX_LOG(OBX_LOG_WARN, "%s", warn);
#ifdef KVO_HAVE_MULTIPART
    return &file_upload_sink_multipart;
#else
    snprintf(err, err_size, "[server] file_url is set but this build has no HTTPS sink");
    return nullptr;
#endif
}

/* An absolute path: "/..." (on Windows also "X:\..." or "X:/...", and
 * "\\server\share\..."). */
static int is_absolute(const char *p)
{
#ifdef _WIN32
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '\\' || p[2] == '/'))
        return 1;
    if (p[0] == '\\' && p[1] == '\\')
        return 1;
#endif
    return p[0] == '/';
}

static int is_md5_text(const char *s)
{
    if (strlen(s) != 32)
        return 0;
    for (; *s; s++)
        if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')))
            return 0;
    return 1;
}

char *file_upload_record(int32_t kind, const char *path, const char *md5, const char *rule_id)
{
    if (!path || !is_absolute(path) || !md5 || !is_md5_text(md5) || !rule_id)
        return nullptr;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "kind", kind);
    cJSON_AddStringToObject(o, "path", path);
    cJSON_AddStringToObject(o, "md5", md5);
    cJSON_AddStringToObject(o, "rule_id", rule_id);
    cJSON_AddNumberToObject(o, "time_ms", (double)kvo_wall_time_ms());
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    return text;
}

