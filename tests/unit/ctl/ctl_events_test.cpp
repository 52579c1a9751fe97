/* kvo-ctl events: envelope decoding and the operator's line, the spool's
 * read-only walk, polls over a real spool and real sink files (order,
 * doubles, what --follow reads again), and the program's arguments, errors
 * and --follow ending on SIGTERM. */
#include <gtest/gtest.h>

#include <errno.h>

#include "ctl_test_util.h"
#include "kvo_ctl.h"

namespace {

/* The example envelope of docs/events.md, as it leaves the host. */
const char k_doc_envelope[] =
    R"({"send_time":"2023-11-14 23:13:20","send_timestamp":1700000000123,"host_uuid":"6f1c2a3b-4d5e-6f70-8192-a3b4c5d6e7f8","host_ip":"192.0.2.10","ip_list":"192.0.2.10,2001:db8::10","seq_id":"42","app_name":"zuld-windows","message":"{\"record_time\":\"2023-11-14 23:13:20\",\"record_timestamp\":1700000000123,\"event_id\":\"MEM_DETECTION\",\"event_name\":\"mem_detection\",\"dump_path\":\"/opt/kvo/var/mem_block/\",\"process_id\":2147480000,\"process_guid\":\"9007199254740993\",\"process_stime\":0,\"process_path\":\"/usr/bin/agent\",\"process_md5\":\"0123456789abcdef0123456789abcdef\",\"process_cmd_line\":\"agent --name \\\"x\\\"\",\"process_user_name\":\"u_agent\",\"current_dir\":\"/srv/agent\",\"revalidation\":2,\"parent_pid\":4000,\"parent_pguid\":\"p_77\",\"parent_ppath\":\"/usr/bin/parent\",\"parent_pcmd_line\":\"parent --name \\\"x\\\"\",\"parent_papp_type\":\"service:/system.slice/parent.service\",\"parent_puser_name\":\"u_parent\",\"parent_pgroup_name\":\"u_parent\",\"proc_trees\":[],\"rules\":[{\"rule_id\":\"MT_0001\",\"rule_name\":\"webshell_a\",\"rule_type\":\"webMemTrojan\",\"rule_version\":\"2.1\",\"score\":9,\"mem_block_md5\":\"\",\"description\":\"a \\\"quoted\\\" description\"},{\"rule_id\":\"MT_0004\",\"rule_name\":\"tool_d\",\"rule_type\":\"hackTool\",\"rule_version\":\"1.0\",\"score\":4,\"mem_block_md5\":\"\",\"description\":\"\"}]}"})";

// Runs each text through ctl_envelope_seq and checks one of two outcomes. A quoted and a bare
// integer both give the id, up to UINT64_MAX (18446744073709551615); one more than that is refused
// as not decimal rather than wrapped to 0. The reasons separate three stages: text that does not
// parse, JSON that is not an object, and an object whose seq_id is absent or unusable.
TEST(CtlEnvelopeSeq, TakesTheSeqIdOrSaysWhyNot)
{
    struct {
        const char *text;
        int rc;
        uint64_t seq;
        const char *why;
    } cases[] = {
        {k_doc_envelope, 0, 42, ""},
        {R"({"seq_id":"18446744073709551615"})", 0, UINT64_MAX, ""},
        {R"({"seq_id":7})", 0, 7, ""},
        {R"({"seq_id":"18446744073709551616"})", -1, 0, "seq_id is not a decimal number"},
        {R"({"seq_id":"-1"})", -1, 0, "seq_id is not a decimal number"},
        {R"({"seq_id":"12a"})", -1, 0, "seq_id is not a decimal number"},
        {R"({"seq_id":""})", -1, 0, "seq_id is not a decimal number"},
        {R"({"seq_id":1.5})", -1, 0, "seq_id is not a decimal number"},
        {R"({"seq":"3"})", -1, 0, "no seq_id"},
        {R"([1,2])", -1, 0, "not a JSON object"},
        {R"({"seq_id":"3")", -1, 0, "not JSON"},
        {"", -1, 0, "not JSON"},
    };
    for (auto &c : cases) {
        uint64_t seq = 0;
        std::string why;
        EXPECT_EQ(ctl_envelope_seq(c.text, seq, why), c.rc) << c.text;
        // On refusal only the reason is compared. What seq holds then is not part of what this
        // test pins down.
        if (c.rc == 0)
            EXPECT_EQ(seq, c.seq) << c.text;
        else
            EXPECT_EQ(why, c.why) << c.text;
    }
}

// The time at the start of the line is the envelope's send_time text copied as it is, not a
// converted timestamp: the case with send_time "t" prints "t", and a missing one prints "?". So
// these expectations hold in any time zone.
TEST(CtlEventLine, ShowsTimeKindProcessRulesAndState)
{
    // Fields that are absent or of the wrong type become "?" in place, and an empty or absent
    // rules list becomes "-", so the line keeps its shape. In the line-end case the path reaches
    // the event JSON as the two characters \n; envelope() doubles the backslash, the two JSON
    // decodings turn it into a real line feed, and the printed line must show \x0a instead of
    // breaking in two.
    struct {
        const char *what;
        std::string text;
        int delivered;
        const char *line;
    } cases[] = {
        {"documented detection", k_doc_envelope, 0,
         "2023-11-14 23:13:20 seq=42 MEM_DETECTION pid=2147480000 path=/usr/bin/agent "
         "rules=MT_0001:9,MT_0004:4 (spooled)"},
        {"delivered, no rules", envelope(5, detection(7, "/bin/x", "")), 1,
         "2024-05-01 10:00:00 seq=5 MEM_DETECTION pid=7 path=/bin/x rules=- (delivered)"},
        {"process event without a rules key",
         envelope(6, R"({"event_id":"PROC_X","process_id":8,"process_path":"/bin/y","proc_trees":[]})"), 0,
         "2024-05-01 10:00:00 seq=6 PROC_X pid=8 path=/bin/y rules=- (spooled)"},
        {"fractional score", envelope(9, detection(1, "/a", R"({"rule_id":"R_1","score":2.5})")), 0,
         "2024-05-01 10:00:00 seq=9 MEM_DETECTION pid=1 path=/a rules=R_1:2.5 (spooled)"},
        {"a line end and a tab in the path stay on the line",
         envelope(10, detection(2, "/tmp/a\\nb\\tc", "")), 0,
         "2024-05-01 10:00:00 seq=10 MEM_DETECTION pid=2 path=/tmp/a\\x0ab\\x09c rules=- (spooled)"},
        {"message not JSON", R"({"send_time":"t","seq_id":"3","message":"{oops"})", 0,
         "t seq=3 (message is not a JSON object) (spooled)"},
        {"no message", R"({"seq_id":"4"})", 1, "? seq=4 (no message) (delivered)"},
        {"keys of the wrong type", envelope(11, R"({"event_id":1,"process_id":"x","rules":[{"rule_id":2}]})"), 0,
         "2024-05-01 10:00:00 seq=11 ? pid=? path=? rules=?:? (spooled)"},
    };
    for (auto &c : cases) {
        uint64_t seq = 0;
        std::string why;
        // The id comes from the same text the line is made from, as ctl_event carries it beside
        // the envelope. ASSERT stops the test here, since a line built with a failed id would only
        // repeat the failure.
        ASSERT_EQ(ctl_envelope_seq(c.text, seq, why), 0) << c.what;
        EXPECT_EQ(ctl_event_line(ctl_event{seq, c.text, c.delivered}), c.line) << c.what;
    }
}

/* ---- The spool's read-only walk ------------------------------------------- */

struct walked {
    // Filled in step by collect(), so seqs[i] and texts[i] belong to the same record, in the order
    // visited.
    std::vector<uint64_t> seqs;
    std::vector<std::string> texts;
};

// The callback handed to spool_read_pending; arg is the walked that walk() passes. The text is
// copied by its length, so a payload need not end in a NUL, and the copy outlives the call. It
// returns 0 for every record.
int32_t collect(void *arg, uint64_t seq, const char *data, uint32_t len)
{
    walked *w = (walked *)arg;
    w->seqs.push_back(seq);
    w->texts.emplace_back(data, len);
    return 0;
}

// One walk of the "events" spool in dir, needing no spool handle, so it works with the writer open
// or closed. The result of the call goes to rc when the caller gives one: the number of records
// visited, or -1 on failure. Without rc a failed walk looks the same as an empty spool.
walked walk(const std::string &dir, uint64_t after = 0, int32_t *rc = nullptr)
{
    walked w;
    char why[256] = "";
    int32_t n = spool_read_pending(dir.c_str(), "events", after, collect, &w, why, sizeof why);
    if (rc)
        *rc = n;
    return w;
}

// Both ends are included: range(31, 100) holds 70 numbers. A from above to gives an empty vector.
std::vector<uint64_t> range(uint64_t from, uint64_t to)
{
    std::vector<uint64_t> v;
    for (uint64_t i = from; i <= to; i++)
        v.push_back(i);
    return v;
}

// Two lower bounds apply at once, the acknowledged position and the caller's after, and the higher
// one decides. The spool stays open for writing during the walks, as it does when the agent runs
// beside kvo-ctl.
TEST(SpoolReadPending, VisitsOnlyUnacknowledgedRecordsAboveAfterSeq)
{
    ctl_tmp t;
    /* Small segments, so the walk crosses and skips several. */
    spool *s = open_events_spool(t.up(), 64 * 1024);
    ASSERT_NE(s, nullptr);
    // Each record is a little over 3000 bytes, so at most 21 fit in 64 KiB and the 100 records
    // need at least five segments.
    std::string pad(3000, 'p');
    for (int i = 1; i <= 100; i++)
        spool_text(s, "r" + std::to_string(i) + pad);
    EXPECT_EQ(walk(t.up()).seqs, range(1, 100));
    // Acknowledging 30 covers every record up to and including 30, so the next walk begins at 31.
    ASSERT_EQ(spool_ack(s, 30), 0);
    walked w = walk(t.up());
    EXPECT_EQ(w.seqs, range(31, 100));
    // Ties a text to its number: a walk that skipped segments but miscounted could return the
    // right numbers with the wrong payloads.
    EXPECT_EQ(w.texts.front(), "r31" + pad);
    // With 30 acknowledged, after = 90 is the higher bound and leaves 91 to 100; after = 100, the
    // last record, leaves nothing, which is not an error.
    EXPECT_EQ(walk(t.up(), 90).seqs, range(91, 100));
    EXPECT_EQ(walk(t.up(), 100).seqs, std::vector<uint64_t>{});
    int32_t rc = 0;
    walk(t.up(), 55, &rc);
    // 100 - 55 = 45 records visited: the return value is a count, not the last number seen.
    EXPECT_EQ(rc, 45);
    spool_close(s);
}

TEST(SpoolReadPending, WritesNothingAndStopsAtATornRecord)
{
    ctl_tmp t;
    spool *s = open_events_spool(t.up());
    ASSERT_NE(s, nullptr);
    for (int i = 1; i <= 3; i++)
        spool_text(s, "{\"n\":" + std::to_string(i) + "}");
    spool_close(s);
    std::string seg = t.up("events.00000001.seg");
    /* A torn tail: a header promising more than is there. */
    std::string whole = read_file(seg);
    put_file(seg, whole.substr(0, whole.size() - 3));
    struct stat before, after;
    ASSERT_EQ(stat(seg.c_str(), &before), 0);
    EXPECT_EQ(walk(t.up()).seqs, range(1, 2));
    ASSERT_EQ(stat(seg.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "the walk must not cut the file";
    EXPECT_FALSE(std::filesystem::exists(t.up("events.ack.tmp")));

    /* A damaged payload (CRC mismatch) with whole records after it is
     * passed over, as the spool's open passes over it: the walk shows what
     * will be delivered. */
    std::string damaged = whole;
    damaged[SPOOL_RECORD_HEADER + 1] ^= 0x20;
    put_file(seg, damaged);
    EXPECT_EQ(walk(t.up()).seqs, range(2, 3));
    ASSERT_EQ(stat(seg.c_str(), &after), 0);
    EXPECT_EQ((size_t)after.st_size, damaged.size()) << "the walk must not cut the file";
}

// The missing-directory half calls spool_read_pending directly because walk() drops the
// explanation that is checked here.
TEST(SpoolReadPending, PassesOverFifosAndLinksAndSaysWhenTheDirectoryIsMissing)
{
    ctl_tmp t;
    spool *s = open_events_spool(t.up(), 64 * 1024);
    ASSERT_NE(s, nullptr);
    spool_text(s, "one");
    spool_close(s);
    /* A FIFO and a link where later segments would be: never waited on. */
    ASSERT_EQ(mkfifo(t.up("events.00000002.seg").c_str(), 0600), 0);
    // The link points at a good segment, so following it would show "one" a second time. The
    // single "one" expected below therefore proves that it was passed over.
    ASSERT_EQ(symlink(t.up("events.00000001.seg").c_str(), t.up("events.00000003.seg").c_str()), 0);
    EXPECT_EQ(walk(t.up()).texts, std::vector<std::string>{"one"});

    walked w;
    char why[256] = "";
    // Cleared first, so the ENOENT checked below can only come from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(spool_read_pending((t.path + "/nope").c_str(), "events", 0, collect, &w, why,
                                 sizeof why),
              -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::string(why).find("cannot open the spool directory"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(t.path + "/nope")) << "the walk must not create it";
}

/* ---- Polls over the spool and the sink's files ----------------------------- */

struct poller {
    // Kept from one lines() call to the next: what the first poll read and printed decides what
    // the second returns. A new poller starts over from the beginning of the spool and the files.
    ctl_events_state st;
    std::vector<std::string> problems;
    explicit poller(const ctl_tmp &t, uint64_t since = 0)
    {
        // since limits only what is printed. The spool position starts at 0 regardless, because it
        // counts spool records, while since is compared with the seq_id inside the envelopes; a
        // record numbered 1 may carry seq_id 6.
        st.upload_dir = t.up();
        st.spool_after = 0;
        st.printed_after = since;
    }
    // One poll, each event reduced to its id and a letter: "6d" for delivered, "7s" for still
    // spooled. problems is emptied first, so afterwards it describes the latest poll alone.
    std::vector<std::string> lines()
    {
        std::vector<ctl_event> ev;
        std::string err;
        problems.clear();
        // EXPECT rather than ASSERT, since the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(ctl_events_poll(st, ev, problems, err), 0) << err;
        std::vector<std::string> out;
        for (auto &e : ev)
            out.push_back(std::to_string(e.seq_id) + (e.delivered ? "d" : "s"));
        return out;
    }
};

// One line of a sink file: the envelope and its newline. A spool record carries the same text
// without the newline.
std::string jline(uint64_t seq) { return envelope(seq, detection(100, "/bin/p", "")) + "\n"; }

// The highest file number is the oldest, so reading goes events.2, events.1, events.jsonl and then
// the spool's leftovers. The two unusable envelopes are reported and skipped without stopping the
// poll or disturbing the order.
TEST(CtlEventsPoll, MergesSpoolAndRotatedFilesInOrderWithoutDoubles)
{
    ctl_tmp t;
    put_file(t.up("events.2.jsonl"), jline(1) + jline(2));
    put_file(t.up("events.1.jsonl"), jline(3) + "not json at all\n" + jline(4));
    /* 6 is in the file and still in the spool: a delivery whose head update
     * had not landed yet. */
    put_file(t.up("events.jsonl"), jline(5) + "\n" + jline(6));
    spool *s = open_events_spool(t.up());
    ASSERT_NE(s, nullptr);
    std::string six = jline(6);
    // The newline is cut off so that the spool holds exactly the envelope that the file holds as a
    // line.
    spool_text(s, six.substr(0, six.size() - 1));
    spool_text(s, envelope(7, detection(1, "/x", "")));
    spool_text(s, R"({"no_seq":1})");
    spool_close(s);

    poller p(t);
    // 6 appears once, as delivered: the copy in the sink file wins over the one in the spool.
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"1d", "2d", "3d", "4d", "5d", "6d", "7s"}));
    // Exactly two: the empty line between 5 and 6 in events.jsonl is passed over silently. The
    // count is asserted because the entries are indexed next.
    ASSERT_EQ(p.problems.size(), 2u);
    EXPECT_EQ(p.problems[0], "spool: envelope skipped (no seq_id): {\"no_seq\":1}");
    EXPECT_EQ(p.problems[1], "events.1.jsonl: envelope skipped (not JSON): not json at all");

    poller since(t, 4);
    EXPECT_EQ(since.lines(), (std::vector<std::string>{"5d", "6d", "7s"}));
}

// All polls go through the same poller, whose state plays the part of a running --follow.
TEST(CtlEventsPoll, AFollowingPollReadsOnlyWhatIsNew)
{
    ctl_tmp t;
    spool *s = open_events_spool(t.up());
    ASSERT_NE(s, nullptr);
    put_file(t.up("events.jsonl"), jline(1));
    spool_text(s, envelope(2, detection(1, "/x", "")));
    poller p(t);
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"1d", "2s"}));
    EXPECT_EQ(p.lines(), std::vector<std::string>{});

    /* 2 delivered (written, then acknowledged), 3 spooled, a line half
     * written: only 3 is new; the half line waits for its end. */
    std::string three = jline(3);
    put_file(t.up("events.jsonl"), jline(2) + three.substr(0, 20), true);
    ASSERT_EQ(spool_ack(s, 2), 0);
    spool_text(s, envelope(4, detection(1, "/x", "")));
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"4s"}));
    // The streamed problems[0] is evaluated only when the check fails, that is, when there is an
    // entry to show.
    EXPECT_TRUE(p.problems.empty()) << p.problems[0];

    /* The rest of the line arrives (3 came late: seq ids are taken as
     * increasing, so it is not shown again after 4), then a rotation:
     * events.jsonl becomes events.1.jsonl and is not read again. */
    put_file(t.up("events.jsonl"), three.substr(20) + jline(5), true);
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"5d"}));
    EXPECT_TRUE(p.problems.empty()) << p.problems[0];
    // A rename keeps the file's identity and size, so the poll can tell that events.1.jsonl is
    // what it has already read, and reads the new events.jsonl from its start.
    ASSERT_EQ(rename(t.up("events.jsonl").c_str(), t.up("events.1.jsonl").c_str()), 0);
    put_file(t.up("events.jsonl"), jline(6));
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"6d"}));
    spool_close(s);
}

// The current file is the FIFO and the newest rotated one is the link, so the poll has to get past
// both to reach events.2.jsonl. Envelope 1 lies behind the link as valid text; a "1d" in the
// result would mean the link was followed.
TEST(CtlEventsPoll, RefusesFifosAndLinksAmongTheSinkFilesWithoutBlocking)
{
    ctl_tmp t;
    ASSERT_EQ(mkfifo(t.up("events.jsonl").c_str(), 0600), 0);
    put_file(t.path + "/elsewhere.jsonl", jline(1));
    ASSERT_EQ(symlink((t.path + "/elsewhere.jsonl").c_str(), t.up("events.1.jsonl").c_str()), 0);
    put_file(t.up("events.2.jsonl"), jline(2));
    poller p(t);
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"2d"}));
    EXPECT_EQ(p.problems, (std::vector<std::string>{"events.jsonl: not a regular file, not read",
                                                     "events.1.jsonl: a symbolic link, not read"}));
}

// Calls ctl_events_poll itself, as poller::lines() expects success. The error comes back as a
// positive errno value, with the directory named in err.
TEST(CtlEventsPoll, AMissingUploadDirectoryIsAnError)
{
    ctl_tmp t;
    ctl_events_state st;
    st.upload_dir = t.path + "/no/var/upload";
    st.spool_after = st.printed_after = 0;
    std::vector<ctl_event> ev;
    std::vector<std::string> problems;
    std::string err;
    EXPECT_EQ(ctl_events_poll(st, ev, problems, err), ENOENT);
    EXPECT_NE(err.find("no upload directory at " + st.upload_dir), std::string::npos) << err;
}

/* ---- The program ------------------------------------------------------------ */

TEST(CtlEventsProgram, PrintsLinesOrJsonAndHonoursSince)
{
    ctl_tmp t;
    spool *s = open_events_spool(t.up());
    ASSERT_NE(s, nullptr);
    spool_text(s, k_doc_envelope);
    spool_text(s, envelope(43, detection(5, "/bin/z", R"({"rule_id":"R_9","score":3})")));
    spool_close(s);
    // A broken line in a sink file goes to stderr as a warning; the good events still go to stdout
    // and the exit code stays CTL_OK.
    put_file(t.up("events.jsonl"), "{broken\n");

    ctl_run r = ctl_exec(t, {"events"});
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    EXPECT_EQ(r.out,
              "2023-11-14 23:13:20 seq=42 MEM_DETECTION pid=2147480000 path=/usr/bin/agent "
              "rules=MT_0001:9,MT_0004:4 (spooled)\n"
              "2024-05-01 10:00:00 seq=43 MEM_DETECTION pid=5 path=/bin/z rules=R_9:3 (spooled)\n");
    EXPECT_EQ(r.err, "kvo-ctl: events.jsonl: envelope skipped (not JSON): {broken\n");

    // The bound is exclusive: --since 42 leaves out 42. With --json the envelope is printed as it
    // was stored, plus a newline, so the output can be compared with the text put in the spool.
    r = ctl_exec(t, {"events", "--since", "42", "--json"});
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    EXPECT_EQ(r.out, envelope(43, detection(5, "/bin/z", R"({"rule_id":"R_9","score":3})")) + "\n");

    r = ctl_exec(t, {"events", "--since", "43"});
    EXPECT_EQ(r.code, CTL_OK);
    EXPECT_EQ(r.out, "");
}

// The value 99999999999999999999 has only digits but exceeds UINT64_MAX, so it must be refused
// like -3 rather than clamped. Bad arguments give CTL_USAGE, while a tree without an upload
// directory gives CTL_FILE_ERROR.
TEST(CtlEventsProgram, BadArgumentsAndAMissingTreeAreClearErrors)
{
    ctl_tmp t;
    struct {
        std::vector<std::string> args;
        int code;
        const char *err;
    } cases[] = {
        {{"events", "--since"}, CTL_USAGE, "--since needs a sequence number"},
        {{"events", "--since", "-3"}, CTL_USAGE, "--since needs a decimal sequence number, not -3"},
        {{"events", "--since", "99999999999999999999"}, CTL_USAGE, "not 99999999999999999999"},
        {{"events", "--tail"}, CTL_USAGE, "unexpected argument --tail"},
    };
    for (auto &c : cases) {
        ctl_run r = ctl_exec(t, c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    ctl_run h = ctl_exec(t, {"events", "--help"});
    EXPECT_EQ(h.code, CTL_OK);
    EXPECT_NE(h.out.find("--since SEQ"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("--follow"), std::string::npos) << h.out;

    std::filesystem::remove_all(t.up());
    ctl_run r = ctl_exec(t, {"events"});
    EXPECT_EQ(r.code, CTL_FILE_ERROR);
    EXPECT_NE(r.err.find("no upload directory at " + t.up()), std::string::npos) << r.err;
}

TEST(CtlEventsProgram, FollowPrintsNewEnvelopesUntilSigterm)
{
    ctl_tmp t;
    spool *s = open_events_spool(t.up());
    ASSERT_NE(s, nullptr);
    spool_text(s, envelope(1, detection(1, "/a", "")));
    // Started with ctl_start, since ctl_exec waits for the program to end and --follow does not
    // end by itself.
    pid_t pid = ctl_start(t.path, {"--root", t.path, "events", "--follow"});
    // Rereads the whole output file each time. The space after the number in the searched texts
    // keeps "seq=1 " from matching seq=10 or higher.
    auto out_has = [&](const char *text) {
        return read_file(t.path + "/ctl.out").find(text) != std::string::npos;
    };
    // Envelope 2 is added only once 1 is on the output, so it has to come from a later poll.
    EXPECT_TRUE(wait_for([&] { return out_has("seq=1 "); }));
    spool_text(s, envelope(2, detection(2, "/b", "")));
    // Envelope 1 now shows up as delivered too. It was already printed as spooled, and the exact
    // comparison at the end proves that it is not printed again.
    put_file(t.up("events.jsonl"), envelope(1, detection(1, "/a", "")) + "\n");
    EXPECT_TRUE(wait_for([&] { return out_has("seq=2 "); }));
    // The program has to catch the signal and exit by itself: death by SIGTERM would make
    // ctl_finish report -1 instead of CTL_OK.
    kill(pid, SIGTERM);
    ctl_run r = ctl_finish(t.path, pid);
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    EXPECT_EQ(r.out, "2024-05-01 10:00:00 seq=1 MEM_DETECTION pid=1 path=/a rules=- (spooled)\n"
                     "2024-05-01 10:00:00 seq=2 MEM_DETECTION pid=2 path=/b rules=- (spooled)\n");
    spool_close(s);
}

} // namespace
