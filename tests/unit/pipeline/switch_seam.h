/* Test seam over the plugin's binding to the module switch: the record's
 * address is kept for the life of the process, so a test program that binds
 * it in one case and needs the not-yet-bound paths in the next forgets it
 * here. Only while no worker runs. */
#ifndef KVO_TESTS_SWITCH_SEAM_H
#define KVO_TESTS_SWITCH_SEAM_H

#include <stdint.h>

#include <vector>

#include "host/obxbase.h"
#include "mem_scan.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"

inline void mem_scan_forget_switch_for_tests(void) { g_ms_conf_bound = nullptr; }

/* The fake module switch (in <build>/tests/fakes) bound through the
 * plugin's own loader, in force and scanning on; the module directory is
 * module_dir afterwards. Null when it cannot be bound. */
inline volatile ms_conf *bind_fake_switch(const char *module_dir)
{
    obx_set_module_dir(KVO_BINARY_DIR "/tests/fakes");
    mem_scan_forget_switch_for_tests();
    volatile ms_conf *sw = (volatile ms_conf *)get_ms_conf();
    obx_set_module_dir(module_dir);
    if (sw != nullptr) {
        sw->in_force = 1;
        sw->mode = 0;
        sw->mem_scan = 1;
    }
    return sw;
}

/* A sleep hook on the virtual clock that counts the pauses and turns
 * scanning off during the off_at-th one, so that a test stops a walk or a
 * scan at an exact point. */
struct switch_at_sleep {
    volatile ms_conf *sw = nullptr; /* null until bound: pauses are only counted */
    int sleeps = 0;
    int off_at = 0; /* 1-based; 0: never */
    std::vector<uint32_t> slept_ms;
};
inline switch_at_sleep g_switch_at_sleep;

inline void switch_at_sleep_hook(uint32_t ms, void *)
{
    switch_at_sleep &s = g_switch_at_sleep;
    s.slept_ms.push_back(ms);
    if (++s.sleeps == s.off_at && s.sw != nullptr)
        s.sw->mem_scan = 0;
}

inline void switch_at_sleep_install(volatile ms_conf *sw)
{
    g_switch_at_sleep = switch_at_sleep();
    g_switch_at_sleep.sw = sw;
    kvo_clock_set_sleep_hook(switch_at_sleep_hook, nullptr);
}

/* The hook removed and scanning on again, for the next case. */
inline void switch_at_sleep_remove(void)
{
    kvo_clock_set_sleep_hook(nullptr, nullptr);
    if (g_switch_at_sleep.sw != nullptr)
        g_switch_at_sleep.sw->mem_scan = 1;
    g_switch_at_sleep.sw = nullptr;
}

#endif
