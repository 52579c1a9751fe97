/* The writer of the spool's kill test on Windows:
 *   spool_writer.exe DIR ROUND
 * appends {"round":ROUND,"i":I,"pad":"..."} records to the spool "events"
 * in DIR without end (small segments, so kills also land on rollovers),
 * and says "ready" on stdout after its first 200 records. Exits 3 when the
 * spool cannot be opened, 4 when an append fails. */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "spool.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    spool_limits l{64 << 20, 64 << 10, 64 * 1024};
    char why[256];
    spool *s = spool_open(argv[1], "events", &l, why, sizeof why);
    if (!s)
        return 3;
    int round = atoi(argv[2]);
    for (int i = 0;; i++) {
        std::string text = "{\"round\":" + std::to_string(round) + ",\"i\":" + std::to_string(i) +
                           ",\"pad\":\"" + std::string(i % 300, 'p') + "\"}";
        if (spool_append(s, text.data(), (uint32_t)text.size()) != 0)
            return 4;
        if (i == 200) {
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
}
