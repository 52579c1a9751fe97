/* FIFO copy queue: each element is a copy of the bytes pushed, the sum of
 * the held sizes never exceeds the byte capacity. A deque of blobs gives
 * O(1) push, pop and pick by index. */
#include "host/obxbase.h"

#include <string.h>

#include <deque>
#include <mutex>
#include <new>
#include <vector>

// The mutex guards used and items; used is the sum of the item sizes.
struct fifo {
    std::mutex lock;
    uint32_t capacity;
    uint64_t used = 0;
    std::deque<std::vector<unsigned char>> items;
};

extern "C" fifo *fifo_init(uint32_t capacity_bytes)
{
    if (capacity_bytes == 0)
        return nullptr;
    fifo *q = new (std::nothrow) fifo;
    if (q)
        q->capacity = capacity_bytes;
    return q;
}

extern "C" int fifo_push(fifo *q, const void *elem, uint32_t size)
{
    // Empty elements are refused, so each held element uses up some capacity.
    if (!q || !elem || size == 0)
        return -1;
    std::lock_guard<std::mutex> g(q->lock);
    // The sum is 64-bit, so it cannot wrap. With capacity 100 and 90 used, 10 more bytes fit and
    // 11 are refused.
    if (q->used + size > q->capacity)
        return -1;
    const unsigned char *b = (const unsigned char *)elem;
    q->items.emplace_back(b, b + size);
    q->used += size;
    return 0;
}

// Copies the shorter of the two lengths: a 100-byte item into 16 bytes is cut, an 8-byte item
// leaves the other 8 untouched. The caller holds the lock.
static void copy_out(const std::vector<unsigned char> &item, void *out, uint32_t size)
{
    if (!out || size == 0)
        return;
    size_t n = item.size() < size ? item.size() : size;
    memcpy(out, item.data(), n);
}

// A null out drops the oldest element unread.
extern "C" int fifo_pop(fifo *q, void *out, uint32_t size)
{
    if (!q)
        return -1;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->items.empty())
        return -1;
    copy_out(q->items.front(), out, size);
    q->used -= q->items.front().size();
    q->items.pop_front();
    return 0;
}

// Index 0 is the oldest element; nothing is removed.
extern "C" int fifo_pick(fifo *q, void *out, uint32_t size, uint32_t index)
{
    if (!q || !out)
        return -1;
    std::lock_guard<std::mutex> g(q->lock);
    if (index >= q->items.size())
        return -1;
    copy_out(q->items[index], out, size);
    return 0;
}

extern "C" uint32_t fifo_saved_element(fifo *q)
{
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    return (uint32_t)q->items.size();
}

extern "C" void fifo_clear(fifo *q)
{
    if (!q)
        return;
    std::lock_guard<std::mutex> g(q->lock);
    q->items.clear();
    q->used = 0;
}

// No other thread may still be using the queue.
extern "C" void fifo_uninit(fifo *q) { delete q; }
