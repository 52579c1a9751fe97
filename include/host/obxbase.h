/* libobxbase: the agent's base services (logging, paths, settings, modules,
 * queues, digests, charsets, directory walks, clocks, keep-alive, JSON).
 *
 * Every call keeps the shape the plugin uses. Nothing here throws; results
 * are 0 for success unless a call says otherwise. */
#ifndef KVO_HOST_OBXBASE_H
#define KVO_HOST_OBXBASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Formatting --------------------------------------------------------
 * One formatter with the Windows runtime's meaning of the size prefixes:
 * %I64d/%I64u/%I64x as 64-bit, %I32d/%I32u and %ld/%lu/%lx as 32-bit,
 * %lld/%llu as 64-bit, %zu as size_t; %s %c %d %u %x %X %p %f %g %% as usual.
 * Arguments are consumed one by one from *ap, so a caller may format two
 * formats from one list in turn. Writes at most size bytes including the
 * terminator; returns the number of characters written (not counting the
 * terminator), which is never more than size - 1. */
int obx_vformat(char *buf, size_t size, const char *fmt, va_list *ap);
int str_snprintf(char *buf, int size, const char *fmt, ...);

/* ---- Logging -----------------------------------------------------------
 * error_output writes one line: "YYYY-MM-DD HH:MM:SS.mmm L module:line text",
 * local time from the clock seam, L one of E W I D (levels 0 to 3), module the
 * base name of the file name passed. Trailing newlines are dropped. Since the
 * texts carry command lines, paths and IPC messages from outside, every byte
 * that could forge a line or garble the file is written as "\xNN": control
 * bytes (tab, line ends and ESC included), DEL, the C1 controls U+0080 to
 * U+009F and every byte that is not part of valid UTF-8; a backslash followed
 * by 'x' is written "\x5c", so every "\x" in a line is an escape. Valid
 * UTF-8 passes unchanged, and one call is always one line (the sink gets the
 * same text). Texts longer than 64 KiB are cut. Lines go to the
 * log opened by autolog_init on the calling thread; a thread without a log
 * writes to stderr. Levels 0 error, 1 warning, 2 information, 3 debug; lines
 * above the level limit (obx_log_set_level, default 3) are not written to the
 * file, but every line reaches the capture sink. */
#define OBX_LOG_ERROR 0
#define OBX_LOG_WARN 1
#define OBX_LOG_INFO 2
#define OBX_LOG_DEBUG 3

int error_output(int level, const char *module, int line, const char *fmt, ...);
int error_voutput(int level, const char *module, int line, const char *fmt, va_list ap);

/* Opens "<dir>/<base name of dir>.log" (directories created 0700 as needed,
 * the file 0600) and binds it to the calling thread; threads that open the
 * same directory share the file. keep is the number of files kept by
 * size-based rotation, the current one included (<= 0: 5): name.log,
 * name.1.log ... 0 or -1. Neither the directory itself nor the file is
 * reached through a symbolic link, and the file must be a regular file with
 * one link: anything else planted there is left alone, reported on stderr,
 * and the call returns -1 (the thread then logs to stderr). */
int autolog_init(const char *dir, int keep);
void autolog_deinit(void);
void obx_log_set_level(int max_level);
void obx_log_set_max_bytes(uint64_t bytes); /* rotation size, default 10 MiB */

/* Capture sink for tests: receives every line (level, module, line, text
 * without trailing newline) from every thread, in addition to the file.
 * Calls are serialised under one lock: a sink must be quick and must not
 * wait for another thread that logs. */
typedef void (*obx_log_sink_fn)(int level, const char *module, int line,
                                const char *text, void *ctx);
void obx_log_set_sink(obx_log_sink_fn fn, void *ctx); /* null removes it */
/* Test seam: fn(dir) is called by every autolog_init on the calling thread
 * before the thread's log is set up, so a test can hold a thread there
 * (null removes it). */
typedef void (*obx_log_setup_hook_fn)(const char *dir);
void obx_log_set_setup_hook(obx_log_setup_hook_fn fn);

/* Shortcut for the source file's own name and line. */
#define OBX_LOG(level, ...) error_output((level), __FILE__, __LINE__, __VA_ARGS__)
/* A line the operator must see: written as error_output writes it, and also
 * to stderr whatever the level limit, in the log's format with the log's
 * name ("mem_scan") in place of the source file, so that the agent's
 * terminal or journal has it. Detections, walk summaries, settings warnings
 * and delivery failures use it. */
int obx_log_console(int level, const char *module, int line, const char *fmt, ...);
#define OBX_LOG_CONSOLE(level, ...) obx_log_console((level), __FILE__, __LINE__, __VA_ARGS__)

/* ---- Paths -------------------------------------------------------------
 * The host sets the installation root once at start. "@" stands for
 * <root>/bin; templates step up with "/.." ("@/../config/x"). */
void obx_set_root(const char *root); /* null: the default root again */
/* Default root: the parent of the directory holding the running program. */
const char *obx_get_root(void);
/* Writes tmpl into out (at most size bytes, terminator included) with a
 * leading "@" replaced by <root>/bin. Returns 0, or -1 when the result had
 * to be cut (out then holds the cut text) or an argument is missing. */
int dirutils_path_transform(const char *tmpl, char *out, int size);

/* ---- Settings files (INI) -----------------------------------------------
 * The Windows profile syntax: "[section]", "key = value" split at the first
 * '='; a line whose first non-blank character is ';' (or '#') is a comment;
 * there are no inline comments, so a value keeps a " ; " as written. Names
 * are case-sensitive, names and values trimmed, lines of any length, a UTF-8
 * byte-order mark ignored. A broken line is skipped and the rest still loaded.
 * Only a regular file of at most OBX_INI_MAX_BYTES is read; it is opened
 * without blocking, so a FIFO or a device in its place is refused at once. */
#define OBX_INI_MAX_BYTES (1024 * 1024)
typedef struct ini_file ini_file;
/* Null when the file cannot be read, with errno set: the open's own code
 * (ENOENT, EACCES ...), EINVAL for a file that is not a regular file, EFBIG
 * for one above the limit. Every failure but a missing file (ENOENT) is also
 * logged at level 0 with the file's name and the reason. */
ini_file *ini_file_load(const char *path);
/* The same without the log line, for a caller with its own logger: why
 * receives the reason ("refused: it is a FIFO, not a regular file"). */
ini_file *ini_file_open(const char *path, char *why, size_t why_size);
/* The file's text, read with the same checks as ini_file_open, for a writer
 * that must keep every line as written (kvo-ctl's switch): a NUL-terminated
 * buffer from malloc (free it with free), its length in *len. Null with
 * errno and why as for ini_file_open. */
char *ini_file_read_text(const char *path, size_t *len, char *why, size_t why_size);
/* Parses a text already in memory (len bytes, NULs included) exactly as
 * ini_file_open parses a file; null only when out of memory. */
ini_file *ini_file_parse(const char *text, size_t len);
/* Text of the key, owned by the handle; null when section or key is missing.
 * A key written twice in a section: the last one counts. */
const char *ini_file_get(ini_file *ini, const char *section, const char *key);
/* Calls fn for every key of the section in file order (repeated keys each
 * time they occur); returns the number of calls, -1 on missing arguments. */
int ini_file_get_all(ini_file *ini, const char *section,
                     void (*fn)(const char *key, const char *value, void *ctx), void *ctx);
/* Calls fn for every key of the file in file order with its section ("" for
 * keys before the first section); returns the number of calls, -1 on
 * missing arguments. */
int ini_file_walk(ini_file *ini,
                  void (*fn)(const char *section, const char *key, const char *value, void *ctx),
                  void *ctx);
/* ini_file_walk with the line (1-based) each key is written on. */
int ini_file_walk_lines(ini_file *ini,
                        void (*fn)(const char *section, const char *key, const char *value,
                                   int line, void *ctx),
                        void *ctx);
/* Calls fn for every "[section]" line in file order (a section written
 * twice each time); returns the number of calls, -1 on missing arguments. */
int ini_file_walk_sections(ini_file *ini, void (*fn)(const char *section, int line, void *ctx),
                           void *ctx);
/* Number of the first broken line (1-based), 0 when every line parsed. */
int ini_file_error_line(ini_file *ini);
/* Number of the index-th broken line (0 the first), 0 past the last. */
int ini_file_broken_line(ini_file *ini, int index);
void ini_file_free(ini_file *ini); /* accepts null */

/* ---- Modules ------------------------------------------------------------
 * dll_open maps a trailing ".dll" to ".so"; a bare name (no '/') is looked up
 * in the module directory (<root>/bin unless obx_set_module_dir set another).
 * On failure it returns null and sets the platform's last error. */
void *dll_open(const char *name);
void *dll_get_addr(void *handle, const char *symbol); /* function or data */
int dll_close(void *handle);
void obx_set_module_dir(const char *dir); /* tests: null restores <root>/bin */
/* Maps a module name as dll_open does into out; 0, or -1 when cut. */
int obx_map_module_name(const char *name, char *out, size_t size);

/* ---- FIFO copy queue ----------------------------------------------------
 * Holds copies of fixed-size elements within a byte capacity. */
typedef struct fifo fifo;
fifo *fifo_init(uint32_t capacity_bytes);
int fifo_push(fifo *q, const void *elem, uint32_t size);       /* -1 full or bad */
int fifo_pop(fifo *q, void *out, uint32_t size);               /* -1 empty */
int fifo_pick(fifo *q, void *out, uint32_t size, uint32_t index); /* 0 = oldest */
uint32_t fifo_saved_element(fifo *q);
void fifo_clear(fifo *q);
void fifo_uninit(fifo *q); /* accepts null */

/* ---- Digests -------------------------------------------------------------
 * morvel_crc32 is zlib's CRC-32 (initial value 0). Stored keys depend on it:
 * never change it. */
uint32_t morvel_crc32(const void *buf, uint32_t len);

typedef struct obx_md5_ctx {
    void *evp; /* EVP_MD_CTX; on Windows a BCrypt hash */
} obx_md5_ctx;
int obx_md5_init(obx_md5_ctx *ctx);
int obx_md5_update(obx_md5_ctx *ctx, const void *data, uint32_t len);
int obx_md5_final(obx_md5_ctx *ctx, unsigned char out[16]); /* releases ctx */

/* ---- Charsets ------------------------------------------------------------
 * "ANSI" is the locale's charset (settable with obx_set_ansi_charset). Invalid
 * input bytes become U+FFFD (or '?' where ANSI cannot hold it). Results are
 * newly allocated, released with FreeStr; null on failure. */
char *AnsiToUtf8(const char *text);
char *Utf8ToAnsi(const char *text);
void FreeStr(char *text); /* accepts null */
void obx_set_ansi_charset(const char *charset); /* null: nl_langinfo(CODESET) */
/* Length of the valid UTF-8 sequence at p (n bytes left): 1 for ASCII, 2 to 4
 * for a whole multi-byte character, 0 when p does not start a valid one. */
size_t obx_utf8_seq_len(const unsigned char *p, size_t n);
/* 1 when text (null counts) is valid UTF-8 throughout, else 0. */
int obx_utf8_is_valid(const char *text);
/* text as held, with every byte that starts no valid UTF-8 sequence replaced
 * by U+FFFD (the same replacement AnsiToUtf8 makes), whatever ANSI is;
 * newly allocated (FreeStr), null for null or when memory runs out. */
char *obx_utf8_sanitize(const char *text);

/* ---- Files and directories ---------------------------------------------- */
/* ---- Reading a file another user may have replaced ----------------------
 * The file is opened without blocking (a FIFO or a device put in its place
 * is refused at once, never waited on) and checked on the opened
 * descriptor, so nothing can be swapped in between the check and the read.
 * A failure says where it stopped, for the caller's own message. */
enum obx_read_fail {
    OBX_READ_OK = 0,
    OBX_READ_OPEN,        /* the open failed: errno (ELOOP: a link, with OBX_READ_NOFOLLOW) */
    OBX_READ_STAT,        /* fstat failed: errno */
    OBX_READ_NOT_REGULAR, /* not a regular file (st_mode says what): EINVAL */
    OBX_READ_TOO_BIG,     /* st_size above the limit: EFBIG */
    OBX_READ_IO,          /* a read failed: errno */
    OBX_READ_GREW,        /* grew above the limit while read: EFBIG */
};
#include <sys/stat.h> /* not a declaration of its own: on Windows the name is a macro */
#define OBX_READ_NOFOLLOW 1 /* refuse a symbolic link at the path itself */
/* A descriptor open for reading on a regular file, *st its status; -1 with
 * errno and *fail (OPEN, STAT or NOT_REGULAR; st holds the mode then). */
int obx_open_regular(const char *path, int flags, struct stat *st, int *fail);
/* The whole of a regular file of at most max bytes, as a NUL-terminated
 * buffer from malloc (free it with free), its length in *len; null with
 * errno and *fail (st holds the mode or the size where they refused it). */
char *obx_read_regular(const char *path, int flags, size_t max, size_t *len, struct stat *st,
                       int *fail);
/* What a file of this mode is, for messages: "a FIFO", "a directory" ... */
const char *obx_file_kind(unsigned mode);

int is_file_exist(const char *path); /* non-zero when it exists */
/* Replaces the file at path with len bytes of data, so that a reader sees
 * the old file or the new one, never part of one: the bytes go to a fresh
 * temporary file beside it (a name starting with '.', which collectors of
 * "*.prom" or "*.json" pass over), which is then renamed over path. Only a
 * regular file (or nothing) is replaced: a symbolic link, a FIFO or any
 * other kind of file planted at path is left alone and refused. mode is the
 * new file's mode (0600, or 0644 for a file another user's collector
 * reads). 0, or -1 with errno set and the reason in why ("refused: it is a
 * symbolic link, not a regular file"). */
int obx_replace_file(const char *path, const void *data, size_t len, unsigned mode, char *why,
                     size_t why_size);
#ifdef _WIN32
/* The errno value nearest a Windows error code (GetLastError), EIO for
 * one without a near value. */
int obx_errno_of_win32(unsigned long err);
#endif
typedef struct dirwalk dirwalk;
/* Walker over the entries of one directory (not recursive); recursive and
 * flags are accepted for the call shape; codepage 65001 means UTF-8 names. */
dirwalk *dirwalk_create(const char *dir, int recursive, int flags, int codepage);
/* Next entry's full path (owned by the walker, valid until the next call), or
 * null at the end; *is_dir is 0 for a regular file, non-zero otherwise. */
const char *dirwalk_read(dirwalk *w, int32_t *is_dir);
void dirwalk_destroy(dirwalk *w); /* accepts null */

/* ---- Clock --------------------------------------------------------------- */
uint64_t get_uptime_msec(void); /* through the platform's clock seam */

/* ---- Keep-alive ----------------------------------------------------------
 * A per-process table of module heartbeats. reg_module enters the module for
 * the calling thread; update_module_time (a timer callback; its argument has
 * no meaning) stamps the calling thread's module. A module whose last stamp
 * is older than its value in seconds is stale. */
int load_keepalive_resource(void);
void unload_keepalive_resource(void); /* removes the calling thread's module */
int reg_module(const char *name, int timeout_s);
void update_module_time(void *unused);

typedef struct obx_keepalive_entry {
    char name[64];
    int32_t timeout_s;
    uint64_t last_ms;  /* uptime of the last stamp */
    int32_t stale;     /* 1 when silent longer than timeout_s */
} obx_keepalive_entry;
/* Copies up to max entries; returns the number of registered modules. */
int obx_keepalive_list(obx_keepalive_entry *out, int max);

/* ---- JSON ----------------------------------------------------------------
 * The cJSON functions are used as cJSON defines them. The variants:
 * cJSON_CreateString2 keeps the context in the string item's valueint (which
 * cJSON does not use for strings); a null text gives an empty string.
 * cJSON_CreateNumber2 keeps no context: cJSON holds the number's own int
 * value in valueint and the record has no further field. The context is
 * informational; the printed JSON never depends on it. */
cJSON *cJSON_CreateString2(const char *text, int context);
cJSON *cJSON_CreateNumber2(double number, int context);
/* Parses text (the work buffer is accepted for the call shape and zeroed).
 * The caller never deletes the tree: each thread keeps the last tree it
 * parsed and deletes it at its next cJSON_Parse2 call or when the thread
 * ends, so a tree is valid until the same thread parses again. Null when
 * text is not JSON. */
cJSON *cJSON_Parse2(const char *text, char *work, int size);

#ifdef __cplusplus
}
#endif

#endif
