/* kvo-agent's settings: section [agent] of <root>/config/agent.ini. */
#ifndef KVO_AGENT_SETTINGS_H
#define KVO_AGENT_SETTINGS_H

#define AGENT_MAX_PLUGINS 8
#define AGENT_NAME_MAX 128

typedef struct agent_settings {
    int plugin_count;
    char plugins[AGENT_MAX_PLUGINS][AGENT_NAME_MAX]; /* file names in <root>/bin */
    int log_level;             /* 0..3: lines above it are not written */
    char charset[64];          /* ANSI charset; empty: the locale's */
    int stale_check_interval;  /* seconds between keep-alive checks; 0: never */
    int stop_timeout;          /* seconds a shutdown waits for the plugins */
} agent_settings;

/* Fills out with the defaults, then with what the file says. Returns 0, or
 * -1 when the file cannot be read (out then holds the defaults). Bad values
 * are logged and replaced by their default. */
int load_agent_settings(const char *path, agent_settings *out);

#endif
