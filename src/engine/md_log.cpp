/* The engine logs only through the logger the host sets with md_set_logger,
 * and only lines at or below the level it asked for. Callers log on their
 * own thread: scanning threads never log, they hand results back. */
#include "md_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

static std::atomic<md_logger_fn> g_md_logger{nullptr};
static std::atomic<int32_t> g_md_log_level{MD_LOG_INFO};

void md_log_set(int32_t max_level, md_logger_fn logger)
{
    g_md_log_level.store(max_level);
    g_md_logger.store(logger);
}

void md_log(int32_t level, const char *file, int32_t line, const char *fmt, ...)
{
    md_logger_fn logger = g_md_logger.load();
    if (logger == nullptr || level > g_md_log_level.load())
        return;
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    const char *base = strrchr(file, '/');
    logger(level, base != nullptr ? base + 1 : file, line, message);
}
