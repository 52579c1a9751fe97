/* <root>\var holds dumps of other processes' memory, the caches and the
 * logs. What the agent makes there is private (mkdir 0700, and var itself
 * when the agent is the one to make it), but a var made by whoever
 * installed the tree carries its parent's rules (under Program Files:
 * readable by every local user), and so does whatever lands in it directly.
 *
 * The agent tells the operator and leaves the rules as they are: rewriting
 * a directory's DACL at every start would silently undo rules an
 * administrator set on purpose (a backup or audit account), and the
 * installer, which made var, is the one to make it right. */
#include "var_rules_win.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/obxbase.h"
#include "platform/private_dir_win.h"

int agent_check_var_rules(const char *root)
{
    char var[4096];
    snprintf(var, sizeof var, "%s\\var", root);
    char why[256];
    int verdict = kvo_win_dir_is_private(var, why, sizeof why);
    if (verdict == 1 || (verdict < 0 && errno == ENOENT))
        return 0;
    if (verdict < 0)
        snprintf(why, sizeof why, "its rules cannot be read: %s", strerror(errno));
    OBX_LOG_CONSOLE(OBX_LOG_WARN,
                    "%s may be open to other users (%s); it holds memory dumps, caches and logs. "
                    "Make it private: icacls \"%s\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
                    "*S-1-5-32-544:(OI)(CI)F, plus the agent's user if it is not SYSTEM",
                    var, why, var);
    return 1;
}
