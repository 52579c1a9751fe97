/* How the module switch writes a new state into the shared record.
 *
 * Readers (the memory scanner's main loop, the host) take the fields one by
 * one without a lock. A change that leaves scanning on must never show a mix
 * that reads as off: the worker would stop, and nothing would restart it,
 * since the switch never turned off. Such a change first lifts the switch
 * (in_force 0 reads as on), writes the other fields, and sets in_force last.
 * A change to off needs no care: any mix on the way ends in the off state.
 *
 * observe, when given, sees the record after every store (tests). */
#ifndef KVO_MS_PUBLISH_H
#define KVO_MS_PUBLISH_H

#include "plugins/module_switch.h"

typedef struct ms_settings {
    uint16_t in_force;
    uint32_t mode;
    int16_t mem_scan;
    int16_t mem_scan_alt;
} ms_settings;

static inline int ms_settings_scan_on(const ms_settings *s)
{
    return s->in_force == 0 || (s->mode != 0 ? s->mem_scan_alt : s->mem_scan) != 0;
}

static inline void ms_publish_to(ms_conf *dst, const ms_settings *s,
                                 void (*observe)(const ms_conf *, void *), void *ctx)
{
#define MS_STORE(field, value)                                                 \
    do {                                                                       \
        __atomic_store_n(&dst->field, (value), __ATOMIC_RELEASE);              \
        if (observe != NULL)                                                   \
            observe(dst, ctx);                                                 \
    } while (0)
    if (ms_settings_scan_on(s))
        MS_STORE(in_force, (uint16_t)0);
    MS_STORE(mode, s->mode);
    MS_STORE(mem_scan, s->mem_scan);
    MS_STORE(mem_scan_alt, s->mem_scan_alt);
    MS_STORE(in_force, s->in_force);
#undef MS_STORE
}

#endif
