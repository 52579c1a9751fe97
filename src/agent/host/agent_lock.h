/* One kvo-agent per installation tree: a lock file in <root>/var/run/. */
#ifndef KVO_AGENT_LOCK_H
#define KVO_AGENT_LOCK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define AGENT_LOCK_NAME "kvo-agent.lock"

/* Takes the tree's lock for the life of the process (the descriptor is
 * never closed; the kernel drops the lock when the process ends, however it
 * ends). 0 taken; 1 another process holds it (its pid in *holder, 0 when it
 * cannot be read); -1 the lock cannot be taken (the reason in why). */
int agent_lock_take(const char *root, pid_t *holder, char *why, size_t why_size);

#ifdef _WIN32
/* Whether an agent holds the tree's lock, for kvo-ctl: 1 held (the holder's
 * pid in *pid, 0 when it cannot be read), 0 free or no lock file, -1 when
 * that cannot be told. */
int agent_lock_probe(const char *root, int32_t *pid);
#endif

#endif
