/* Internal: the handle kinds of the platform layer. Every HANDLE given out is
 * a heap record that starts with a tag and is entered in a registry, so a
 * stale or foreign pointer handed to CloseHandle is refused, not followed. */
#ifndef KVO_PLATFORM_HANDLES_H
#define KVO_PLATFORM_HANDLES_H

#include "platform/win32.h"

#include <stdint.h>

enum kvo_handle_kind : uint32_t {
    KVO_H_SNAPSHOT = 1,
    KVO_H_PROCESS = 2,
    KVO_H_THREAD = 3,
    KVO_H_LIBRARY = 4,
};

struct kvo_handle {
    uint32_t kind;
    /* releases the kind's resources and the record itself; TRUE on success */
    BOOL (*destroy)(kvo_handle *h);
};

/* Enters h in the registry and returns it as a HANDLE. */
HANDLE kvo_handle_publish(kvo_handle *h);
/* The record behind a live handle of that kind, or null (last error set to
 * ERROR_INVALID_HANDLE). The record stays valid until it is closed; callers
 * must not close a handle while another thread uses it, as on Windows. */
kvo_handle *kvo_handle_lookup(HANDLE h, uint32_t kind);
/* Removes h from the registry and destroys its record: the destroy's
 * result, or FALSE (last error ERROR_INVALID_HANDLE) for no live handle of
 * that kind. */
BOOL kvo_handle_close(HANDLE h, uint32_t kind);

/* 0 kind matches any kind */
#define KVO_H_ANY 0u

#endif
