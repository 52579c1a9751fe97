/* A raw client of the IPC socket for tests, driven from the thread that owns
 * the registration: it pumps that thread's loop while it waits. The frame
 * helpers (test_header, test_parse_response) serve the named-pipe tests on
 * Windows too. */
#ifndef KVO_TEST_IPC_CLIENT_H
#define KVO_TEST_IPC_CLIENT_H

#include <stdint.h>

#include <string>

#include "host/ipc_handler.h"

struct test_response {
    int got = 0; /* 1: a whole response arrived */
    int eof = 0; /* the server closed the connection */
    int32_t status = 0;
    std::string text;
    std::string status_text;
};

/* What a test waits for comes, or the test fails: this much real time only
 * ends a test whose event never comes, however busy the machine is. */
static const int64_t TEST_WAIT_MS = 120000;
/* Real monotonic milliseconds (never the virtual clock the tests set). */
int64_t test_real_ms(void);
/* True until TEST_WAIT_MS have passed since start (a test_real_ms value). */
bool test_waiting(int64_t start);

void test_pump(void);
int test_connect(const std::string &path); /* -1 on failure */
kvo_ipc_req_hdr test_header(int type, uint32_t cmd, const char *msg);
/* 1 once buf holds a whole response, then in *r; 0 while it does not. */
int test_parse_response(const std::string &buf, test_response *r);
int test_send_raw(int fd, const void *data, size_t len);
int test_send_request(int fd, int type, uint32_t cmd, const char *msg);
/* Pumps until a response (or EOF) arrives; gives up after TEST_WAIT_MS so a
 * broken server fails the test instead of hanging it. */
test_response test_wait_response(int fd);
/* After a response: 1 when the server has closed the connection. */
int test_wait_eof(int fd);

#endif
