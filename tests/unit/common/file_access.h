/* File modes that hold for root too. A test that makes a file or directory
 * unwritable by its mode is not refused anything when it runs as root, who
 * passes over the mode bits by CAP_DAC_OVERRIDE. While a test_mode_bits_hold
 * lives, the calling thread runs without that capability (and without
 * CAP_DAC_READ_SEARCH), so the modes hold whoever runs the test; the
 * destructor gives them back. Only the calling thread is affected: the code
 * under test must touch the files on this thread. */
#ifndef KVO_TEST_COMMON_FILE_ACCESS_H
#define KVO_TEST_COMMON_FILE_ACCESS_H

class test_mode_bits_hold {
public:
    test_mode_bits_hold();
    ~test_mode_bits_hold();
    test_mode_bits_hold(const test_mode_bits_hold &) = delete;
    test_mode_bits_hold &operator=(const test_mode_bits_hold &) = delete;
    /* False when the capabilities could not be dropped (the modes may not
     * hold for this thread). */
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool dropped_ = false;
    unsigned int saved_effective_[2] = {0, 0};
};

#endif
