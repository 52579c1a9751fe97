/* kvo-ctl status, upload part: the line made from a sender's status file,
 * the file read that never blocks or follows a link, and the program
 * showing the counters of a tree whose agent is not running. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "ctl_test_util.h"
#include "kvo_ctl.h"

namespace {

// Fixes the time zone to UTC, because the upload line prints local times made from millisecond
// stamps. The variable belongs to the whole process, so TearDown puts back what was there.
class CtlUploadLine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // Kept apart from the value, so that an unset TZ is unset again and not left as an empty
        // string, which the C library treats differently.
        had_tz = tz != nullptr;
        if (tz)
            old_tz = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable; without it local times could still use
        // the zone read before.
        tzset();
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

TEST_F(CtlUploadLine, ShowsTheCountersOrWhyNot)
{
    const int64_t now = 1700000000000; /* 2023-11-14 22:13:20 UTC */
    const char *label = "upload events (kvo_upload2mgr.2.so)";
    const char *rel = "var/upload/status.json";
    struct {
        const char *what;
        int rc;
        const char *text;
        const char *line;
    } cases[] = {
        {"failing, retry pending", 0,
         R"({"name":"upload2mgr","sink":"https","queued":300,"queued_bytes":18000,"sent":12,"dropped":3,"failures":2,"last_error":"HTTP 500","next_retry_ms":1700000001500,"updated_ms":1700000000000})",
         "upload events (kvo_upload2mgr.2.so): sink https, queued 300 (18000 bytes), sent 12, "
         "dropped 3, failures 2, last error \"HTTP 500\", next retry 2023-11-14 22:13:21 "
         "(in 1.5 s), as of 2023-11-14 22:13:20"},
        {"healthy", 0,
         R"({"sink":"file","queued":0,"queued_bytes":0,"sent":5,"dropped":0,"failures":0,"last_error":"","next_retry_ms":0,"updated_ms":1699999990000})",
         "upload events (kvo_upload2mgr.2.so): sink file, queued 0 (0 bytes), sent 5, dropped 0, "
         "failures 0, last error none, next retry none, as of 2023-11-14 22:13:10"},
        {"dumps, some not sent again", 0,
         R"({"sink":"multipart","queued":0,"queued_bytes":0,"sent":40,"dropped":0,"skipped":90,"failures":0,"last_error":"","next_retry_ms":0,"updated_ms":1699999990000})",
         "upload events (kvo_upload2mgr.2.so): sink multipart, queued 0 (0 bytes), sent 40, "
         "dropped 0, skipped 90 (already sent), failures 0, last error none, next retry none, "
         "as of 2023-11-14 22:13:10"},
        {"spool refusing writes", 0,
         R"({"sink":"https","queued":0,"queued_bytes":0,"sent":5,"dropped":0,"write_failures":99,"last_write_error":"No space left on device","last_write_error_ms":1699999995000,"set_aside":0,"damaged_skipped":0,"failures":0,"last_error":"","next_retry_ms":0,"updated_ms":1700000000000})",
         "upload events (kvo_upload2mgr.2.so): sink https, queued 0 (0 bytes), sent 5, dropped 0, "
         "spool write failures 99 (last \"No space left on device\" at 2023-11-14 22:13:15), "
         "failures 0, last error none, next retry none, as of 2023-11-14 22:13:20"},
        {"spool writing, entries set aside and damaged records passed over at its open", 0,
         R"({"sink":"https","queued":2,"queued_bytes":60,"sent":5,"dropped":0,"write_failures":0,"last_write_error":"","last_write_error_ms":0,"set_aside":3,"damaged_skipped":1,"failures":0,"last_error":"","next_retry_ms":0})",
         "upload events (kvo_upload2mgr.2.so): sink https, queued 2 (60 bytes), sent 5, dropped 0, "
         "spool write failures 0, foreign entries set aside 3, damaged records passed over 1, "
         "failures 0, last error none, next retry none"},
        {"https with its local history", 0,
         R"({"sink":"https","queued":0,"queued_bytes":0,"sent":5,"dropped":0,"history":"events.jsonl","history_written":5,"history_not_written":0,"history_last_error":"","failures":0,"last_error":"","next_retry_ms":0})",
         "upload events (kvo_upload2mgr.2.so): sink https, queued 0 (0 bytes), sent 5, dropped 0, "
         "local history events.jsonl, failures 0, last error none, next retry none"},
        {"kafka, its local history failing", 0,
         R"({"sink":"kafka","queued":0,"queued_bytes":0,"sent":9,"dropped":0,"history":"events.jsonl","history_written":2,"history_not_written":7,"history_last_error":"cannot write events.jsonl: No space left on device","failures":0,"last_error":"","next_retry_ms":0})",
         "upload events (kvo_upload2mgr.2.so): sink kafka, queued 0 (0 bytes), sent 9, dropped 0, "
         "local history events.jsonl (7 not written, failing: \"cannot write events.jsonl: No "
         "space left on device\"), failures 0, last error none, next retry none"},
        {"https, no local history", 0,
         R"({"sink":"https","queued":0,"queued_bytes":0,"sent":1,"dropped":0,"history":"off","failures":0,"last_error":"","next_retry_ms":0})",
         "upload events (kvo_upload2mgr.2.so): sink https, queued 0 (0 bytes), sent 1, dropped 0, "
         "local history off, failures 0, last error none, next retry none"},
        {"retry time passed", 0, R"({"sink":"kafka","next_retry_ms":1699999999000})",
         "upload events (kvo_upload2mgr.2.so): sink kafka, queued ? (? bytes), sent ?, dropped ?, "
         "failures ?, last error none, next retry 2023-11-14 22:13:19 (due)"},
        {"not yet run", ENOENT, "", "upload events (kvo_upload2mgr.2.so): has not run (no var/upload/status.json)"},
        {"refused file", EINVAL, "",
         "upload events (kvo_upload2mgr.2.so): status unreadable: X is not a regular file"},
        {"not JSON", 0, "{\"sink\":",
         "upload events (kvo_upload2mgr.2.so): status unreadable: var/upload/status.json is not a JSON object"},
        {"JSON but not an object", 0, "[]",
         "upload events (kvo_upload2mgr.2.so): status unreadable: var/upload/status.json is not a JSON object"},
    };
    for (auto &c : cases)
        EXPECT_EQ(ctl_upload_status_line(label, rel, c.rc, c.text, "X is not a regular file", now),
                  c.line)
            << c.what;
}

// Errors come back as positive errno values, a different one for each kind of refusal, with the
// explanation in err. out and err are reused throughout, so each check sees what the latest call
// left in them.
TEST(CtlReadRegular, RefusesFifosLinksAndLargeFilesWithoutBlocking)
{
    ctl_tmp t;
    std::string out, err;
    put_file(t.up("status.json"), "{\"sent\":1}\n");
    EXPECT_EQ(ctl_read_regular(t.up("status.json"), 100, out, err), 0) << err;
    EXPECT_EQ(out, "{\"sent\":1}\n");

    EXPECT_EQ(ctl_read_regular(t.up("nope.json"), 100, out, err), ENOENT);

    /* No writer ever opens this FIFO: a blocking open would hang here. */
    ASSERT_EQ(mkfifo(t.up("fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(ctl_read_regular(t.up("fifo.json"), 100, out, err), EINVAL);
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;

    ASSERT_EQ(symlink(t.up("status.json").c_str(), t.up("link.json").c_str()), 0);
    // The link leads to a file that was read successfully above, so ELOOP can only be about the
    // link itself.
    EXPECT_EQ(ctl_read_regular(t.up("link.json"), 100, out, err), ELOOP);
    EXPECT_NE(err.find("is a symbolic link"), std::string::npos) << err;

    // One byte over the limit of 100.
    put_file(t.up("big.json"), std::string(101, ' '));
    EXPECT_EQ(ctl_read_regular(t.up("big.json"), 100, out, err), EFBIG);
    // A file that is too large yields nothing at all, not its first 100 bytes.
    EXPECT_EQ(out, "");
    /* /dev/zero is a device with no size: refused as not regular, not read forever. */
    EXPECT_EQ(ctl_read_regular("/dev/zero", 100, out, err), EINVAL);
}

TEST(CtlStatusProgram, ShowsTheUploadCountersWhileTheAgentIsDown)
{
    ctl_tmp t;
    put_file(t.up("status.json"),
             R"({"sink":"file","queued":2,"queued_bytes":80,"sent":7,"dropped":1,"failures":0,"last_error":"","next_retry_ms":0,"updated_ms":0})"
             "\n");
    ASSERT_EQ(mkfifo(t.up("files_status.json").c_str(), 0600), 0);
    ctl_run r = ctl_exec(t, {"status"});
    EXPECT_EQ(r.code, CTL_NOT_RUNNING) << r.err;
    EXPECT_NE(r.err.find("kvo-agent is not running"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\ndelivery:\n"
                         "upload events (kvo_upload2mgr.2.so): sink file, queued 2 (80 bytes), "
                         "sent 7, dropped 1, failures 0, last error none, next retry none\n"
                         "upload dumps (kvo_file_upload.30.so): status unreadable: " +
                         t.up("files_status.json") + " is not a regular file; not reading it\n"),
              std::string::npos)
        << r.out;

    unlink(t.up("files_status.json").c_str());
    r = ctl_exec(t, {"status"});
    EXPECT_NE(r.out.find("upload dumps (kvo_file_upload.30.so): has not run (no "
                         "var/upload/files_status.json)\n"),
              std::string::npos)
        << r.out;
}

} // namespace
