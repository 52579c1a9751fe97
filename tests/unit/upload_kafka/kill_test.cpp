/* The real upload plugin, loaded by an agent stand-in process, delivering to
 * the mock cluster of this test process: the stand-in is killed with
 * SIGKILL with envelopes spooled, a second one takes over the same install
 * tree, and the topic is read back.
 *
 * With the cluster down until after the kill nothing can have been
 * delivered before it, so the topic must hold every envelope exactly once,
 * in order. With the cluster up, the kill may fall between a delivery and
 * its acknowledgement: then an envelope may come twice, but every one must
 * arrive whole and the first copies in order. */
#include "kafka_mock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <iterator>

extern char **environ;

namespace {

struct standin {
    pid_t pid = -1;
    FILE *out = nullptr;
};

/* Starts the stand-in with envelopes first .. first+count-1 and waits for
 * its "spooled". */
standin start_standin(const std::string &root, int first, int count)
{
    standin s;
    int fds[2];
    if (pipe(fds) != 0)
        return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string a = std::to_string(first), b = std::to_string(count);
    char *argv[] = {(char *)KAFKA_STANDIN, (char *)root.c_str(), (char *)KAFKA_PLUGIN,
                    (char *)a.c_str(), (char *)b.c_str(), nullptr};
    if (posix_spawn(&s.pid, KAFKA_STANDIN, &fa, nullptr, argv, environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    s.out = fdopen(fds[0], "r");
    char line[64] = "";
    if (s.pid > 0 && (!fgets(line, sizeof(line), s.out) || strcmp(line, "spooled\n") != 0)) {
        ADD_FAILURE() << "the stand-in did not spool its envelopes";
    }
    return s;
}

void end_standin(standin &s, int sig)
{
    if (s.pid > 0) {
        kill(s.pid, sig);
        int st = 0;
        waitpid(s.pid, &st, 0);
    }
    if (s.out)
        fclose(s.out);
    s = standin();
}

std::string expected_envelope(int i)
{
    char text[256];
    snprintf(text, sizeof(text),
             "{\"send_time\":\"2026-01-02 03:04:05\",\"host_uuid\":\"uuid-kill\","
             "\"seq_id\":\"%d\",\"message\":\"{\\\"n\\\":%d}\"}",
             i, i);
    return text;
}

/* The failed rounds the sender has counted in its status file; -1 while
 * there is none (or it cannot be read). */
int sender_failures(const std::string &root)
{
    std::ifstream f(root + "/var/upload/status.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    cJSON *o = cJSON_Parse(text.c_str());
    cJSON *n = o != nullptr ? cJSON_GetObjectItem(o, "failures") : nullptr;
    int failures = cJSON_IsNumber(n) ? n->valueint : -1;
    cJSON_Delete(o);
    return failures;
}

/* Waits until the sender has failed at least n rounds (a generous deadline
 * is the failure bound, not a pause). */
bool wait_sender_failures(const std::string &root, int n)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sender_failures(root) < n) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

class KafkaKillTest : public KafkaSinkTest {
protected:
    tmp_dir root;

    void SetUp() override
    {
        KafkaSinkTest::SetUp();
        std::filesystem::create_directories(root.path + "/config");
        settings(1000);
    }

    /* A short message timeout makes rounds fail fast while the cluster is
     * down. A stand-in that must deliver gets a long one: a message that
     * times out after it was sent (on a host too busy to read the answer)
     * may be in the topic already, and is then produced again, repeated
     * and behind later ones. That is the documented price of a timeout,
     * not what a kill must cost. */
    void settings(int message_timeout_ms)
    {
        root.write("config/upload.ini",
                   "[kafka]\nbrokers = " + bootstraps + "\ntopic = " + k_topic +
                       "\nmessage_timeout_ms = " + std::to_string(message_timeout_ms) +
                       "\nflush_timeout_ms = 200\n"
                       "[spool]\nretry_first_ms = 100\nretry_max_ms = 400\n",
                   0600);
    }

    /* Reads the topic until every one of envelopes 0 .. n-1 has arrived at
     * least once; returns all copies in partition order. */
    std::vector<std::string> wait_for_all(int n)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> got;
        while (std::chrono::steady_clock::now() < limit) {
            int64_t m = stored();
            if (m >= n) {
                got = values_of(read_back((size_t)m), "uuid-kill");
                std::set<std::string> distinct(got.begin(), got.end());
                if ((int)distinct.size() >= n)
                    return got;
            }
            usleep(200 * 1000);
        }
        ADD_FAILURE() << "not every envelope arrived";
        return got;
    }
};

TEST_F(KafkaKillTest, KilledWhileTheClusterIsDownEverythingArrivesOnceAfterTheRestart)
{
    brokers(0);
    standin first = start_standin(root.path, 0, 40);
    /* Its sender has tried and failed a batch or two. */
    EXPECT_TRUE(wait_sender_failures(root.path, 2)) << "the sender never failed a round";
    end_standin(first, SIGKILL);
    brokers(1);
    settings(120000);

    standin second = start_standin(root.path, 0, 0);
    std::vector<std::string> got = wait_for_all(40);
    end_standin(second, SIGTERM);
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++)
        want.push_back(expected_envelope(i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(stored(), 40);
}

TEST_F(KafkaKillTest, KilledInMidDeliveryEveryEnvelopeArrivesWholeAndInOrder)
{
    settings(120000);
    standin first = start_standin(root.path, 0, 60);
    end_standin(first, SIGKILL); /* at once: some delivered, some not, some unacknowledged */

    standin second = start_standin(root.path, 60, 20);
    std::vector<std::string> got = wait_for_all(80);
    end_standin(second, SIGTERM);

    /* Whole: each copy is exactly one of the envelopes handed over. First
     * copies in order: a repeat only ever re-sends from the oldest
     * unacknowledged envelope on. */
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    for (const std::string &v : got) {
        cJSON *j = cJSON_Parse(v.c_str());
        ASSERT_NE(j, nullptr) << v;
        int n = atoi(cJSON_GetObjectItem(j, "seq_id")->valuestring);
        cJSON_Delete(j);
        ASSERT_EQ(v, expected_envelope(n));
        if (seen.insert(v).second)
            firsts.push_back(v);
    }
    std::vector<std::string> want;
    for (int i = 0; i < 80; i++)
        want.push_back(expected_envelope(i));
    EXPECT_EQ(firsts, want);
}

} // namespace
