/*
 * Checks a queue that is bounded in bytes and copies records in and out, oldest first. The Fifo
 * fixture opens a queue of 16520 bytes for its test and frees it in TearDown, so no contents pass
 * from one test to the next. make builds records whose id and body tell which push they came from.
 * fifo_pick reads by index and leaves the queue as it is, while fifo_pop removes what it hands
 * out.
 */
#include "host/obxbase.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

/* the size of the plugin's process record, five of which fill its queue */
struct record {
    uint32_t id;
    char body[3300];
};
static_assert(sizeof(record) == 3304, "record size");

record make(uint32_t id)
{
    record r;
    memset(&r, 0, sizeof r);
    r.id = id;
    snprintf(r.body, sizeof r.body, "process %u", id);
    return r;
}

struct Fifo : ::testing::Test {
    // 5 * 3304 = 16520: the limit counts payload bytes alone, so exactly five records fit and a
    // sixth push, even of one byte, is refused.
    fifo *q = fifo_init(16520);
    void TearDown() override { fifo_uninit(q); }
};

TEST_F(Fifo, FillsExactlyToCapacityThenRefuses)
{
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 5; i++) {
        record r = make(i);
        ASSERT_EQ(fifo_push(q, &r, sizeof r), 0) << i;
    }
    record extra = make(99);
    EXPECT_EQ(fifo_push(q, &extra, sizeof extra), -1);
    EXPECT_EQ(fifo_push(q, &extra, 1), -1);
    EXPECT_EQ(fifo_saved_element(q), 5u);
    /* one out, one in again */
    record out;
    ASSERT_EQ(fifo_pop(q, &out, sizeof out), 0);
    EXPECT_EQ(fifo_push(q, &extra, sizeof extra), 0);
}

TEST_F(Fifo, PopsInPushOrderAndPicksByIndex)
{
    for (uint32_t i = 0; i < 4; i++) {
        record r = make(10 + i);
        ASSERT_EQ(fifo_push(q, &r, sizeof r), 0);
    }
    record out;
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(fifo_pick(q, &out, sizeof out, i), 0);
        EXPECT_EQ(out.id, 10 + i);
    }
    // Index 0 is the oldest element, so with four stored the last valid index is 3.
    EXPECT_EQ(fifo_pick(q, &out, sizeof out, 4), -1);
    EXPECT_EQ(fifo_saved_element(q), 4u); /* pick does not remove */
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(fifo_pop(q, &out, sizeof out), 0);
        EXPECT_EQ(out.id, 10 + i);
        EXPECT_STREQ(out.body, ("process " + std::to_string(10 + i)).c_str());
    }
    EXPECT_EQ(fifo_pop(q, &out, sizeof out), -1);
}

TEST_F(Fifo, CopiesAtMostTheStoredOrAskedSize)
{
    const char small[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(fifo_push(q, small, sizeof small), 0);
    char out[8];
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(fifo_pick(q, out, sizeof out, 0), 0);
    // Four bytes were stored and eight asked for: the last four keep their fill of Z.
    EXPECT_EQ(memcmp(out, "abcdZZZZ", 8), 0);
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(fifo_pop(q, out, 2), 0);
    EXPECT_EQ(memcmp(out, "abZZ", 4), 0);
}

TEST_F(Fifo, ClearEmptiesAndFreesCapacity)
{
    for (uint32_t i = 0; i < 5; i++) {
        record r = make(i);
        ASSERT_EQ(fifo_push(q, &r, sizeof r), 0);
    }
    fifo_clear(q);
    EXPECT_EQ(fifo_saved_element(q), 0u);
    record out;
    EXPECT_EQ(fifo_pop(q, &out, sizeof out), -1);
    record r = make(7);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(fifo_push(q, &r, sizeof r), 0);
}

TEST(FifoArgs, BadArgumentsAreRefused)
{
    EXPECT_EQ(fifo_init(0), nullptr);
    char b[4] = {};
    EXPECT_EQ(fifo_push(nullptr, b, 4), -1);
    EXPECT_EQ(fifo_pop(nullptr, b, 4), -1);
    EXPECT_EQ(fifo_saved_element(nullptr), 0u);
    // Eight bytes leave room for a 4-byte push, so the refusals below come from the null pointer
    // and the zero size, not from a full queue.
    fifo *q = fifo_init(8);
    EXPECT_EQ(fifo_push(q, nullptr, 4), -1);
    EXPECT_EQ(fifo_push(q, b, 0), -1);
    fifo_clear(nullptr);
    fifo_uninit(q);
    fifo_uninit(nullptr);
}

} // namespace
