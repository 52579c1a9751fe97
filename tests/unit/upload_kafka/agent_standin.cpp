/* Stands in for the agent in the kill tests: sets the install root, loads
 * the upload plugin, hands it envelopes seq first .. first+count-1 of one
 * host, says "spooled" once every call has returned (each envelope is then
 * on disk) and keeps running, its sender delivering, until it is killed.
 *
 *   upload_kafka_standin ROOT PLUGIN FIRST COUNT */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "plugins/upload2mgr.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s ROOT PLUGIN FIRST COUNT\n", argv[0]);
        return 2;
    }
    obx_set_root(argv[1]);
    void *h = dlopen(argv[2], RTLD_NOW);
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    upload2mgr_fn upload = (upload2mgr_fn)dlsym(h, UPLOAD2MGR_SYMBOL);
    int (*init)(void) = (int (*)(void))dlsym(h, "kvo_upload2mgr_init");
    if (!upload || !init || init() != 0) {
        fprintf(stderr, "the upload plugin did not start\n");
        return 2;
    }
    long first = atol(argv[3]), count = atol(argv[4]);
    for (long i = first; i < first + count; i++) {
        char text[256];
        int n = snprintf(text, sizeof(text),
                         "{\"send_time\":\"2026-01-02 03:04:05\",\"host_uuid\":\"uuid-kill\","
                         "\"seq_id\":\"%ld\",\"message\":\"{\\\"n\\\":%ld}\"}",
                         i, i);
        if (upload(UPLOAD2MGR_KIND_EVENT, text, (uint32_t)n, UPLOAD2MGR_FLAG_DURABLE) < 0) {
            fprintf(stderr, "envelope %ld refused\n", i);
            return 3;
        }
    }
    printf("spooled\n");
    fflush(stdout);
    for (;;)
        pause();
}
