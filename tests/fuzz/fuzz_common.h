/* Helpers shared by the libFuzzer targets. */
#ifndef KVO_FUZZ_COMMON_H
#define KVO_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Each target's own set-up, run once before the first input (may do
 * nothing). The shared LLVMFuzzerInitialize silences the agent's log first:
 * formatting every line of every input for nobody would only slow the
 * search. */
void fuzz_setup(void);

/* A directory of this run's own (mkdtemp under TMPDIR), removed with
 * everything in it when the process exits normally. */
const char *fuzz_temp_dir(void);
/* Writes len bytes to path, replacing it; 0 or -1. */
int fuzz_write_file(const std::string &path, const void *data, size_t len);
/* Removes every entry of dir, keeping dir. */
void fuzz_empty_dir(const std::string &dir);

/* A property of the code under test that failed: the message goes to the
 * sanitizer's report stream (stderr may be closed by -close_fd_mask), then
 * the process aborts so that libFuzzer keeps the input. */
[[noreturn]] void fuzz_fail(const char *what, const char *file, int line);
#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) \
            fuzz_fail(#cond, __FILE__, __LINE__); \
    } while (0)

#endif
