/* The engine's exported calls, bound by name from a library opened with
 * dlopen (LoadLibrary on Windows): for the programs that load the engine
 * themselves (kvo-scan, the settings check). The plugin binds its own,
 * lazily (kvo_md). */
#ifndef KVO_ENGINE_MD_CALLS_H
#define KVO_ENGINE_MD_CALLS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "engine/mdengine.h"

struct md_engine_calls {
    md_initialize_fn initialize;
    md_set_logger_fn set_logger;
    md_scanner_create_fn scanner_create;
    md_load_strategy_fn load_strategy;
    md_load_rules_fn load_rules;
    md_set_callback_fn set_callback;
    md_get_target_process_fn get_target_process;
    md_scan_process_fn scan_process;
    md_get_detection_info_fn get_detection_info;
    md_scanner_destroy_fn scanner_destroy;
    md_finalize_fn finalize;
    md_get_scan_stats_fn get_scan_stats;
    md_set_strategy_value_fn set_strategy_value;
    md_get_string_matches_fn get_string_matches;
};

/* Binds every call; null when all are there, else the name of the first
 * one the library lacks. */
inline const char *md_engine_bind(void *lib, md_engine_calls *e)
{
    struct {
        const char *name;
        void **slot;
    } table[] = {
        {"md_initialize", (void **)&e->initialize},
        {"md_set_logger", (void **)&e->set_logger},
        {"md_scanner_create", (void **)&e->scanner_create},
        {"md_load_strategy", (void **)&e->load_strategy},
        {"md_load_rules", (void **)&e->load_rules},
        {"md_set_callback", (void **)&e->set_callback},
        {"md_get_target_process", (void **)&e->get_target_process},
        {"md_scan_process", (void **)&e->scan_process},
        {"md_get_detection_info", (void **)&e->get_detection_info},
        {"md_scanner_destroy", (void **)&e->scanner_destroy},
        {"md_finalize", (void **)&e->finalize},
        {"md_get_scan_stats", (void **)&e->get_scan_stats},
        {"md_set_strategy_value", (void **)&e->set_strategy_value},
        {"md_get_string_matches", (void **)&e->get_string_matches},
    };
    for (auto &t : table)
#ifdef _WIN32
        if ((*t.slot = (void *)GetProcAddress((HMODULE)lib, t.name)) == nullptr)
#else
        if ((*t.slot = dlsym(lib, t.name)) == nullptr)
#endif
            return t.name;
    return nullptr;
}

#endif
