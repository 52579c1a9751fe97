/* The access rules of <root>\var on Windows, checked when the agent starts. */
#ifndef KVO_AGENT_VAR_RULES_WIN_H
#define KVO_AGENT_VAR_RULES_WIN_H

/* When <root>\var is there and other users may open it (its DACL grants
 * someone besides SYSTEM, Administrators and the agent's user, or is not
 * protected), says so on the console and in the log, with the command that
 * fixes it. 0 when the rules are right or var is not there yet, 1 when the
 * warning was given. */
int agent_check_var_rules(const char *root);

#endif
