/*
 * Drops the calling thread's two capabilities that bypass file modes, and restores the saved
 * effective sets on destruction. The constructor reads before it writes, so other bits stay as
 * they were. Restoring happens only after a successful drop.
 */
#include "common/file_access.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

static int caps_get(__user_cap_data_struct data[2])
{
    // Pid 0 means the calling thread; version 3 needs two data elements.
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    return (int)syscall(SYS_capget, &h, data);
}

static int caps_set(__user_cap_data_struct data[2])
{
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    return (int)syscall(SYS_capset, &h, data);
}

test_mode_bits_hold::test_mode_bits_hold()
{
    __user_cap_data_struct data[2] = {};
    if (caps_get(data) != 0)
        return;
    saved_effective_[0] = data[0].effective;
    saved_effective_[1] = data[1].effective;
    // Both bits lie in the first 32-bit word.
    const unsigned int bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((data[0].effective & bypass) == 0) {
        ok_ = true; /* nothing to drop: the modes hold already */
        return;
    }
    data[0].effective &= ~bypass;
    if (caps_set(data) != 0)
        return;
    dropped_ = true;
    ok_ = true;
}

test_mode_bits_hold::~test_mode_bits_hold()
{
    if (!dropped_)
        return;
    __user_cap_data_struct data[2] = {};
    if (caps_get(data) != 0)
        return;
    data[0].effective = saved_effective_[0];
    data[1].effective = saved_effective_[1];
    caps_set(data);
}
