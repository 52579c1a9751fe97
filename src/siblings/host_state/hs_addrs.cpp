/* The host's addresses: the default route's interface and every usable
 * address. Read at every call, so a changed address shows at once. The
 * choice among them is the same on every system; on Windows the host's
 * own list comes from hs_addrs_win.cpp. */
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "host_state.h"

// Finds the address that stands for this host and the list of all its usable ones. hs_host_addrs
// gathers the interface addresses, reads the routing table, has hs_default_iface name the default
// interface and passes both results to hs_pick_addrs. Those two helpers work on their arguments
// alone and can be run on made-up input. The only shared state is the path of the route file,
// guarded by g_route_lock.
#define HS_ROUTE_FLAG_UP 0x1u
// Equals 64 full buffers of 4096 bytes; read_route_text stops adding text once this size is
// reached.
#define HS_ROUTE_TEXT_MAX (256 * 1024)

namespace {

#ifndef _WIN32
std::mutex g_route_lock;
std::string g_route_path = "/proc/net/route";

std::string read_route_text()
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_route_lock);
        path = g_route_path;
    }
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < HS_ROUTE_TEXT_MAX)
        text.append(buf, n);
    fclose(f);
    return text;
}
#endif

// Adds text whole or not at all, with a comma before all but the first. With size 20 and texts of
// 8, 12 and 8 characters, the second would need 8 + 13 + 1 = 22 bytes and is skipped, while the
// third needs 8 + 9 + 1 = 18 and still goes in.
void append(char *out, size_t size, size_t *used, const char *text)
{
    size_t need = strlen(text) + (*used > 0 ? 1 : 0);
    if (*used + need + 1 > size)
        return; /* a list that does not fit keeps the addresses that did */
    if (*used > 0)
        out[(*used)++] = ',';
    memcpy(out + *used, text, strlen(text));
    *used += strlen(text);
    out[*used] = '\0';
}

} // namespace

// Goes through the text line by line and keeps the best route so far. Metrics 600, 100, 100 select
// the second line, as a tie does not replace an earlier find. iface is written only when a route
// matches.
int32_t hs_default_iface(const char *route_text, char *iface, size_t size)
{
    /* Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex fields) */
    long best_metric = -1;
    const char *line = route_text;
    bool header = true;
    while (line != nullptr && *line != '\0') {
        const char *end = strchr(line, '\n');
        std::string one(line, end != nullptr ? (size_t)(end - line) : strlen(line));
        line = end != nullptr ? end + 1 : nullptr;
        // The first line holds the column titles and is skipped without being parsed.
        if (header) {
            header = false;
            continue;
        }
        char name[64];
        unsigned long dest, gw, flags, refcnt, use, metric, mask;
        // Lines that do not yield all eight fields are ignored; the width 63 leaves room for the
        // NUL in name.
        if (sscanf(one.c_str(), "%63s %lx %lx %lx %lu %lu %lu %lx", name, &dest, &gw, &flags,
                   &refcnt, &use, &metric, &mask) != 8)
            continue;
        // A default route has both destination and mask zero; testing the destination alone would
        // also accept a narrower route that starts at zero.
        if (dest != 0 || mask != 0 || (flags & HS_ROUTE_FLAG_UP) == 0)
            continue;
        if (best_metric < 0 || (long)metric < best_metric) {
            best_metric = (long)metric;
            snprintf(iface, size, "%s", name);
        }
    }
    return best_metric < 0 ? -1 : 0;
}

void hs_pick_addrs(const hs_addr *addrs, int32_t n, const char *default_iface, char *ip,
                   size_t ip_size, char *list, size_t list_size)
{
    ip[0] = '\0';
    list[0] = '\0';
    size_t used = 0;
    for (int family : {AF_INET, AF_INET6})
        for (int32_t i = 0; i < n; i++)
            if (addrs[i].family == family)
                append(list, list_size, &used, addrs[i].text);
    const hs_addr *chosen = nullptr;
    if (default_iface != nullptr && default_iface[0] != '\0') {
        for (int family : {AF_INET, AF_INET6}) {
            for (int32_t i = 0; i < n && chosen == nullptr; i++)
                if (addrs[i].family == family && strcmp(addrs[i].iface, default_iface) == 0)
                    chosen = &addrs[i];
            if (chosen != nullptr)
                break;
        }
    }
    if (chosen != nullptr) {
        snprintf(ip, ip_size, "%s", chosen->text);
        return;
    }
    /* No default route (or none with an address): the first of the list. */
    const char *comma = strchr(list, ',');
    size_t len = comma != nullptr ? (size_t)(comma - list) : strlen(list);
    if (len < ip_size) {
        memcpy(ip, list, len);
        ip[len] = '\0';
    }
}

#ifndef _WIN32
void hs_host_addrs(char *ip, size_t ip_size, char *list, size_t list_size)
{
    std::vector<hs_addr> addrs;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) == 0) {
        for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0)
                continue;
            hs_addr one;
            memset(&one, 0, sizeof one);
            snprintf(one.iface, sizeof one.iface, "%s", a->ifa_name);
            one.family = a->ifa_addr->sa_family;
            if (one.family == AF_INET) {
                const struct in_addr *v4 = &((const struct sockaddr_in *)a->ifa_addr)->sin_addr;
                if ((ntohl(v4->s_addr) >> 24) == 127)
                    continue;
                inet_ntop(AF_INET, v4, one.text, sizeof one.text);
            } else if (one.family == AF_INET6) {
                const struct in6_addr *v6 = &((const struct sockaddr_in6 *)a->ifa_addr)->sin6_addr;
                /* Link-local addresses name no host beyond its own link. */
                if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_LINKLOCAL(v6))
                    continue;
                inet_ntop(AF_INET6, v6, one.text, sizeof one.text);
            } else {
                continue;
            }
            addrs.push_back(one);
        }
        freeifaddrs(all);
    }
    char iface[64] = "";
    std::string routes = read_route_text();
    if (hs_default_iface(routes.c_str(), iface, sizeof iface) != 0)
        iface[0] = '\0';
    hs_pick_addrs(addrs.data(), (int32_t)addrs.size(), iface, ip, ip_size, list, list_size);
}

void hs_addrs_set_route_path(const char *path)
{
    std::lock_guard<std::mutex> guard(g_route_lock);
    g_route_path = path != nullptr ? path : "/proc/net/route";
}
#endif
