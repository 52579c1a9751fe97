/* A module switch without a settings file: the record starts "scanning on"
 * (in force, mode 0, both flags 1) and tests change it in place. */
#include "plugins/module_switch.h"

extern "C" {
__attribute__((visibility("default"))) ms_conf g_ms_conf = {{0}, 0, 1, {0}, 1, {0}, 1, {0}};

__attribute__((visibility("default"))) void kvo_ms_set_mem_scan(int16_t on)
{
    g_ms_conf.mem_scan = on;
    g_ms_conf.mem_scan_alt = on;
}
}
