/* kvo-agent's messages to the service manager, received on a datagram
 * socket standing in for systemd's, and the health that feeds the watchdog. */
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "host/obxbase.h"
#include "platform/win32.h"
#include "plugin_host.h"
#include "service_notify.h"
#include "common/tmp_dir.h"

/* The manager's end: a bound datagram socket, by path or abstract name. */
struct fake_manager {
    int fd = -1;
    std::string name; /* what $NOTIFY_SOCKET would say */
    struct sockaddr_un addr = {};
    socklen_t addr_len = 0;

    explicit fake_manager(const std::string &socket_name) : name(socket_name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        else
            addr_len++;
        EXPECT_EQ(bind(fd, (struct sockaddr *)&addr, addr_len), 0) << strerror(errno);
    }
    ~fake_manager() { close(fd); }

    /* The next datagram, waited for up to a generous deadline; "" if none. */
    std::string next()
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return "";
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "" : std::string(buf, (size_t)n);
    }
    /* True when nothing arrived since the last next(): a marker sent now
     * must be the next datagram (the socket keeps their order). */
    bool nothing_pending()
    {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sendto(s, "marker", 6, 0, (struct sockaddr *)&addr, addr_len);
        close(s);
        return next() == "marker";
    }
};

TEST(service_notify, without_a_manager_every_call_is_a_no_op)
{
    service_notify sn;
    EXPECT_EQ(service_notify_open_from(&sn, nullptr, "1000000", nullptr, 0), 1);
    EXPECT_EQ(sn.fd, -1);
    EXPECT_EQ(service_notify_ready(&sn, "x"), 0);
    EXPECT_EQ(service_notify_status(&sn, "y"), 0);
    EXPECT_EQ(service_notify_watchdog(&sn, 10000000, 1), 0);
    EXPECT_EQ(service_notify_stopping(&sn, "z"), 0);
    service_notify_close(&sn);
    EXPECT_EQ(service_notify_open_from(&sn, "", nullptr, nullptr, 0), 1);
}

TEST(service_notify, unusable_socket_names_are_refused)
{
    const std::string too_long = "/" + std::string(sizeof(((struct sockaddr_un *)0)->sun_path), 'a');
    for (const char *name : {"relative/notify", "@", "/", too_long.c_str()}) {
        service_notify sn;
        EXPECT_EQ(service_notify_open_from(&sn, name, nullptr, nullptr, 0), -1) << name;
        EXPECT_EQ(sn.fd, -1) << name;
        EXPECT_EQ(service_notify_ready(&sn, "x"), 0) << name;
    }
}

TEST(service_notify, ready_status_and_stopping_reach_a_path_socket)
{
    tmp_dir dir("kvo_notify");
    fake_manager mgr(dir / "notify");
    service_notify sn;
    ASSERT_EQ(service_notify_open_from(&sn, mgr.name.c_str(), nullptr, nullptr, 0), 0);

    ASSERT_EQ(service_notify_ready(&sn, "running 1 plugin(s)"), 0);
    EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=running 1 plugin(s)");
    /* The same status again is not repeated; a new one is sent. */
    EXPECT_EQ(service_notify_status(&sn, "running 1 plugin(s)"), 0);
    EXPECT_TRUE(mgr.nothing_pending());
    EXPECT_EQ(service_notify_status(&sn, "memory scanning switched off"), 0);
    EXPECT_EQ(mgr.next(), "STATUS=memory scanning switched off");
    EXPECT_EQ(service_notify_stopping(&sn, "stopping the plugins"), 0);
    EXPECT_EQ(mgr.next(), "STOPPING=1\nSTATUS=stopping the plugins");
    /* Without a watchdog timeout no ping is ever sent. */
    EXPECT_EQ(service_notify_watchdog(&sn, 1000000000, 1), 0);
    EXPECT_TRUE(mgr.nothing_pending());
    service_notify_close(&sn);
}

TEST(service_notify, abstract_socket_name)
{
    std::string name = "@kvo-notify-test-" + std::to_string(getpid());
    fake_manager mgr(name);
    service_notify sn;
    ASSERT_EQ(service_notify_open_from(&sn, name.c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(service_notify_ready(&sn, "up"), 0);
    EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=up");
    service_notify_close(&sn);
}

struct watchdog_case {
    const char *usec;
    const char *pid; /* "self" for our own pid */
    uint64_t interval_ms;
};

TEST(service_notify, watchdog_interval_is_half_the_timeout_for_this_process_only)
{
    static const watchdog_case cases[] = {
        {"1000000", nullptr, 500}, {"1000000", "self", 500}, {"1000000", "", 500},
        {"1000000", "1", 0},       /* meant for another process */
        {"1000000", "x", 0},       {"0", nullptr, 0},     {"12x", nullptr, 0},
        {"-5", nullptr, 0},        {nullptr, nullptr, 0}, {"1500", nullptr, 1}, /* under 1 ms: 1 ms */
        {"99999999999999999999999", nullptr, 0},          /* overflow */
    };
    tmp_dir dir("kvo_notify");
    fake_manager mgr(dir / "notify");
    std::string self = std::to_string(getpid());
    for (const watchdog_case &c : cases) {
        const char *pid = c.pid && strcmp(c.pid, "self") == 0 ? self.c_str() : c.pid;
        service_notify sn;
        ASSERT_EQ(service_notify_open_from(&sn, mgr.name.c_str(), c.usec, pid, 0), 0);
        EXPECT_EQ(sn.watchdog_interval_ms, c.interval_ms) << (c.usec ? c.usec : "null") << " pid "
                                                           << (c.pid ? c.pid : "null");
        service_notify_close(&sn);
    }
}

TEST(service_notify, watchdog_pings_when_due_and_only_while_alive)
{
    tmp_dir dir("kvo_notify");
    fake_manager mgr(dir / "notify");
    service_notify sn;
    ASSERT_EQ(service_notify_open_from(&sn, mgr.name.c_str(), "1000000", nullptr, 10000), 0);

    EXPECT_EQ(service_notify_watchdog(&sn, 10499, 1), 0); /* not due yet */
    EXPECT_EQ(service_notify_watchdog(&sn, 10500, 1), 1);
    EXPECT_EQ(mgr.next(), "WATCHDOG=1");
    EXPECT_EQ(service_notify_watchdog(&sn, 10600, 1), 0); /* next one at 11000 */
    /* Due, but the plugins are not alive: nothing, however long it lasts. */
    EXPECT_EQ(service_notify_watchdog(&sn, 11000, 0), 0);
    EXPECT_EQ(service_notify_watchdog(&sn, 20000, 0), 0);
    EXPECT_TRUE(mgr.nothing_pending());
    /* Alive again: one ping at once, the next a full interval later. */
    EXPECT_EQ(service_notify_watchdog(&sn, 20001, 1), 1);
    EXPECT_EQ(mgr.next(), "WATCHDOG=1");
    EXPECT_EQ(service_notify_watchdog(&sn, 20500, 1), 0);
    EXPECT_EQ(service_notify_watchdog(&sn, 20501, 1), 1);
    EXPECT_EQ(mgr.next(), "WATCHDOG=1");
    service_notify_close(&sn);
}

TEST(service_notify, manager_gone_fails_the_send_without_blocking)
{
    tmp_dir dir("kvo_notify");
    service_notify sn;
    {
        fake_manager mgr(dir / "notify");
        ASSERT_EQ(service_notify_open_from(&sn, mgr.name.c_str(), "1000000", nullptr, 0), 0);
    }
    unlink((dir / "notify").c_str());
    EXPECT_EQ(service_notify_ready(&sn, "x"), -1);
    EXPECT_EQ(service_notify_watchdog(&sn, 1000, 1), 0);
    service_notify_close(&sn);
}

TEST(service_notify, open_takes_the_environment_and_clears_it)
{
    tmp_dir dir("kvo_notify");
    fake_manager mgr(dir / "notify");
    setenv("NOTIFY_SOCKET", mgr.name.c_str(), 1);
    setenv("WATCHDOG_USEC", "4000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    service_notify sn;
    ASSERT_EQ(service_notify_open(&sn, 0), 0);
    EXPECT_EQ(sn.watchdog_interval_ms, 2000u);
    /* A plugin's child must not speak to the manager in the agent's name. */
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr);
    ASSERT_EQ(service_notify_ready(&sn, "up"), 0);
    EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=up");
    service_notify_close(&sn);
    service_notify again;
    EXPECT_EQ(service_notify_open(&again, 0), 1);
}

/* The watchdog's food: a keep-alive module silent past its limit makes the
 * host unhealthy, and its stamp makes it healthy again. */
TEST(service_notify, a_stale_keepalive_module_makes_the_host_unhealthy)
{
    kvo_clock_use_virtual(1000000, 1700000000, 0);
    plugin_host host;
    memset(&host, 0, sizeof host);
    char status[SERVICE_STATUS_MAX];
    ASSERT_EQ(plugin_host_health(&host, status, sizeof status), 1);
    EXPECT_STREQ(status, "running 0 plugin(s), memory scanning on");

    ASSERT_EQ(reg_module("svc_test", 300), 0);
    update_module_time(nullptr);
    kvo_clock_advance(300 * 1000);
    EXPECT_EQ(plugin_host_health(&host, status, sizeof status), 1); /* at the limit */
    kvo_clock_advance(1000);
    EXPECT_EQ(plugin_host_health(&host, status, sizeof status), 0);
    EXPECT_STREQ(status, "module svc_test is stale: silent for 301 s (limit 300 s)");
    update_module_time(nullptr);
    EXPECT_EQ(plugin_host_health(&host, status, sizeof status), 1);
    unload_keepalive_resource();
    kvo_clock_use_real();
}
