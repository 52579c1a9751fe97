/* The Kafka sink on librdkafka's mock cluster: three brokers inside this
 * process that the tests take down and bring back, and a consumer that
 * reads the topic back to check what reached it.
 *
 * librdkafka keeps its own real-time clock, so these tests wait for
 * outcomes (with a generous limit) instead of stepping a virtual clock; no
 * assertion depends on how long anything took. */
#include "kafka_mock.h"

namespace {

/* ---- Delivery ------------------------------------------------------------ */

TEST_F(KafkaSinkTest, DeliversEveryEnvelopeInOrderKeyedByHostUuid)
{
    open(settings());
    std::vector<std::string> host_a, host_b, keyless;
    for (int i = 0; i < 60; i++) {
        // The remainder of i picks the host, so each of the three gets 20 envelopes: i = 3 goes to
        // uuid-a, 4 to uuid-b, and 5 carries no uuid at all.
        const char *uuid = i % 3 == 0 ? "uuid-a" : i % 3 == 1 ? "uuid-b" : nullptr;
        std::string e = envelope(uuid, i);
        (i % 3 == 0 ? host_a : i % 3 == 1 ? host_b : keyless).push_back(e);
        // Ids run from 100 to 159 rather than from 0, so an acknowledgement that reported a
        // position instead of the caller's id would fail the each_once check.
        produce(100 + i, e);
    }
    // The wait counts every acknowledgement, good or bad. A failed delivery therefore ends it at
    // once and shows up in the ok() check below, instead of running into the time limit.
    ASSERT_TRUE(pump([&] { return got.list.size() == 60; }));
    EXPECT_EQ(got.ok(), 60u);
    EXPECT_TRUE(got.each_once(100, 60));
    EXPECT_EQ(kafka_sink_in_flight(sink), 0u);

    std::vector<consumed> all = read_back(60);
    ASSERT_EQ(all.size(), 60u);
    EXPECT_EQ(values_of(all, "uuid-a"), host_a);
    EXPECT_EQ(values_of(all, "uuid-b"), host_b);
    /* An envelope without host_uuid is keyed by the configured uuid. */
    EXPECT_EQ(values_of(all, "fallback-uuid"), keyless);
    /* One key, one partition: the consumers downstream see a host in order. */
    std::map<std::string, std::set<int32_t>> parts;
    // Collects the partitions seen for each key. Kafka keeps order only within a partition, so a
    // key spread over two of them would lose its order even if every envelope arrived.
    for (const consumed &m : all)
        parts[m.key].insert(m.partition);
    for (const auto &kp : parts)
        EXPECT_EQ(kp.second.size(), 1u) << kp.first;
    // read_back was asked for 60 messages only; the stored count is what would reveal a 61st, such
    // as a second copy from a retry.
    EXPECT_EQ(stored(), 60);
}

TEST_F(KafkaSinkTest, BrokersDownThenBackAcknowledgesOnlyAfterDelivery)
{
    open(settings());
    /* Connected first, so the outage hits a producer in mid-flight. */
    produce(1, envelope("uuid-a", 1));
    ASSERT_TRUE(pump([&] { return got.ok() == 1; }));

    brokers(0);
    // Envelope 1 is already in the topic from before the outage, so the expected list starts with
    // it and the final read asks for 30, not 29.
    std::vector<std::string> sent{envelope("uuid-a", 1)};
    for (int i = 2; i <= 30; i++) {
        sent.push_back(envelope("uuid-a", i));
        produce(i, sent.back());
    }
    // A fixed pause, because there is no event to wait for: the check is that nothing gets settled
    // while the brokers are away.
    pump_for(1500);
    EXPECT_EQ(got.list.size(), 1u) << "a message was settled while every broker was down";
    // Ids 2 to 30 are still held, which makes 29; id 1 left the count when it was acknowledged.
    EXPECT_EQ(kafka_sink_in_flight(sink), 29u);

    brokers(1);
    // got.list was not cleared after the first message, so 30 covers id 1 together with the 29
    // that waited out the outage.
    ASSERT_TRUE(pump([&] { return got.list.size() == 30; }));
    EXPECT_EQ(got.ok(), 30u);
    EXPECT_TRUE(got.each_once(1, 30));
    std::vector<consumed> all = read_back(30);
    EXPECT_EQ(values_of(all, "uuid-a"), sent);
    EXPECT_EQ(stored(), 30);
}

TEST_F(KafkaSinkTest, RefusedProduceRequestsAreRetriedWithoutDoubles)
{
    open(settings());
    /* Errors a broker gives while replicas catch up or leadership moves,
     * and a dropped connection: the idempotent producer retries each. */
    rd_kafka_mock_push_request_errors(mc, 0 /* Produce */, 5,
                                      RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                      RD_KAFKA_RESP_ERR__TRANSPORT,
                                      RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION,
                                      RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT,
                                      RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
    std::vector<std::string> sent;
    for (int i = 0; i < 40; i++) {
        sent.push_back(envelope("uuid-a", i));
        produce(i, sent.back());
        // Polls after i = 9, 19, 29 and 39. Sent without a break, the forty could share one
        // request and use up only the first of the queued errors.
        if (i % 10 == 9)
            kafka_sink_poll(sink, 20); /* several requests, so several errors hit */
    }
    ASSERT_TRUE(pump([&] { return got.list.size() == 40; }));
    EXPECT_EQ(got.ok(), 40u);
    EXPECT_TRUE(got.each_once(0, 40));
    std::vector<consumed> all = read_back(40);
    // Comparing the whole list in order catches a retried batch that was overtaken by a later one;
    // the stored count after it catches a batch written twice.
    EXPECT_EQ(values_of(all, "uuid-a"), sent);
    EXPECT_EQ(stored(), 40);
}

TEST_F(KafkaSinkTest, TimedOutMessagesFailAndAreDeliveredWhenOfferedAgain)
{
    kafka_sink_settings s = settings();
    // The brokers stay down until all five are settled, so running out of this one second is the
    // way these messages are meant to end. A short limit keeps the wait short.
    s.message_timeout_ms = 1000;
    open(s);
    brokers(0);
    for (int i = 0; i < 5; i++)
        produce(i, envelope("uuid-a", i));
    ASSERT_TRUE(pump([&] { return got.list.size() == 5; }));
    EXPECT_EQ(got.failed(), 5u);
    EXPECT_TRUE(got.each_once(0, 5));
    for (const ack_record &a : got.list)
        EXPECT_EQ(a.result, KAFKA_SINK_ERR_DELIVERY);
    char last[512];
    kafka_sink_last_error(sink, last, sizeof(last));
    EXPECT_NE(last[0], 0);

    /* The caller still holds them and offers again what has not been
     * delivered, as the sender does after its back-off, until the cluster
     * (back now, the producer reconnecting) has taken every one. */
    brokers(1);
    std::vector<std::string> sent;
    for (int i = 0; i < 5; i++)
        sent.push_back(envelope("uuid-a", i));
    std::set<uint64_t> delivered;
    // Each round offers only the ids not yet delivered. If 0 and 1 succeed and 2 to 4 time out,
    // the next round offers three. Twenty rounds bound the loop should the cluster never recover.
    for (int round = 0; round < 20 && delivered.size() < 5; round++) {
        // Cleared each round so that the size can be compared with the number offered in this
        // round alone.
        got.list.clear();
        int offered = 0;
        for (int i = 0; i < 5; i++)
            if (!delivered.count(i)) {
                produce(i, sent[i]);
                offered++;
            }
        // Every id offered must be settled, either way, before the next round. The sink refuses an
        // id that is still in flight, so offering it again earlier would fail.
        ASSERT_TRUE(pump([&] { return (int)got.list.size() == offered; }));
        for (const ack_record &a : got.list)
            if (a.result == 0)
                delivered.insert(a.id);
    }
    ASSERT_EQ(delivered.size(), 5u);
    kafka_sink_last_error(sink, last, sizeof(last));
    EXPECT_STREQ(last, "");
    /* A message the agent timed out after the broker stored it comes twice
     * (at least once); the first copies are all there, in order. */
    int64_t n = stored();
    // Only a lower bound holds here. A message may have been stored although its acknowledgement
    // came too late, and the next round then stored it again.
    EXPECT_GE(n, 5);
    std::vector<std::string> firsts;
    // Keeps the first copy of each value in the order read: copies 0, 1, 0, 1, 2 become 0, 1, 2,
    // which is then compared with what was sent.
    for (const std::string &v : values_of(read_back((size_t)n), "uuid-a"))
        if (std::find(firsts.begin(), firsts.end(), v) == firsts.end())
            firsts.push_back(v);
    EXPECT_EQ(firsts, sent);
}

TEST_F(KafkaSinkTest, AFatalProducerErrorFailsWhatItHeldAndAFreshProducerDelivers)
{
    open(settings());
    // With the brokers down the six messages cannot be delivered, so the sink still holds all of
    // them when the fatal error is raised.
    brokers(0);
    for (int i = 0; i < 6; i++)
        produce(i, envelope("uuid-a", i));
    // This pointer is for the call below only. The sink may replace its producer while it is
    // pumped, so the handle has to be fetched again afterwards.
    void *first = kafka_sink_client(sink);
    /* The idempotent producer's own fatal fault: its sequence state is lost. */
    ASSERT_EQ(rd_kafka_test_fatal_error((rd_kafka_t *)first,
                                        RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
                                        "raised by the test"),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    // A producer in the fatal state delivers nothing more, so the sink itself has to report the
    // six as failed. Otherwise the caller would wait for them without end.
    ASSERT_TRUE(pump([&] { return got.list.size() == 6; }));
    EXPECT_EQ(got.failed(), 6u);
    EXPECT_TRUE(got.each_once(0, 6));
    EXPECT_NE(all_log().find("fatal producer error"), std::string::npos);
    EXPECT_NE(kafka_sink_client(sink), nullptr);

    brokers(1);
    // Ids 0 to 5 are settled and may be used again; clearing the list keeps their earlier failures
    // out of the counts for the second attempt.
    got.list.clear();
    std::vector<std::string> sent;
    for (int i = 0; i < 6; i++) {
        sent.push_back(envelope("uuid-a", i));
        produce(i, sent.back());
    }
    ASSERT_TRUE(pump([&] { return got.list.size() == 6; }));
    EXPECT_EQ(got.ok(), 6u);
    EXPECT_EQ(values_of(read_back(6), "uuid-a"), sent);
    // Six and not twelve: nothing from the failed producer reached the topic, so each envelope is
    // there once.
    EXPECT_EQ(stored(), 6);
}

TEST_F(KafkaSinkTest, CloseWhileBrokersAreDownSettlesEveryMessageAsFailed)
{
    kafka_sink_settings s = settings();
    // Closing gives queued messages a last chance to go out. With no broker to take them that
    // chance is wasted, so it is kept short.
    s.flush_timeout_ms = 200;
    open(s);
    brokers(0);
    for (int i = 0; i < 8; i++)
        produce(i, envelope("uuid-a", i));
    kafka_sink_close(sink);
    sink = nullptr;
    // Nothing is pumped after the close, so all eight acknowledgements must have been handed over
    // before kafka_sink_close returned. The callback's target has to stay valid until then.
    EXPECT_EQ(got.failed(), 8u);
    EXPECT_TRUE(got.each_once(0, 8));
}

TEST_F(KafkaSinkTest, AnIdStillInFlightIsNotQueuedTwice)
{
    open(settings());
    brokers(0);
    std::string e = envelope("uuid-a", 1);
    produce(7, e);
    // Calls the sink directly because a refusal is expected. Accepting id 7 again would put two
    // copies in the queue and leave it unclear which one an acknowledgement belongs to.
    EXPECT_EQ(kafka_sink_produce(sink, 7, e.data(), (uint32_t)e.size()), KAFKA_SINK_ERR_ARG);
    // The refused call must leave the first copy alone: still one message in flight, which is
    // delivered once the brokers return.
    EXPECT_EQ(kafka_sink_in_flight(sink), 1u);
    brokers(1);
    ASSERT_TRUE(pump([&] { return got.list.size() == 1; }));
    EXPECT_EQ(stored(), 1);
}

/* ---- Secrets ------------------------------------------------------------- */


TEST_F(KafkaSinkTest, SaslPasswordIsReadFromItsFileAndNeverLogged)
{
    tmp_dir d;
    const std::string secret = "s3cr3t-Pa55-word";
    kafka_sink_settings s = settings();
    snprintf(s.security_protocol, sizeof(s.security_protocol), "sasl_plaintext");
    snprintf(s.sasl_mechanism, sizeof(s.sasl_mechanism), "PLAIN");
    snprintf(s.sasl_username, sizeof(s.sasl_username), "agent");
    // The file ends in a newline as an editor would leave it. The searches below use the password
    // without it, so they find it in either form.
    snprintf(s.sasl_password_file, sizeof(s.sasl_password_file), "%s",
             d.write("sasl.pw", secret + "\n", 0600).c_str());
    open(s);
    produce(1, envelope("uuid-a", 1));
    pump_for(1000);
    char last[512];
    // Read before the close, since the text is fetched through the sink, which is gone afterwards.
    kafka_sink_last_error(sink, last, sizeof(last));
    kafka_sink_close(sink);
    sink = nullptr;
    // Whether the login worked does not matter here, only that the message was settled once, by
    // the pump or by the close.
    EXPECT_EQ(got.list.size(), 1u);
    EXPECT_EQ(all_log().find(secret), std::string::npos) << all_log();
    EXPECT_EQ(std::string(last).find(secret), std::string::npos);
}

TEST_F(KafkaSinkTest, UnreadableSecretFilesStopTheOpenWithTheFileNamed)
{
    tmp_dir d;
    std::string good = d.write("good.pw", "pw", 0600);
    std::string link = d.path + "/link.pw";
    // The link points at a readable file with a password in it, so being a link is the one reason
    // left to refuse it.
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::string missing = d.path + "/missing.pw";
    std::string empty = d.write("empty.pw", "\n", 0600);
    // Four ways to have no usable secret: no file, a symbolic link, a directory, and a file
    // holding just a newline.
    for (const std::string &file : {missing, link, d.path, empty}) {
        kafka_sink_settings s = settings();
        snprintf(s.security_protocol, sizeof(s.security_protocol), "sasl_plaintext");
        snprintf(s.sasl_mechanism, sizeof(s.sasl_mechanism), "PLAIN");
        snprintf(s.sasl_username, sizeof(s.sasl_username), "agent");
        snprintf(s.sasl_password_file, sizeof(s.sasl_password_file), "%s", file.c_str());
        char why[512] = "";
        kafka_sink *k = kafka_sink_open(&s, on_ack, &got, why, sizeof(why));
        EXPECT_EQ(k, nullptr) << file;
        EXPECT_NE(std::string(why).find(file), std::string::npos) << why;
        // k is null whenever the test passes, so the close must accept null; it frees the sink
        // only if an open wrongly succeeded.
        kafka_sink_close(k);
    }
}

TEST_F(KafkaSinkTest, ATlsClientNeverFallsBackToPlaintextBrokers)
{
    /* The mock brokers speak plaintext only: a TLS client with a real CA
     * must fail its handshakes and deliver nothing. */
    tmp_dir d;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kvo-test-ca"
                      " -keyout " + d.path + "/ca.key -out " + d.path + "/ca.pem >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << "openssl could not make the test CA";
    kafka_sink_settings s = settings();
    snprintf(s.security_protocol, sizeof(s.security_protocol), "ssl");
    snprintf(s.ca_file, sizeof(s.ca_file), "%s/ca.pem", d.path.c_str());
    open(s);
    produce(1, envelope("uuid-a", 1));
    /* Pumped until a failed handshake is the sink's last error, however
     * long a busy machine takes to try one; the deadline only ends a test
     * in which none ever fails. */
    char last[512] = "";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::string(last).find("SSL") == std::string::npos && std::chrono::steady_clock::now() < end) {
        kafka_sink_poll(sink, 50);
        kafka_sink_last_error(sink, last, sizeof(last));
    }
    EXPECT_NE(std::string(last).find("SSL"), std::string::npos) << last;
    EXPECT_EQ(got.list.size(), 0u) << "settled while no broker could be reached";
    kafka_sink_close(sink);
    sink = nullptr;
    EXPECT_EQ(got.failed(), 1u);
    EXPECT_EQ(stored(), 0);
}

TEST_F(KafkaSinkTest, OpenRefusesTlsFilesThatDoNotExist)
{
    kafka_sink_settings s = settings();
    snprintf(s.security_protocol, sizeof(s.security_protocol), "ssl");
    // Unlike a failed handshake, which shows only once the client connects, a missing CA file must
    // make the open itself fail.
    snprintf(s.ca_file, sizeof(s.ca_file), "/nonexistent/ca.pem");
    char why[512] = "";
    kafka_sink *k = kafka_sink_open(&s, on_ack, &got, why, sizeof(why));
    EXPECT_EQ(k, nullptr);
    EXPECT_NE(why[0], 0);
    kafka_sink_close(k);
}

/* ---- Settings and keys (no cluster needed) ------------------------------- */

struct settings_case {
    const char *name;
    const char *ini;
    int32_t rc;
    const char *why_has; /* part of the reason, or the expected field check */
};

TEST(KafkaSinkSettings, LoadTable)
{
    const settings_case cases[] = {
        {"minimal", "[kafka]\nbrokers = b1:9092,b2:9092\ntopic = ev\n", 0, ""},
        {"no brokers", "[kafka]\ntopic = ev\n", KAFKA_SINK_ERR_SETTING, "brokers"},
        {"no topic", "[kafka]\nbrokers = b:1\n", KAFKA_SINK_ERR_SETTING, "topic"},
        {"other section only", "[server]\nbrokers = b:1\ntopic = ev\n", KAFKA_SINK_ERR_SETTING,
         "brokers"},
        {"bad protocol", "[kafka]\nbrokers = b:1\ntopic = t\nsecurity_protocol = tls\n",
         KAFKA_SINK_ERR_SETTING, "security_protocol"},
        {"sasl without password file",
         "[kafka]\nbrokers = b:1\ntopic = t\nsecurity_protocol = sasl_ssl\n"
         "sasl_mechanism = PLAIN\nsasl_username = u\n",
         KAFKA_SINK_ERR_SETTING, "sasl_password_file"},
        {"bad mechanism", "[kafka]\nbrokers = b:1\ntopic = t\nsasl_mechanism = GSSAPI\n",
         KAFKA_SINK_ERR_SETTING, "sasl_mechanism"},
        {"bad codec", "[kafka]\nbrokers = b:1\ntopic = t\ncompression = brotli\n",
         KAFKA_SINK_ERR_SETTING, "compression"},
        {"timeout too small", "[kafka]\nbrokers = b:1\ntopic = t\nmessage_timeout_ms = 10\n",
         KAFKA_SINK_ERR_SETTING, "message_timeout_ms"},
        {"timeout not a number",
         "[kafka]\nbrokers = b:1\ntopic = t\nmessage_timeout_ms = 30s\n",
         KAFKA_SINK_ERR_SETTING, "message_timeout_ms"},
        {"queue zero", "[kafka]\nbrokers = b:1\ntopic = t\nqueue_max_messages = 0\n",
         KAFKA_SINK_ERR_SETTING, "queue_max_messages"},
        {"message limit too small", "[kafka]\nbrokers = b:1\ntopic = t\nmessage_max_bytes = 10\n",
         KAFKA_SINK_ERR_SETTING, "message_max_bytes"},
    };
    tmp_dir d;
    for (const settings_case &c : cases) {
        // Each row overwrites the same file and loads it afresh, so no key carries over from the
        // row before.
        std::string p = d.write("upload.ini", c.ini, 0600);
        ini_file *ini = ini_file_load(p.c_str());
        ASSERT_NE(ini, nullptr) << c.name;
        kafka_sink_settings s;
        char why[512] = "";
        EXPECT_EQ(kafka_sink_settings_load(ini, &s, why, sizeof(why)), c.rc) << c.name;
        EXPECT_NE(std::string(why).find(c.why_has), std::string::npos) << c.name << ": " << why;
        ini_file_free(ini);
    }
}

TEST(KafkaSinkSettings, EveryKeyReachesItsFieldAndPathsAreMadeAbsolute)
{
    tmp_dir d;
    // Gives the path settings a known base: a relative path is expected below its config
    // directory, and one starting with @/ below its bin directory.
    obx_set_root(d.path.c_str());
    std::string p = d.write("upload.ini",
                            "[kafka]\nbrokers = k1:9093\ntopic = fleet\nhost_uuid = u-1\n"
                            "client_id = agent-7\nsecurity_protocol = sasl_ssl\n"
                            "ca_file = certs/ca.pem\nclient_cert = @/../certs/c.pem\n"
                            "client_key = /etc/kvo/k.pem\nkey_password_file = key.pw\n"
                            "sasl_mechanism = SCRAM-SHA-512\nsasl_username = fleet-user\n"
                            "sasl_password_file = sasl.pw\ncompression = zstd\n"
                            "message_timeout_ms = 60000\nlinger_ms = 20\n"
                            "flush_timeout_ms = 1500\nqueue_max_messages = 5000\n"
                            "message_max_bytes = 2097152\n",
                            0600);
    ini_file *ini = ini_file_load(p.c_str());
    ASSERT_NE(ini, nullptr);
    kafka_sink_settings s;
    char why[512] = "";
    ASSERT_EQ(kafka_sink_settings_load(ini, &s, why, sizeof(why)), 0) << why;
    // Freed before any field is looked at, so the settings must hold their own copies of the text
    // and not point into the parsed file.
    ini_file_free(ini);
    // The root outlives this test, so it is put back before the checks. The paths below were made
    // absolute during the load and do not change with it.
    obx_set_root(nullptr);
    EXPECT_STREQ(s.brokers, "k1:9093");
    EXPECT_STREQ(s.topic, "fleet");
    EXPECT_STREQ(s.host_uuid, "u-1");
    EXPECT_STREQ(s.client_id, "agent-7");
    EXPECT_STREQ(s.security_protocol, "sasl_ssl");
    EXPECT_EQ(std::string(s.ca_file), d.path + "/config/certs/ca.pem");
    // The @/ becomes the bin directory and the rest is appended as written; the .. is kept, not
    // folded away.
    EXPECT_EQ(std::string(s.client_cert), d.path + "/bin/../certs/c.pem");
    // A path that is already absolute passes through unchanged.
    EXPECT_STREQ(s.client_key, "/etc/kvo/k.pem");
    EXPECT_EQ(std::string(s.key_password_file), d.path + "/config/key.pw");
    EXPECT_STREQ(s.sasl_mechanism, "SCRAM-SHA-512");
    EXPECT_STREQ(s.sasl_username, "fleet-user");
    EXPECT_EQ(std::string(s.sasl_password_file), d.path + "/config/sasl.pw");
    EXPECT_STREQ(s.compression, "zstd");
    EXPECT_EQ(s.message_timeout_ms, 60000);
    EXPECT_EQ(s.linger_ms, 20);
    EXPECT_EQ(s.flush_timeout_ms, 1500);
    EXPECT_EQ(s.queue_max_messages, 5000u);
    EXPECT_EQ(s.message_max_bytes, 2097152);
}

struct key_case {
    const char *name;
    const char *text;
    // Stands for the configured uuid, used when the text yields none.
    const char *fallback;
    const char *key;
};

TEST(KafkaSinkKey, TakenFromTheEnvelopeElseTheSetting)
{
    // Only a host_uuid that is text and sits at the top level of a JSON object counts. A number, a
    // nested one or one inside an array gives the fallback.
    const key_case cases[] = {
        {"envelope uuid", "{\"send_time\":\"x\",\"host_uuid\":\"3f2a-77\",\"seq_id\":\"1\"}", "fb",
         "3f2a-77"},
        {"no uuid key", "{\"seq_id\":\"1\"}", "fb", "fb"},
        {"empty uuid", "{\"host_uuid\":\"\"}", "fb", "fb"},
        {"uuid not text", "{\"host_uuid\":12}", "fb", "fb"},
        {"nested only", "{\"message\":{\"host_uuid\":\"inner\"}}", "fb", "fb"},
        {"not json", "host_uuid=abc", "fb", "fb"},
        {"array", "[{\"host_uuid\":\"a\"}]", "fb", "fb"},
        {"no fallback", "{}", "", ""},
    };
    for (const key_case &c : cases) {
        char out[128];
        // Text that is not JSON also returns 0: a malformed envelope still gets a key and can be
        // sent.
        EXPECT_EQ(kafka_sink_key_of(c.text, (uint32_t)strlen(c.text), c.fallback, out, sizeof(out)),
                  0)
            << c.name;
        EXPECT_STREQ(out, c.key) << c.name;
    }
    /* Only len bytes count: a text cut before its uuid has none. */
    const char *t = "{\"seq_id\":\"1\"}{\"host_uuid\":\"late\"}";
    char out[128];
    // The first object is exactly 14 bytes long, so the uuid in the second one lies outside the
    // given length and must not be found.
    EXPECT_EQ(kafka_sink_key_of(t, 14, "fb", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "fb");
    // The fallback has 15 characters and the buffer holds 4. It is refused rather than cut,
    // because a shortened key could send the host's envelopes to another partition.
    EXPECT_EQ(kafka_sink_key_of(t, 14, "a-long-fallback", out, 4), KAFKA_SINK_ERR_ARG);
}

} // namespace
