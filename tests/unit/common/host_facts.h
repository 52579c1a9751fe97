/* What a unit test needs to know about the host it runs on, read from the
 * host rather than assumed. */
#ifndef KVO_TEST_COMMON_HOST_FACTS_H
#define KVO_TEST_COMMON_HOST_FACTS_H

#include <stdint.h>

#include <string>

/* The kernel's pid limit (/proc/sys/kernel/pid_max): every pid is below it.
 * 0 when it cannot be read. */
uint32_t test_pid_max(void);

/* A pid no process can have: the limit itself (pids run up to limit - 1).
 * Falls back to the largest limit the kernel accepts (2^22) when the limit
 * cannot be read. */
uint32_t test_pid_above_max(void);

/* The full path of a program found on PATH, as `command -v` finds it
 * (the first executable regular file); empty when there is none. */
std::string test_find_program(const char *name);

#endif
