/* kvo-ctl selftest's test process: a harmless child that puts the test
 * string together from two pieces in a private page of its own, says it is
 * ready, and holds the string until kvo-ctl ends it or ends itself. Linux:
 * a fork of kvo-ctl (kvo_ctl_holder.cpp); Windows: kvo-ctl.exe started
 * again with CTL_HOLDER_ARG, in a job that ends with kvo-ctl
 * (kvo_ctl_holder_win.cpp). */
#ifndef KVO_CTL_HOLDER_H
#define KVO_CTL_HOLDER_H

#include <stdint.h>

#include <string>

struct ctl_holder {
    int32_t pid = 0;       /* 0: none */
    intptr_t keep = -1;    /* kvo-ctl's end of what keeps the child alive */
    intptr_t process = 0;  /* Windows: the process handle; Linux: unused */
    intptr_t job = 0;      /* Windows: the job that ends it with kvo-ctl */
};

/* Starts the child with head + tail in its memory and waits up to wait_s for
 * it to be ready; 0, or -1 with why (the child is gone then). */
int ctl_holder_start(ctl_holder *h, const char *head, const char *tail, int wait_s, std::string *why);
/* Ends the child and waits for it; fine when none runs. */
void ctl_holder_stop(ctl_holder *h);

#ifdef _WIN32
/* The argument that makes kvo-ctl.exe the child: kvo-ctl.exe ARG HEAD TAIL. */
#define CTL_HOLDER_ARG "--selftest-holder"
/* The child's life; never returns. */
[[noreturn]] void ctl_holder_child(const char *head, const char *tail);
#endif

#endif
