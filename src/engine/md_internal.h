/* Internal declarations shared by the engine's source files. */
#ifndef KVO_ENGINE_MD_INTERNAL_H
#define KVO_ENGINE_MD_INTERNAL_H

#include "engine/mdengine.h"

#include <atomic>
#ifdef _WIN32
#include "win/md_posix_win.h"
#else
#include <sys/uio.h>
#endif
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <yara.h>

/* ---- Logging: only through the logger set by md_set_logger ------------ */
#ifdef _WIN32
/* mingw's C++ runtime formats as C99 does (%zu, %llu), not as msvcrt. */
#define MD_PRINTF_FORMAT gnu_printf
#else
#define MD_PRINTF_FORMAT printf
#endif
void md_log(int32_t level, const char *file, int32_t line, const char *fmt, ...)
    __attribute__((format(MD_PRINTF_FORMAT, 4, 5)));
void md_log_set(int32_t max_level, md_logger_fn logger);
#define MD_LOG(level, ...) md_log((level), __FILE__, __LINE__, __VA_ARGS__)

/* ---- Strategy (windows_strategy.ini) ---------------------------------- */
enum md_file_policy { MD_FILES_MODIFIED = 0, MD_FILES_ALL = 1, MD_FILES_NONE = 2 };

struct md_strategy {
    std::vector<std::string> include;  /* exe path or name globs; empty = every process */
    std::vector<std::string> exclude;
    int file_mappings;                 /* md_file_policy */
    uint32_t read_swapped;
    uint64_t max_region_bytes;         /* larger mappings are skipped */
    uint64_t window_bytes;
    uint64_t overlap_bytes;
    uint32_t threads;                  /* scanning threads; 0 = scan on the calling thread */
    uint32_t fast_mode;
    uint32_t prefilter;                /* 1: windows without the rules' literals skip libyara */
    uint64_t max_process_bytes;        /* 0 = no limit */
    uint32_t max_process_seconds;      /* 0 = no limit */
    uint64_t progress_bytes;           /* 0 = no progress by bytes */
    uint32_t progress_ms;              /* 0 = no progress by time */
    uint32_t max_cpu_percent;          /* 0 = no throttle */
    uint32_t match_timeout_seconds;    /* per window */
    uint64_t digest_table_bytes;       /* window table limit; 0 = every window matched at every scan */
    uint32_t jvm_inventory;            /* 1: a JVM's class metadata is read and decided on after its windows */
    uint32_t report_string_matches;    /* 1: rules' string matches kept for md_get_string_matches */
};

void md_strategy_defaults(md_strategy *s);
int32_t md_strategy_load(md_strategy *s, const char *path);
int32_t md_strategy_set(md_strategy *s, const char *section, const char *key, const char *value);

/* ---- Rules (mmdt.db + md_storage.ini) ---------------------------------- */
struct md_prefilter;
/* A loaded rule set, shared read-only by every scanner that loaded the same
 * inputs (and by their matching threads); hits are kept per scanner. */
struct md_rule_set {
    int refs;                                 /* guarded by the rule cache's lock */
    YR_RULES *rules;
    std::vector<md_detection_record> records; /* one per rule, by yara rule index */
    std::vector<uint8_t> reportable;          /* 0 for private rules */
    uint32_t jvm_first;                       /* records from here on are the JVM inventory's decisions */
    std::string key;                          /* identity of the inputs; empty when not cached */
    uint64_t generation;                      /* unique per set built, never reused */
    md_prefilter *prefilter;                  /* null: every window goes to libyara */
    uint32_t gated_rules, ungated_rules;      /* what the prefilter's reading of the rules found */
    /* With a prefilter and rules it cannot gate: those rules, with the
     * rules they depend on, compiled apart; a window without any gated
     * rule's literals is matched with them alone. ungated_index gives each
     * of them its index in rules (rising, as their order is kept). */
    YR_RULES *ungated;
    std::vector<uint32_t> ungated_index;
};

/* Gives the set for these inputs: the one already loaded when every input
 * file is unchanged, else a newly built one; the caller owns one reference. */
int32_t md_rules_load(const char *rules_path, const char *storage_path, md_rule_set **out);
void md_rules_ref(md_rule_set *set);
void md_rules_unref(md_rule_set *set);
/* Rule sets built (compiled or loaded from compiled rules) since the library
 * was loaded, and those alive now (for tests and diagnostics). */
void md_rules_counts(uint64_t *built, uint32_t *live);
/* Saves compiled rules and loads them back, so that the compiler's arena is
 * given back; *out is compiled itself when that fails. */
int32_t md_rules_compact(YR_RULES *compiled, YR_RULES **out);
/* Copies text into a record's fixed field, cut to fit, always NUL-terminated. */
void md_copy_cut(char *dst, size_t cap, const char *src);
/* Fills one record from a rule's identifier and metadata (exposed for tests). */
void md_record_from_rule(const YR_RULE *rule, uint32_t index, md_detection_record *rec);

/* ---- Literal prefilter (md_prefilter.cpp) -------------------------------- */
struct md_span;
/* Reads the set's rules from their source texts (none for compiled rules;
 * sources_match false when a file changed while compiled) and gives the set
 * its prefilter when every rule is gated; logs what it found. */
void md_prefilter_build(md_rule_set *set, const std::vector<std::string> &sources, const char *rules_path,
                        bool sources_match);
void md_prefilter_free(md_prefilter *pf);
/* Which rules a window must be matched with: all of them; only the set's
 * ungated rules, as no gated rule can be true in it; or none, as no rule
 * can. MD_MATCH_ALL without a prefilter. */
enum md_match_with { MD_MATCH_ALL = 0, MD_MATCH_UNGATED = 1, MD_MATCH_NONE = 2 };
int md_prefilter_choose(const md_rule_set *set, const uint8_t *buf, const std::vector<md_span> &spans);
/* Faults to inject (tests): the literal database fails to build, the CPU
 * is taken for one Hyperscan does not support, the ungated rules fail to
 * compile apart. */
enum { MD_PF_FAULT_COMPILE = 1, MD_PF_FAULT_PLATFORM = 2, MD_PF_FAULT_UNGATED = 4 };
void md_prefilter_set_faults(int faults);

/* Checking (tests): windows the prefilter keeps from libyara, or gives only
 * the ungated rules, are matched with every rule all the same, those
 * results kept, and any difference from what the prefilter's choice gives
 * is counted as its error, with the first such window. */
void md_prefilter_set_checking(bool on);
bool md_prefilter_checking(void);
void md_prefilter_wrong(const char *rule_id, uint64_t address, uint64_t len);
uint64_t md_prefilter_errors(std::string *first);

/* ---- Processes (/proc) ------------------------------------------------- */
struct md_proc_stat {
    char state;
    uint32_t flags;
    uint64_t starttime; /* clock ticks after boot */
};

int md_proc_read_stat(uint32_t pid, md_proc_stat *st);
int md_proc_tgid(uint32_t pid);
#ifdef _WIN32
/* 0 when the process's memory can be read (a first committed readable byte
 * is), else -errno: -EACCES without the right to read it. */
int md_proc_probe_read(uint32_t pid);
#endif
std::string md_proc_exe(uint32_t pid);
/* Target values pack the pid and its start time, so a reused pid differs. */
void *md_target_encode(uint32_t pid, uint64_t starttime);
int md_target_decode(const void *value, uint32_t *pid, uint64_t *starttime);

struct md_vma {
    uint64_t start, end;
    char perms[5];
    uint64_t offset;    /* file offset of start (0 for anonymous mappings) */
    uint64_t inode;
    std::string path;
    uint64_t rss_kib, anon_kib, swap_kib;
    bool has_counts;    /* false when read from maps: the page map decides */
    bool io_mapping;    /* VmFlags io or pf: device memory (smaps only) */
};

/* Reads /proc/PID/maps: the mappings without counts; returns 0 or -errno. */
int md_proc_read_vmas(uint32_t pid, std::vector<md_vma> *out);
/* Reads /proc/PID/smaps: the mappings with their resident, anonymous and
 * swapped sizes (costlier; kept to check the page-map choice against). */
int md_proc_read_smaps(uint32_t pid, std::vector<md_vma> *out);
/* The parse both use, on the text of a maps (smaps false) or smaps file;
 * text is cut into lines in place. */
void md_parse_mappings(std::string &text, bool smaps, std::vector<md_vma> *out);

/* ---- Region choice ------------------------------------------------------ */
enum md_page_mode { MD_PAGES_RESIDENT = 0, MD_PAGES_ANON_ONLY = 1 };

struct md_region {
    uint64_t start, end;
    int mode;  /* md_page_mode */
};

/* A run is a list of adjacent chosen regions scanned as one address range. */
struct md_run {
    uint64_t start, end;
    std::vector<md_region> regions;
};

const char *md_vma_skip_reason(const md_strategy &s, const md_vma &v, int *mode);
/* Chooses the mappings and joins adjacent ones into runs. A mapping without
 * counts (from maps) is kept only when the page map (pagemap_fd, or -1 for
 * none: then it is kept) shows a page that would be read in its mode. */
void md_plan_runs(const md_strategy &s, const std::vector<md_vma> &vmas, int pagemap_fd,
                  std::vector<md_run> *runs, md_scan_stats *stats);
/* True when [start, end) holds a page the reader would read in this mode:
 * present (and for MD_PAGES_ANON_ONLY a private copy) or swapped out with
 * read_swapped. Stops at the first such page. */
bool md_pages_worth_reading(int pagemap_fd, uint64_t start, uint64_t end, int mode, bool read_swapped,
                            std::vector<uint64_t> *scratch);

/* ---- Reading windows of a process's memory (md_read.cpp) ---- */
/* Bytes [offset, offset+len) of a window buffer that were read. */
struct md_span {
    uint64_t offset, len;
};

struct md_reader {
    uint32_t pid;
    int pagemap_fd;
#ifdef _WIN32
    void *process; /* the process handle the reads and the working-set queries go through */
    bool no_working_set; /* the system gave no working-set answer: every page is read */
#endif
    bool read_swapped;
    std::vector<uint64_t> entries;
    std::vector<uint8_t> want; /* per page of the window: 1 to read, then 1 when read */
    std::vector<iovec> local, remote;
    md_scan_stats *stats;
};

/* The runs of pages marked 1 in read (one byte per page of a window), as
 * spans of the window, in order. */
void md_spans_of_pages(const std::vector<uint8_t> &read, uint64_t page, std::vector<md_span> *spans);
/* Opens what the reads of pid go through (the page map; on Windows the
 * process handle), logging what cannot be opened: without the page map
 * every page of the chosen mappings is read. md_reader_close releases it and
 * may be called on a reader whose open failed or was never made. */
void md_reader_open(md_reader *r, uint32_t pid);
void md_reader_close(md_reader *r);
/* Fills buf with [addr, addr+len) of the process: wanted pages read, the
 * rest zero; *spans gets the runs of pages read, in address order. Returns
 * the pages read; *gone once the process has ended. */
uint64_t md_read_window(md_reader *r, const md_run &run, uint64_t addr, uint64_t len, uint8_t *buf,
                        std::vector<md_span> *spans, bool *gone);

/* ---- Window table (md_digest.cpp) ---------------------------------------- */
/* A window's keyed 128-bit digest. */
struct md_digest {
    uint64_t v[2];
};
struct md_digest_table;
struct md_proc_windows;

/* A table keyed at random; null when no key or no SipHash can be had (then
 * every window is matched). */
md_digest_table *md_digest_create(void);
void md_digest_destroy(md_digest_table *t);
/* The windows of this process instance under these rules (emptied when the
 * rules or fast mode changed; another instance under the pid dropped), for
 * one scan; a few other processes are checked and dropped when gone. */
md_proc_windows *md_digest_begin(md_digest_table *t, uint32_t pid, uint64_t starttime, uint64_t rules_generation,
                                 uint32_t fast_mode);
/* A keyed digest state of the table's key for one thread's use (the
 * matching threads digest the windows they are given); null without
 * memory. Lives no longer than its table. */
struct md_digest_hasher;
md_digest_hasher *md_digest_hasher_new(const md_digest_table *t);
void md_digest_hasher_free(md_digest_hasher *h);
/* The digest of a read window: its place, the runs read and their bytes. */
void md_digest_window(md_digest_hasher *h, uint64_t address, uint64_t len, uint64_t owned,
                      const std::vector<md_span> &spans, const uint8_t *buf, md_digest *out);
/* The result the window at address gave at the last scan when its digest is
 * the same; false otherwise. Reads only the last scan's entries, which
 * md_digest_keep never touches: matching threads may call it during the
 * scan. */
bool md_digest_find(const md_proc_windows *p, uint64_t address, const md_digest &d, std::vector<uint32_t> *owned,
                    std::vector<uint32_t> *unlocated);
/* Records a window's digest and result for the next scan (address order). */
void md_digest_keep(md_proc_windows *p, uint64_t address, const md_digest &d, const std::vector<uint32_t> &owned,
                    const std::vector<uint32_t> &unlocated);
/* Ends the scan: its windows replace the old ones (a scan cut short keeps
 * the old entries past the last window it reached); then the table is held
 * under cap_bytes, the processes scanned longest ago dropped first. */
void md_digest_end(md_digest_table *t, md_proc_windows *p, uint32_t pid, bool complete, uint64_t cap_bytes);
/* Processes held, their windows, and the bytes accounted (tests, diagnostics). */
void md_digest_counts(const md_digest_table *t, uint32_t *processes, uint64_t *windows, uint64_t *bytes);

/* ---- Own program images (md_image_origin.cpp) ---------------------------- */
/* Removes from owned and unlocated the rules marked own_image_exempt when
 * every page-aligned ELF header in the window's read spans lies in a memfd
 * or deleted-file mapping of pid whose whole file has the content of the
 * parent's executable, of the file the mapping is named after or of the
 * program the process was started as, or (a deleted file) whose former
 * path is a file an installed package ships and a regular file again.
 * Answers are kept on the calling thread for one scan (pid, starttime,
 * scan_id). */
void md_drop_own_image_rules(const md_rule_set *set, uint32_t pid, uint64_t starttime, uint64_t scan_id,
                             uint64_t address, const uint8_t *buf, const std::vector<md_span> &spans,
                             std::vector<uint32_t> *owned, std::vector<uint32_t> *unlocated);

/* 1 when path (absolute) is, in the root open on rootfd, a regular file
 * that the root's package database (var/lib/dpkg/info/NAME.list) lists, under
 * this spelling or the other side of a /bin, /sbin or /lib* link into /usr;
 * listed gets the listed spelling. 0 otherwise, and for a root without a
 * readable database. Symbolic links are resolved inside the root. The
 * database is read once per state of its directory, on the calling thread. */
int md_packaged_file(int rootfd, const std::string &path, std::string *listed);

/* ---- String matches for kvo-scan (md_strings.cpp) ---------------------- */
/* What one window's matching kept of its reported rules' string matches,
 * with report.string_matches; filled on the matching thread. */
struct md_job_strings {
    bool wanted;
    std::vector<uint32_t> rules;          /* rule index of each entry of matches */
    std::vector<md_string_match> matches;
};
void md_strings_reset(md_job_strings *js, bool wanted);
/* From libyara's rule-matching callback: the matches of rule (index idx) in
 * the window at window_address, at most MD_STRING_MATCHES_MAX. */
void md_strings_collect(md_job_strings *js, YR_SCAN_CONTEXT *context, const YR_RULE *rule, uint32_t idx,
                        uint64_t window_address);
struct md_scanner_impl;
/* Makes rule idx's matches of js those md_get_string_matches gives while the
 * event 0 is delivered; js null withdraws them. Calling thread. */
void md_strings_publish(md_scanner_impl *s, const md_job_strings *js, uint32_t idx);

/* ---- Scanner handle ---------------------------------------------------- */
#define MD_SCANNER_MAGIC 0x4d445343u

struct md_scanner_impl {
    uint32_t magic;
    int32_t kind;
    md_strategy strategy;
    md_rule_set *rules;       /* current rules, or null */
    md_rule_set *last_rules;  /* the rules the last summary refers to */
    std::vector<int32_t> hits;
    md_event_fn callback;
    void *context;
    md_scan_stats stats;
    bool scanning;
    /* Reused between scans: yara scanners (per thread), the matching
     * threads (md_scan.cpp) and window buffers. */
    std::vector<YR_SCANNER *> yr_scanners;
    struct md_pool *pool;
    md_rule_set *yr_scanners_rules;
    std::vector<uint8_t *> buffers;
    uint64_t buffer_bytes;
    /* Digests and results of the windows of the processes scanned, and how
     * many windows the last scan took from it instead of matching. */
    md_digest_table *digests;
    std::vector<md_digest_hasher *> hashers; /* one per buffer, of digests' key */
    bool digests_unavailable; /* no key or no SipHash: not asked again */
    uint64_t windows_reused;
    /* Windows of the last scan the prefilter kept from libyara, and those
     * it gave only the ungated rules. */
    uint64_t windows_prefiltered;
    uint64_t windows_ungated;
    std::vector<YR_SCANNER *> yr_ungated_scanners; /* per thread, for rules->ungated */
    /* Process instances (pid, start time) whose JVM metadata could not be
     * read: logged once each. */
    std::unordered_set<uint64_t> jvm_refused;
    /* The string matches of the event 0 being delivered (report.string_matches). */
    std::vector<md_string_match> event_strings;
};

int32_t md_scan_run(md_scanner_impl *s, md_scan_target *target, uint32_t pid, uint64_t starttime);
/* Matching threads a scan uses under this strategy on this many CPUs. */
uint32_t md_matching_threads(const md_strategy &g, long cpus);
void md_scan_release(md_scanner_impl *s);

#endif
