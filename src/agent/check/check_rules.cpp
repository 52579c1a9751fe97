/* The rules as the scanner gets them: the engine of <root>/bin loads
 * <root>/config/mmdt.db with md_storage.ini, and its detection summary
 * before any scan lists one record per loaded rule with its score. */
#include <stdio.h>

#include <string>

#include "check_file.h"
#include "engine/md_calls.h"

#ifdef _WIN32
static void engine_close(void *lib) { FreeLibrary((HMODULE)lib); }
#else
static void engine_close(void *lib) { dlclose(lib); }
#endif

/* The first error the engine logs while loading: why nothing loaded. */
static std::string s_first_error;

static void on_engine_log(int32_t level, const char *file, int32_t line, const char *message)
{
    if (level == MD_LOG_ERROR && s_first_error.empty() && message)
        s_first_error = message;
}

int32_t check_load_rules(const char *root, uint32_t *count, uint32_t *max_score, std::string *why)
{
    std::string rules = std::string(root) + "/config/mmdt.db";
    std::string storage = std::string(root) + "/config/md_storage.ini";
    *count = *max_score = 0;
#ifdef _WIN32
    std::string engine = std::string(root) + "\\bin\\mdengine.dll";
    void *lib = (void *)LoadLibraryExA(engine.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        *why = "the engine " + engine + " cannot be loaded (error " +
               std::to_string((unsigned long)GetLastError()) + "), so no rule is";
        return -1;
    }
#else
    std::string engine = std::string(root) + "/bin/mdengine.so";
    void *lib = dlopen(engine.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *why = "the engine " + engine + " cannot be loaded (" + dlerror() + "), so no rule is";
        return -1;
    }
#endif
    md_engine_calls e = {};
    if (const char *missing = md_engine_bind(lib, &e)) {
        *why = "the engine " + engine + " lacks " + missing;
        engine_close(lib);
        return -1;
    }
    s_first_error.clear();
    e.set_logger(MD_LOG_ERROR, on_engine_log);
    int32_t rc = -1;
    md_scanner_t scanner = 0;
    if (e.initialize() != MD_OK) {
        *why = "the engine does not initialise";
    } else if (e.scanner_create(MD_SCANNER_AGENT, &scanner) != MD_OK) {
        *why = "the engine gives no scanner";
    } else if (e.load_rules(scanner, rules.c_str(), storage.c_str()) != MD_OK) {
        *why = "the rules do not load" +
               (s_first_error.empty() ? std::string() : " (" + s_first_error + ")");
    } else {
        md_detection_info info = {};
        e.get_detection_info(scanner, &info);
        for (int32_t i = 0; i < info.count; i++)
            if (info.records[i].score > *max_score)
                *max_score = info.records[i].score;
        *count = info.count > 0 ? (uint32_t)info.count : 0;
        rc = 0;
    }
    if (scanner)
        e.scanner_destroy(scanner);
    e.finalize();
    e.set_logger(MD_LOG_ERROR, nullptr);
    engine_close(lib);
    return rc;
}
