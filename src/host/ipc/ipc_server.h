/* libipc_handler's own pieces (not exported). */
#ifndef KVO_HOST_IPC_SERVER_H
#define KVO_HOST_IPC_SERVER_H

#include <string>

#define IPC_MAX_NAME 48

int ipc_name_ok(const char *name);
int ipc_make_dirs(const std::string &dir);
/* <root>/var/run and <root>/var/run/<name>.sock; 0 or an errno. */
int ipc_socket_path(const char *name, std::string &dir, std::string &path);
/* Removes a socket file nobody listens on; EADDRINUSE when one does,
 * EEXIST when the path is not a socket. */
int ipc_clear_stale_socket(const std::string &path);

#endif
