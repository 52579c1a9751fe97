/* The socket file of a registration: <root>/var/run/<name>.sock. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "ipc_server.h"

int ipc_name_ok(const char *name)
{
    /* The name becomes part of a path: letters, digits, '_', '-', '.', not
     * leading '.', so it can never step out of var/run. */
    if (!name || !name[0] || name[0] == '.')
        return 0;
    size_t n = strlen(name);
    if (n > IPC_MAX_NAME)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char ch = name[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-' || ch == '.'))
            return 0;
    }
    return 1;
}

int ipc_make_dirs(const std::string &dir)
{
    /* Each missing component is created 0700; existing ones are left as the
     * installer made them. */
    std::string cur;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        cur = dir.substr(0, next);
        pos = next + 1;
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ipc_socket_path(const char *name, std::string &dir, std::string &path)
{
    const char *root = obx_get_root();
    if (!root || !root[0])
        return EINVAL;
    dir = root;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    dir += "/var/run";
    path = dir + "/" + name + ".sock";
    struct sockaddr_un sa;
    return kvo_ipc_address(path.c_str(), &sa);
}

/* A non-blocking stream socket and the address of the socket file at path;
 * 0, or an errno value. */
static int socket_for(const std::string &path, struct sockaddr_un *sa, int *fd)
{
    if (kvo_ipc_address(path.c_str(), sa) != 0)
        return ENAMETOOLONG;
    *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return *fd < 0 ? errno : 0;
}

int ipc_clear_stale_socket(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode)) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: %s exists and is not a socket; not replacing it", path.c_str());
        return EEXIST;
    }
    /* A socket file: stale unless a process still listens on it. */
    struct sockaddr_un sa;
    int fd = -1;
    if (int rc = socket_for(path, &sa, &fd); rc != 0)
        return rc;
    int rc = connect(fd, (struct sockaddr *)&sa, sizeof sa);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: another process is listening on %s", path.c_str());
        return EADDRINUSE;
    }
    if (err != ECONNREFUSED)
        return err;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    OBX_LOG(OBX_LOG_INFO, "IPC: replaced stale socket file %s", path.c_str());
    return 0;
}

int ipc_listen_at(const std::string &path, int backlog, int *fd_out, struct stat *st)
{
    *fd_out = -1;
    struct sockaddr_un sa;
    int fd = -1;
    if (int rc = socket_for(path, &sa, &fd); rc != 0)
        return rc;
    int rc = 0;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        rc = errno;
        close(fd);
        return rc;
    }
    /* Owner only; the peer check on accept is the real guard, this keeps
     * other users from even connecting. */
    if (chmod(path.c_str(), 0600) != 0 || stat(path.c_str(), st) != 0 || listen(fd, backlog) != 0)
        rc = errno;
    if (rc != 0) {
        close(fd);
        unlink(path.c_str());
        return rc;
    }
    *fd_out = fd;
    return 0;
}
