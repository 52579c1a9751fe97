/* Test seam over what the scanner and its engine binding keep for the life of
 * the process: a test program that loads one scripted engine in one case and
 * another in the next, or counts progress events from zero, forgets them
 * here. Only while no worker runs. */
#ifndef KVO_TESTS_MT_SEAM_H
#define KVO_TESTS_MT_SEAM_H

#include <string.h>

#include "host/obxbase.h"
#include "kvo_md.h"
#include "mem_trojans.h"

/* The engine library, its entry points, the scanner and the summary, as a
 * missing entry point forgets them. */
inline void kvo_md_forget_for_tests(void) { kvo_md_unload(); }

/* The capture plugin's binding, the progress counter and the stop flag. */
inline void mem_trojans_forget_for_tests(void)
{
    if (g_mt_scan.cap_module != nullptr)
        dll_close(g_mt_scan.cap_module);
    memset(&g_mt_scan, 0, sizeof g_mt_scan);
}

#endif
