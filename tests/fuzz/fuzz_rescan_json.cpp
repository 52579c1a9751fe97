/* The rescan command's message (command 5): the text the IPC frame reader
 * hands over (no NUL inside) goes through the scanner's own parse; a request
 * it accepts is opened, found and closed again in the table of open rescan
 * requests, and its root record is built, as the handler does. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "mem_scan_impl.h"

void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string msg((const char *)data, size);
    msg.resize(strnlen(msg.c_str(), size));
    char *cmd = nullptr, *path = nullptr;
    if (rescan_request_parse(msg.c_str(), &cmd, &path) != 0) {
        FUZZ_CHECK(cmd == nullptr && path == nullptr);
        return 0;
    }
    FUZZ_CHECK(cmd != nullptr && path != nullptr);

    process_info root;
    make_root_process_info(&root, cmd, path);
    FUZZ_CHECK(memchr(root.cmd_line, 0, sizeof root.cmd_line) != nullptr);
    FUZZ_CHECK(memchr(root.path, 0, sizeof root.path) != nullptr);
    FUZZ_CHECK(strncmp(root.cmd_line, cmd, strlen(root.cmd_line)) == 0);
    FUZZ_CHECK(strncmp(root.path, path, strlen(root.path)) == 0);

    rescan_request *req = rescan_request_open(cmd, path);
    FUZZ_CHECK(req != nullptr);
    FUZZ_CHECK(rescan_request_find(cmd, path) == req);
    rescan_request_close(req);
    FUZZ_CHECK(rescan_request_count() == 0);
    free(cmd);
    free(path);
    return 0;
}
