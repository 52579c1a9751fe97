/* Internal: one write loop for the base library's files and logs. */
#ifndef KVO_BASE_WRITE_ALL_H
#define KVO_BASE_WRITE_ALL_H

#include <stddef.h>

/* Writes all n bytes to fd, again after EINTR. 0, or -1 when a write fails
 * or writes nothing (errno set by the write). */
__attribute__((visibility("hidden"))) int obx_write_all(int fd, const char *s, size_t n);

#endif
