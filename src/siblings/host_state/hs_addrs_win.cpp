/* The host's addresses on Windows: every unicast address of the adapters
 * that are up (loopback, 127/8 and link-local IPv6 left out, as on Linux),
 * and the interface of the default route Windows prefers. Interfaces are named
 * "if<index>": an adapter's own name (a GUID text) does not fit the field. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host_state.h"

namespace {

/* The interface Windows would send through to an address no more specific
 * route covers: the default route it prefers (route and interface metrics
 * counted as Windows counts them), IPv4 first. 0 when there is none. */
unsigned long default_route_index()
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    DWORD index = 0;
    if (GetBestInterfaceEx((sockaddr *)&v4, &index) == NO_ERROR && index != 0)
        return index;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (GetBestInterfaceEx((sockaddr *)&v6, &index) == NO_ERROR && index != 0)
        return index;
    return 0;
}

void add_address(const IP_ADAPTER_ADDRESSES *a, const SOCKADDR *sa, std::vector<hs_addr> &out)
{
    hs_addr one;
    memset(&one, 0, sizeof one);
    one.family = sa->sa_family;
    if (one.family == AF_INET) {
        const struct in_addr *v4 = &((const struct sockaddr_in *)sa)->sin_addr;
        if ((ntohl(v4->s_addr) >> 24) == 127)
            return;
        inet_ntop(AF_INET, v4, one.text, sizeof one.text);
        snprintf(one.iface, sizeof one.iface, "if%lu", (unsigned long)a->IfIndex);
    } else if (one.family == AF_INET6) {
        const struct in6_addr *v6 = &((const struct sockaddr_in6 *)sa)->sin6_addr;
        /* Link-local addresses name no host beyond its own link. */
        if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_LINKLOCAL(v6))
            return;
        inet_ntop(AF_INET6, v6, one.text, sizeof one.text);
        snprintf(one.iface, sizeof one.iface, "if%lu", (unsigned long)a->Ipv6IfIndex);
    } else {
        return;
    }
    out.push_back(one);
}

} // namespace

void hs_host_addrs(char *ip, size_t ip_size, char *list, size_t list_size)
{
    std::vector<hs_addr> addrs;
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    /* The list may grow between the size query and the read: try again. */
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, (PIP_ADAPTER_ADDRESSES)buf.data(), &size);
    }
    if (rc == NO_ERROR) {
        for (auto *a = (PIP_ADAPTER_ADDRESSES)buf.data(); a != nullptr; a = a->Next) {
            if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
                continue;
            for (auto *u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
                add_address(a, u->Address.lpSockaddr, addrs);
        }
    }
    char iface[32] = "";
    unsigned long best = default_route_index();
    if (best != 0)
        snprintf(iface, sizeof iface, "if%lu", best);
    hs_pick_addrs(addrs.data(), (int32_t)addrs.size(), iface, ip, ip_size, list, list_size);
}
