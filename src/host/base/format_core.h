/* Internal: the formatter core shared by obx_vformat and the logger. */
#ifndef KVO_BASE_FORMAT_CORE_H
#define KVO_BASE_FORMAT_CORE_H

#include <stdarg.h>
#include <stddef.h>

/* Formats into buf (at most size bytes, terminator included, buf may be
 * null when size is 0). Returns the characters written; *needed receives
 * the length the whole text would have had. */
int obx_format_core(char *buf, size_t size, const char *fmt, va_list *ap, size_t *needed);

#endif
