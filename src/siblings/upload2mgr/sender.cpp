/* Sender (see sender.h). */
#include "sender.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include <atomic>

#include "platform/win32.h"

/* One stop flag per module: each plugin links its own copy, and a sink's
 * stopping() takes no argument. */
static std::atomic<int> g_stopping{0};
// Handed to the sink as env.stopping, so that a transfer in progress can notice the stop.
static int sender_stopping(void) { return g_stopping.load(); }

struct upload_sender {
    upload_sender_config cfg;
    void *sink_state;
    int sink_open;
    uint32_t failures;
    char last_error[UPLOAD_ERR_TEXT];
    int64_t next_retry_ms; /* wall clock, 0 when none pending */
    spool_batch batch;
    uint8_t *acked;
    uint32_t acked_cap;
    pthread_t thread;
    int threaded;
    uint64_t status_write_failures; /* the spool's write failures in the last status written */
    /* After a batch refused as too large: batches hold at most split_max
     * records until the record split_until has been delivered or a record
     * has been dropped as too large. */
    uint32_t split_max;
    uint64_t split_until;
    uint32_t in_sink; /* records handed to the sink and not yet confirmed */
    char last_drop[UPLOAD_ERR_TEXT]; /* why the sender last dropped a record */
};

// Doubles first_ms once per failure after the first, caps it, then draws from the upper half. With
// 1000 and 300000, the third failure gives d = 4000 and a wait of 2000 to 4000 ms; from the tenth
// on, 512000 is capped and the wait is 150000 to 300000. The loop ends once d reaches max_ms, so a
// high failure count cannot overflow it.
uint32_t upload_backoff_ms(uint32_t failures, uint32_t first_ms, uint32_t max_ms, uint32_t rnd)
{
    if (first_ms == 0)
        first_ms = 1;
    if (max_ms < first_ms)
        max_ms = first_ms;
    uint64_t d = first_ms;
    for (uint32_t i = 1; i < failures && d < max_ms; i++)
        d *= 2;
    if (d > max_ms)
        d = max_ms;
    uint64_t half = d / 2;
    return (uint32_t)(d - half + (half ? rnd % (half + 1) : 0));
}

static uint32_t random_u32(void)
{
    uint32_t v = 0;
    // GRND_NONBLOCK keeps the thread from hanging while the kernel's random pool is not ready; the
    // uptime stands in then.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != (ssize_t)sizeof v)
        v = (uint32_t)get_uptime_msec() * 2654435761u;
    return v;
}

/* When the status cannot be replaced (a full disk refuses the new file),
 * it is written over the old file's own bytes, which needs no new space: a
 * shorter text is padded with blanks to the old length (the reader's JSON
 * parser takes trailing blanks). */
static void status_in_place(const char *path, const char *text)
{
    int fd = openat(AT_FDCWD, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    size_t n = strlen(text);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        size_t size = (size_t)st.st_size > n + 1 ? (size_t)st.st_size : n + 1;
        char *buf = (char *)malloc(size);
        if (buf) {
            memcpy(buf, text, n);
            memset(buf + n, ' ', size - n);
            buf[size - 1] = '\n';
            if (pwrite(fd, buf, size, 0) != (ssize_t)size) {
            }
            free(buf);
        }
    }
    close(fd);
}

static void write_status(upload_sender *s)
{
    if (!s->cfg.status_path)
        return;
    spool_stats st;
    spool_get_stats(s->cfg.sp, &st);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", s->cfg.name);
    cJSON_AddStringToObject(o, "sink", s->cfg.sink ? s->cfg.sink->name : "none");
    cJSON_AddNumberToObject(o, "queued", (double)st.queued);
    cJSON_AddNumberToObject(o, "queued_bytes", (double)st.queued_bytes);
    cJSON_AddNumberToObject(o, "sent", (double)st.sent);
    cJSON_AddNumberToObject(o, "dropped", (double)st.dropped);
    cJSON_AddNumberToObject(o, "write_failures", (double)st.write_failures);
    cJSON_AddStringToObject(o, "last_write_error",
                            st.write_failures ? strerror(st.last_write_errno) : "");
    cJSON_AddNumberToObject(o, "last_write_error_ms", (double)st.last_write_failure_ms);
    cJSON_AddNumberToObject(o, "set_aside", (double)st.set_aside);
    cJSON_AddNumberToObject(o, "damaged_skipped", (double)st.skipped_records);
    s->status_write_failures = st.write_failures;
    cJSON_AddNumberToObject(o, "failures", (double)s->failures);
    cJSON_AddStringToObject(o, "last_error", s->last_error);
    cJSON_AddNumberToObject(o, "next_retry_ms", (double)s->next_retry_ms);
    cJSON_AddNumberToObject(o, "in_sink", (double)s->in_sink);
    cJSON_AddStringToObject(o, "last_drop", s->last_drop);
    cJSON_AddNumberToObject(o, "updated_ms", (double)kvo_wall_time_ms());
    if (s->cfg.history || s->cfg.shows_history)
        upload_history_status(s->cfg.history, o);
    if (s->cfg.status_extra)
        s->cfg.status_extra(o);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return;
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", s->cfg.status_path);
    int fd = openat(AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    int ok = fd >= 0;
    if (fd >= 0) {
        size_t n = strlen(text);
        ok = write(fd, text, n) == (ssize_t)n && write(fd, "\n", 1) == 1;
        close(fd);
        if (!ok || rename(tmp, s->cfg.status_path) != 0) {
            unlink(tmp);
            ok = 0;
        }
    }
    if (!ok)
        status_in_place(s->cfg.status_path, text);
    free(text);
}

upload_sender *upload_sender_create(const upload_sender_config *cfg)
{
    upload_sender *s = (upload_sender *)calloc(1, sizeof *s);
    if (!s)
        return nullptr;
    s->cfg = *cfg;
    s->cfg.env.stopping = sender_stopping;
    if (!s->cfg.batch_max)
        s->cfg.batch_max = 1;
    return s;
}

/* A failed round: back off, and wait at least what the destination asked
 * for (asked_ms, its Retry-After), both within retry_max_ms. */
static int32_t fail_round_asked(upload_sender *s, const char *why, uint32_t asked_ms,
                                uint32_t *wait_ms)
{
    s->failures++;
    if (strcmp(s->last_error, why) != 0 || s->failures == 1)
        OBX_LOG(OBX_LOG_WARN, "%s: delivery failed (%s), attempt %u",
                s->cfg.name, why, s->failures);
    snprintf(s->last_error, sizeof s->last_error, "%s", why);
    *wait_ms = upload_backoff_ms(s->failures, s->cfg.retry_first_ms, s->cfg.retry_max_ms,
                                 random_u32());
    if (asked_ms > *wait_ms) {
        uint32_t cap = s->cfg.retry_max_ms > s->cfg.retry_first_ms ? s->cfg.retry_max_ms
                                                                  : s->cfg.retry_first_ms;
        *wait_ms = asked_ms < cap ? asked_ms : cap;
        OBX_LOG(OBX_LOG_DEBUG, "%s: the destination asks for a pause of %u ms, waiting %u ms",
                s->cfg.name, asked_ms, *wait_ms);
    }
    s->next_retry_ms = kvo_wall_time_ms() + *wait_ms;
    write_status(s);
    return -1;
}

static int32_t fail_round(upload_sender *s, const char *why, uint32_t *wait_ms)
{
    return fail_round_asked(s, why, 0, wait_ms);
}

/* The destination refused records first..n-1 of the batch for their size:
 * a batch of several is offered again at once in halves; a single record
 * is dropped (counted as dropped, logged, its reason in the status), since
 * offered again it would hold back every record behind it for good. */
static int32_t refused_as_too_large(upload_sender *s, uint32_t first, uint32_t n, const char *why,
                                    uint32_t *wait_ms)
{
    const upload_record *r = &s->batch.recs[first];
    if (n - first > 1) {
        if (!s->split_max)
            OBX_LOG(OBX_LOG_WARN, "%s: a batch of %u record(s) is too large for the destination "
                    "(%s): sending it in smaller batches", s->cfg.name, n - first, why);
        s->split_max = (n - first) / 2;
        if (s->split_until < s->batch.recs[n - 1].seq)
            s->split_until = s->batch.recs[n - 1].seq;
        *wait_ms = 0;
        return -1;
    }
    snprintf(s->last_drop, sizeof s->last_drop, "record %llu of %u bytes too large for the "
             "destination (%s)", (unsigned long long)r->seq, r->len, why);
    OBX_LOG(OBX_LOG_ERROR, "%s: %s: dropped", s->cfg.name, s->last_drop);
    if (spool_ack_counted(s->cfg.sp, r->seq, 1) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "%s: cannot store the spool head; the dropped record may be "
                "sent again", s->cfg.name);
        return fail_round(s, "cannot store the spool head", wait_ms);
    }
    /* What made the batches too large is gone: whole batches again (the
     * next refusal, if any, splits anew). */
    s->split_max = 0;
    s->in_sink = 0;
    write_status(s);
    return 1;
}

int32_t upload_sender_round(upload_sender *s, uint32_t *wait_ms)
{
    *wait_ms = 0;
    char err[UPLOAD_ERR_TEXT] = "";
    if (!s->cfg.sink)
        return fail_round(s, s->cfg.sink_error ? s->cfg.sink_error : "no sink", wait_ms);
    uint32_t most = s->cfg.batch_max;
    if (s->split_max && s->split_max < most)
        most = s->split_max;
    int32_t n = spool_peek(s->cfg.sp, &s->batch, most, s->cfg.batch_bytes);
    if (n <= 0) {
        /* Nothing to send, but refused appends are shown at once. */
        spool_stats st;
        spool_get_stats(s->cfg.sp, &st);
        if (st.write_failures != s->status_write_failures)
            write_status(s);
        return 0;
    }
    if (!s->sink_open) {
        /* (...)(): the member's name, not the file call open(). */
        if ((s->cfg.sink->open)(&s->cfg.env, &s->sink_state, err, sizeof err) != 0)
            return fail_round(s, err[0] ? err : "sink open failed", wait_ms);
        s->sink_open = 1;
    }
    if (s->acked_cap < (uint32_t)n) {
        free(s->acked);
        s->acked = (uint8_t *)malloc((size_t)n);
        s->acked_cap = s->acked ? (uint32_t)n : 0;
        if (!s->acked)
            return fail_round(s, "out of memory", wait_ms);
    }
    memset(s->acked, 0, (size_t)n);
    /* The status shows the batch as queued and in the sink while the sink
     * holds it (a Kafka producer may wait for its brokers a long time). */
    s->in_sink = (uint32_t)n;
    write_status(s);
    int32_t rc = s->cfg.sink->send_batch(s->sink_state, s->batch.recs, (uint32_t)n, s->acked, err,
                                         sizeof err);
    s->in_sink = s->cfg.sink->held ? s->cfg.sink->held(s->sink_state) : 0;
    uint32_t lead = 0, given_up = 0;
    while (lead < (uint32_t)n && s->acked[lead]) {
        given_up += s->acked[lead] == 2;
        lead++;
    }
    /* Recorded before the spool lets them go, so that a reader of both
     * never misses one; a failure of the copy is the history's own. */
    if (lead > 0)
        upload_history_add(s->cfg.history, s->batch.recs, lead, s->acked);
    if (lead > 0 && spool_ack_counted(s->cfg.sp, s->batch.recs[lead - 1].seq, given_up) != 0)
        OBX_LOG(OBX_LOG_ERROR, "%s: cannot store the spool head; delivered records may be sent again",
                s->cfg.name);
    if (s->split_max && lead > 0 && s->batch.recs[lead - 1].seq >= s->split_until)
        s->split_max = 0;
    if (rc == UPLOAD_SEND_TOO_LARGE && lead < (uint32_t)n)
        return refused_as_too_large(s, lead, (uint32_t)n, err[0] ? err : "too large", wait_ms);
    if (rc != 0 || lead < (uint32_t)n)
        return fail_round_asked(s, err[0] ? err : "not every record was acknowledged",
                                s->cfg.sink->retry_after_ms
                                    ? s->cfg.sink->retry_after_ms(s->sink_state)
                                    : 0,
                                wait_ms);
    if (s->failures)
        OBX_LOG(OBX_LOG_INFO, "%s: delivering again after %u failure(s)", s->cfg.name, s->failures);
    s->failures = 0;
    s->next_retry_ms = 0;
    write_status(s);
    return 1;
}

void upload_sender_destroy(upload_sender *s)
{
    if (!s)
        return;
    if (s->sink_open)
        s->cfg.sink->close(s->sink_state);
    spool_batch_free(&s->batch);
    free(s->acked);
    free(s);
}

/* Waits ms through the clock seam, in short steps so that a stop is seen. */
static void backoff_wait(uint32_t ms)
{
    // The deadline is in uptime, so a change of the wall clock does not stretch or shorten the
    // wait.
    uint64_t end = get_uptime_msec() + ms;
    while (!g_stopping.load()) {
        uint64_t now = get_uptime_msec();
        if (now >= end)
            break;
        uint64_t left = end - now;
        Sleep((DWORD)(left < 100 ? left : 100));
    }
}

static void *sender_main(void *arg)
{
    upload_sender *s = (upload_sender *)arg;
    if (s->cfg.log_dir)
        autolog_init(s->cfg.log_dir, 0);
    OBX_LOG(OBX_LOG_INFO, "%s: sender started, sink %s", s->cfg.name,
            s->cfg.sink ? s->cfg.sink->name : "none");
    write_status(s);
    // After a delivered batch the loop goes straight on, draining a backlog without pauses. An
    // empty spool waits up to 1000 ms, and a failure waits out its back-off.
    while (!g_stopping.load()) {
        uint32_t wait_ms = 0;
        int32_t rc = upload_sender_round(s, &wait_ms);
        if (rc < 0)
            backoff_wait(wait_ms);
        else if (rc == 0)
            spool_wait(s->cfg.sp, 1000);
    }
    write_status(s);
    OBX_LOG(OBX_LOG_INFO, "%s: sender stopped", s->cfg.name);
    if (s->cfg.log_dir)
        autolog_deinit();
    return nullptr;
}

upload_sender *upload_sender_start(const upload_sender_config *cfg)
{
    upload_sender *s = upload_sender_create(cfg);
    if (!s)
        return nullptr;
    // An earlier stop leaves the flag at 1. It is cleared before the thread is created, as a new
    // thread that still saw 1 would end at once.
    g_stopping.store(0);
    if (pthread_create(&s->thread, nullptr, sender_main, s) != 0) {
        upload_sender_destroy(s);
        return nullptr;
    }
    s->threaded = 1;
    return s;
}

void upload_sender_stop(upload_sender *s)
{
    if (!s)
        return;
    /* Often reached from the module's destructor inside dlclose, which holds
     * the loader's lock: the thread joined here must never need that lock
     * (the log's thread binding is made without it, log.cpp). */
    OBX_LOG(OBX_LOG_INFO, "%s: stopping the sender", s->cfg.name);
    g_stopping.store(1);
    spool_wake(s->cfg.sp);
    if (s->threaded)
        pthread_join(s->thread, nullptr);
    upload_sender_destroy(s);
}
