/* The module-switch record exported as data "g_ms_conf" by
 * kvo_module_switch.1.so. It is an interface between two plugins fixed by
 * byte offsets; the memory scanner reads the four fields below and nothing
 * else. The reserved bytes keep the offsets. */
#ifndef KVO_PLUGINS_MODULE_SWITCH_H
#define KVO_PLUGINS_MODULE_SWITCH_H

#include <stddef.h>
#include <stdint.h>

typedef struct ms_conf {
    uint8_t reserved0[24];
    uint32_t mode;           /* 24: selects mem_scan_alt (not 0) or mem_scan (0) */
    uint16_t in_force;       /* 28: 0 = switch ignored, scanning goes on */
    uint8_t reserved1[26];
    int16_t mem_scan;        /* 56: memory-scan flag when mode is 0 */
    uint8_t reserved2[40];
    int16_t mem_scan_alt;    /* 98: memory-scan flag when mode is not 0 */
    uint8_t reserved3[28];
} ms_conf;

#ifdef __cplusplus
static_assert(offsetof(ms_conf, mode) == 24, "mode at 24");
static_assert(offsetof(ms_conf, in_force) == 28, "in_force at 28");
static_assert(offsetof(ms_conf, mem_scan) == 56, "mem_scan at 56");
static_assert(offsetof(ms_conf, mem_scan_alt) == 98, "mem_scan_alt at 98");
static_assert(sizeof(ms_conf) == 128, "ms_conf is 128 bytes");
#endif

#endif
