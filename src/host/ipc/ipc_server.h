/* libipc_handler's own pieces (not exported). */
#ifndef KVO_HOST_IPC_SERVER_H
#define KVO_HOST_IPC_SERVER_H

#include <sys/stat.h>

#include <string>

#define IPC_MAX_NAME 48

int ipc_name_ok(const char *name);
int ipc_make_dirs(const std::string &dir);
/* <root>/var/run and <root>/var/run/<name>.sock; 0 or an errno. */
int ipc_socket_path(const char *name, std::string &dir, std::string &path);
/* Removes a socket file nobody listens on; EADDRINUSE when one does,
 * EEXIST when the path is not a socket. */
int ipc_clear_stale_socket(const std::string &path);
/* A non-blocking listening socket bound at path (made 0600); *st receives
 * the socket file's identity. 0 or an errno; nothing is left on failure. */
int ipc_listen_at(const std::string &path, int backlog, int *fd_out, struct stat *st);

#endif
