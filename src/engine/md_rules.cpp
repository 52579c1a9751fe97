/* Rules: mmdt.db holds YARA rules, as source text or as rules compiled by
 * this libyara (recognised by the "YARA" magic at the start). md_storage.ini
 * may name more rule sources and the largest rule file accepted. A load either
 * gives a complete rule set or nothing: compiler messages go to the logger
 * with their file and line, and the previous set stays in use.
 *
 * Loaded sets are shared: a scanner that loads inputs whose every file is
 * unchanged (same device, inode, size, times and bytes) gets the set another
 * scanner already holds, reference-counted, without compiling again.
 *
 * Each rule's metadata becomes its md_detection_record; see md_record_from_rule. */
#include "md_internal.h"
#include "jvm/md_jvm_decide.h"

#include "host/obx_settings.h"
#include "host/obxbase.h"
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const uint32_t MD_DEFAULT_SCORE = 5;
static const int32_t MD_DEFAULT_TYPE = 1; /* webMemTrojan */
static const char MD_DEFAULT_VERSION[] = "1";

/* Copies text into a fixed field, cut to fit, always NUL-terminated. */
void md_copy_cut(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static const char *meta_type_name(const YR_META *meta)
{
    switch (meta->type) {
    case META_TYPE_STRING: return "text";
    case META_TYPE_INTEGER: return "an integer";
    case META_TYPE_BOOLEAN: return "a boolean";
    default: return "of another type";
    }
}

/* A known key whose value has the wrong type or range keeps its default, and
 * says so: a score written as text would otherwise silently become 5. */
static void meta_refused(const YR_RULE *rule, const YR_META *meta, const char *expected)
{
    MD_LOG(MD_LOG_WARN, "rule %s: meta %s is %s, expected %s; the default is used", rule->identifier,
           meta->identifier, meta_type_name(meta), expected);
}

void md_record_from_rule(const YR_RULE *rule, uint32_t index, md_detection_record *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->index = index;
    rec->score = MD_DEFAULT_SCORE;
    rec->rule_type = MD_DEFAULT_TYPE;
    md_copy_cut(rec->rule_id, sizeof rec->rule_id, rule->identifier);
    md_copy_cut(rec->rule_name, sizeof rec->rule_name, rule->identifier);
    md_copy_cut(rec->rule_version, sizeof rec->rule_version, MD_DEFAULT_VERSION);
    const YR_META *meta;
    yr_rule_metas_foreach(rule, meta)
    {
        const char *key = meta->identifier;
        bool is_text = meta->type == META_TYPE_STRING;
        bool is_int = meta->type == META_TYPE_INTEGER;
        if (strcmp(key, "id") == 0) {
            if (is_text && meta->string[0] != '\0')
                md_copy_cut(rec->rule_id, sizeof rec->rule_id, meta->string);
            else
                meta_refused(rule, meta, "non-empty text");
        } else if (strcmp(key, "name") == 0) {
            if (is_text && meta->string[0] != '\0')
                md_copy_cut(rec->rule_name, sizeof rec->rule_name, meta->string);
            else
                meta_refused(rule, meta, "non-empty text");
        } else if (strcmp(key, "description") == 0) {
            if (is_text)
                md_copy_cut(rec->description, sizeof rec->description, meta->string);
            else
                meta_refused(rule, meta, "text");
        } else if (strcmp(key, "version") == 0) {
            if (is_text)
                md_copy_cut(rec->rule_version, sizeof rec->rule_version, meta->string);
            else if (is_int)
                snprintf(rec->rule_version, sizeof rec->rule_version, "%lld", (long long)meta->integer);
            else
                meta_refused(rule, meta, "text or an integer");
        } else if (strcmp(key, "score") == 0) {
            if (is_int && meta->integer >= 0 && meta->integer <= UINT32_MAX)
                rec->score = (uint32_t)meta->integer;
            else
                meta_refused(rule, meta, "an integer 0..4294967295");
        } else if (strcmp(key, "type") == 0) {
            if (is_int && (meta->integer == 1 || meta->integer == 2))
                rec->rule_type = (int32_t)meta->integer;
            else if (is_text && strcasecmp(meta->string, "webMemTrojan") == 0)
                rec->rule_type = 1;
            else if (is_text && strcasecmp(meta->string, "hackTool") == 0)
                rec->rule_type = 2;
            else
                meta_refused(rule, meta, "1, 2, \"webMemTrojan\" or \"hackTool\"");
        } else if (strcmp(key, "own_image_exempt") == 0) {
            /* Read where a window's matches are delivered (md_image_origin.cpp). */
            if (meta->type != META_TYPE_BOOLEAN)
                meta_refused(rule, meta, "true or false");
        }
    }
}

/* ---- md_storage.ini ---------------------------------------------------- */

struct md_storage {
    std::vector<std::string> rule_paths;
    uint64_t max_rule_file_bytes;
    std::string base_dir;
    const char *path;
};

static int on_storage_key(void *user, const char *section, const char *name, const char *value)
{
    md_storage *st = (md_storage *)user;
    if (strcasecmp(section, "storage") != 0) {
        MD_LOG(MD_LOG_WARN, "storage %s: section [%s] ignored", st->path, section);
        return 1;
    }
    if (strcasecmp(name, "rule_paths") == 0) {
        std::string cur;
        for (const char *p = value;; p++) {
            if (*p == ';' || *p == '\0') {
                size_t a = cur.find_first_not_of(" \t"), b = cur.find_last_not_of(" \t");
                if (a != std::string::npos) {
                    std::string item = cur.substr(a, b - a + 1);
                    st->rule_paths.push_back(item[0] == '/' ? item : st->base_dir + "/" + item);
                }
                cur.clear();
                if (*p == '\0')
                    break;
            } else {
                cur += *p;
            }
        }
    } else if (strcasecmp(name, "max_rule_file_mib") == 0) {
        const obx_setting *t = obx_setting_find("md_storage.ini", "storage", "max_rule_file_mib");
        int64_t mib = (int64_t)(st->max_rule_file_bytes >> 20);
        if (obx_setting_read(t, value, mib, &mib, nullptr) != 0)
            MD_LOG(MD_LOG_WARN, "storage %s: max_rule_file_mib \"%s\" is not %lld..%lld; default kept",
                   st->path, value, (long long)t->lo, (long long)t->hi);
        else
            st->max_rule_file_bytes = (uint64_t)mib << 20;
    } else {
        MD_LOG(MD_LOG_WARN, "storage %s: unknown key %s ignored", st->path, name);
    }
    return 1;
}

static void walk_storage_key(const char *section, const char *name, const char *value, void *user)
{
    on_storage_key(user, section, name, value);
}

/* md_storage.ini, read by the agent's settings reader like every other
 * settings file (no line-length limit, no inline comments). */
static void storage_load(const char *path, md_storage *st)
{
    st->max_rule_file_bytes = 64ull << 20;
    st->path = path != nullptr ? path : "";
    if (path == nullptr || path[0] == '\0')
        return;
    const char *slash = strrchr(path, '/');
    st->base_dir = slash != nullptr ? std::string(path, slash - path) : std::string(".");
    char why[256];
    ini_file *ini = ini_file_open(path, why, sizeof why);
    if (ini == nullptr) {
        if (errno == ENOENT)
            MD_LOG(MD_LOG_INFO, "storage %s not found; no extra rule sources", path);
        else
            MD_LOG(MD_LOG_ERROR, "storage %s %s; no extra rule sources", path, why);
        return;
    }
    ini_file_walk(ini, walk_storage_key, st);
    int broken = ini_file_error_line(ini);
    ini_file_free(ini);
    if (broken > 0)
        MD_LOG(MD_LOG_WARN, "storage %s: line %d is not a section, a key = value or a comment; "
               "ignored (the first such line)", path, broken);
}

/* ---- Compiling --------------------------------------------------------- */

static void on_compiler_message(int error_level, const char *file_name, int line_number, const YR_RULE *rule,
                                const char *message, void *user_data)
{
    int *errors = (int *)user_data;
    if (error_level == YARA_ERROR_LEVEL_ERROR) {
        (*errors)++;
        MD_LOG(MD_LOG_ERROR, "rules %s line %d: error: %s", file_name != nullptr ? file_name : "?", line_number,
               message);
    } else {
        MD_LOG(MD_LOG_WARN, "rules %s line %d: warning: %s", file_name != nullptr ? file_name : "?", line_number,
               message);
    }
}

/* 1 when the file holds compiled rules, 0 for source, negative on error. */
static int check_rule_file(const char *path, uint64_t max_bytes)
{
    struct stat sb;
    if (stat(path, &sb) != 0) {
        MD_LOG(MD_LOG_ERROR, "rules %s cannot be opened: %s", path, strerror(errno));
        return MD_ERR_FILE;
    }
    if (!S_ISREG(sb.st_mode)) {
        MD_LOG(MD_LOG_ERROR, "rules %s is not a regular file", path);
        return MD_ERR_FILE;
    }
    if ((uint64_t)sb.st_size > max_bytes) {
        MD_LOG(MD_LOG_ERROR, "rules %s is %lld bytes, above the limit of %llu", path, (long long)sb.st_size,
               (unsigned long long)max_bytes);
        return MD_ERR_FILE;
    }
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        MD_LOG(MD_LOG_ERROR, "rules %s cannot be opened: %s", path, strerror(errno));
        return MD_ERR_FILE;
    }
    char magic[4] = {0};
    size_t n = fread(magic, 1, 4, f);
    fclose(f);
    return n == 4 && memcmp(magic, "YARA", 4) == 0 ? 1 : 0;
}

/* The extra sources named in md_storage.ini: files, or directories whose
 * *.yar and *.yara files are taken in name order. */
static void expand_sources(const std::vector<std::string> &paths, std::vector<std::string> *files)
{
    for (const std::string &p : paths) {
        struct stat sb;
        if (stat(p.c_str(), &sb) != 0) {
            MD_LOG(MD_LOG_WARN, "rule source %s not found; skipped", p.c_str());
            continue;
        }
        if (!S_ISDIR(sb.st_mode)) {
            files->push_back(p);
            continue;
        }
        std::vector<std::string> found;
        DIR *d = opendir(p.c_str());
        if (d == nullptr)
            continue;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            bool yar = n.size() > 4 && n.compare(n.size() - 4, 4, ".yar") == 0;
            bool yara = n.size() > 5 && n.compare(n.size() - 5, 5, ".yara") == 0;
            if (yar || yara)
                found.push_back(p + "/" + n);
        }
        closedir(d);
        std::sort(found.begin(), found.end());
        files->insert(files->end(), found.begin(), found.end());
    }
}

/* Rules straight from the compiler keep its whole arena, twice what the
 * same rules loaded from their saved form hold: they are saved to memory
 * and loaded back, and the compiler's memory given back to the system. */
struct md_mem_stream {
    std::string data;
    size_t at;
};

static size_t mem_write(const void *ptr, size_t size, size_t count, void *user)
{
    ((md_mem_stream *)user)->data.append((const char *)ptr, size * count);
    return count;
}

static size_t mem_read(void *ptr, size_t size, size_t count, void *user)
{
    md_mem_stream *m = (md_mem_stream *)user;
    size_t n = size == 0 ? 0 : std::min(count, (m->data.size() - m->at) / size);
    memcpy(ptr, m->data.data() + m->at, n * size);
    m->at += n * size;
    return n;
}

int32_t md_rules_compact(YR_RULES *compiled, YR_RULES **out)
{
    md_mem_stream m{std::string(), 0};
    YR_STREAM stream = {&m, mem_read, mem_write};
    YR_RULES *loaded = nullptr;
    bool ok = false;
    try {
        ok = yr_rules_save_stream(compiled, &stream) == ERROR_SUCCESS &&
             yr_rules_load_stream(&stream, &loaded) == ERROR_SUCCESS;
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        *out = compiled; /* the rules as compiled serve as well */
        return MD_OK;
    }
    yr_rules_destroy(compiled);
    std::string().swap(m.data);
    malloc_trim(0);
    *out = loaded;
    return MD_OK;
}

static int32_t compile_sources(const std::vector<std::string> &files, YR_RULES **out)
{
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS)
        return MD_ERR_NO_MEMORY;
    int errors = 0;
    yr_compiler_set_callback(compiler, on_compiler_message, &errors);
    int32_t rc = MD_OK;
    for (const std::string &file : files) {
        FILE *f = fopen(file.c_str(), "rb");
        if (f == nullptr) {
            MD_LOG(MD_LOG_ERROR, "rules %s cannot be opened: %s", file.c_str(), strerror(errno));
            rc = MD_ERR_FILE;
            break;
        }
        int n = yr_compiler_add_file(compiler, f, nullptr, file.c_str());
        fclose(f);
        if (n > 0 || errors > 0) {
            rc = MD_ERR_RULES;
            break; /* a compiler that reported an error cannot take more input */
        }
    }
    YR_RULES *compiled = nullptr;
    if (rc == MD_OK && yr_compiler_get_rules(compiler, &compiled) != ERROR_SUCCESS)
        rc = MD_ERR_NO_MEMORY;
    yr_compiler_destroy(compiler);
    if (rc == MD_OK)
        rc = md_rules_compact(compiled, out);
    return rc;
}

/* ---- Sharing loaded sets ------------------------------------------------ */

/* Loads run one at a time, so two scanners asking for the same new inputs at
 * once compile them once. The cache lock guards the table, the counters and
 * every set's reference count; it is never held while compiling. A set is in
 * the table only while some scanner holds it: the last release destroys it. */
static std::mutex g_md_load_mu;
static std::mutex g_md_cache_mu;
static std::map<std::string, md_rule_set *> g_md_cache;
static uint64_t g_md_built = 0;
static uint32_t g_md_live = 0;

/* What tells one version of an input file from another. The digest is there
 * because file times tick coarsely: a rewrite of the same size within one
 * tick keeps device, inode, size and both times. */
struct md_file_id {
    uint64_t dev, ino, size;
    uint64_t mtime_ns, ctime_ns;
    uint64_t digest;
};

#ifndef _WIN32
static uint64_t ns_of(const timespec &t)
{
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}
#endif

/* 64-bit FNV-1a over 8-byte words (the tail zero-padded), then the length. */
static bool digest_fd(int fd, uint64_t *out)
{
    static const uint64_t PRIME = 0x100000001b3ull;
    uint64_t h = 0xcbf29ce484222325ull, total = 0;
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            memcpy(&w, buf.data() + i, n - i >= 8 ? 8 : (size_t)(n - i));
            h = (h ^ w) * PRIME;
        }
        total += (uint64_t)n;
    }
    *out = (h ^ total) * PRIME;
    return true;
}

static bool file_id(const std::string &path, bool with_digest, md_file_id *id)
{
    memset(id, 0, sizeof *id);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0;
    if (ok) {
        id->dev = (uint64_t)sb.st_dev;
        id->ino = (uint64_t)sb.st_ino;
        id->size = (uint64_t)sb.st_size;
#ifdef _WIN32
        id->mtime_ns = (uint64_t)sb.st_mtime * 1000000000ull; /* the runtime's stat keeps whole seconds */
        id->ctime_ns = (uint64_t)sb.st_ctime * 1000000000ull;
#else
        id->mtime_ns = ns_of(sb.st_mtim);
        id->ctime_ns = ns_of(sb.st_ctim);
#endif
        if (with_digest)
            ok = digest_fd(fd, &id->digest);
    }
    close(fd);
    return ok;
}

/* The identity of every input in order; false when one cannot be read (the
 * load then goes on uncached and reports the file's fault itself). */
static bool inputs_ids(const std::vector<std::string> &files, bool with_digest, std::vector<md_file_id> *ids)
{
    ids->resize(files.size());
    for (size_t i = 0; i < files.size(); i++)
        if (!file_id(files[i], with_digest, &(*ids)[i]))
            return false;
    return true;
}

static bool same_versions(const std::vector<md_file_id> &a, const std::vector<md_file_id> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].dev != b[i].dev || a[i].ino != b[i].ino || a[i].size != b[i].size ||
            a[i].mtime_ns != b[i].mtime_ns || a[i].ctime_ns != b[i].ctime_ns)
            return false;
    return true;
}

static md_rule_set *cache_take(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_md_cache_mu);
    auto it = g_md_cache.find(key);
    if (it == g_md_cache.end())
        return nullptr;
    it->second->refs++;
    return it->second;
}

/* Builds the set: compiled rules loaded as they are, or sources compiled. */
static int32_t build_set(const char *rules_path, int kind, const std::vector<std::string> &files, md_rule_set **out)
{
    YR_RULES *rules = nullptr;
    if (kind == 1) {
        int yrc = yr_rules_load(rules_path, &rules);
        if (yrc != ERROR_SUCCESS) {
            MD_LOG(MD_LOG_ERROR, "rules %s: compiled rules cannot be loaded (yara error %d%s)", rules_path, yrc,
                   yrc == ERROR_UNSUPPORTED_FILE_VERSION ? ", compiled by another yara version" : "");
            return yrc == ERROR_INSUFFICIENT_MEMORY ? MD_ERR_NO_MEMORY : MD_ERR_RULES;
        }
    } else {
        int32_t rc = compile_sources(files, &rules);
        if (rc != MD_OK) {
            MD_LOG(MD_LOG_ERROR, "rules %s refused; nothing of them is loaded", rules_path);
            return rc;
        }
    }
    if (rules->num_rules == 0) {
        MD_LOG(MD_LOG_ERROR, "rules %s hold no rule", rules_path);
        yr_rules_destroy(rules);
        return MD_ERR_RULES;
    }
    md_rule_set *set = new md_rule_set();
    set->refs = 1;
    set->rules = rules;
    /* The JVM inventory's decisions follow the rules: every set has them,
     * so their findings are counted and reported as rule matches are. */
    uint32_t decisions = md_jvm_decision_count();
    set->records.resize(rules->num_rules + decisions);
    set->reportable.resize(rules->num_rules + decisions);
    set->jvm_first = rules->num_rules;
    for (uint32_t d = 0; d < decisions; d++) {
        md_jvm_decision_record(d, &set->records[rules->num_rules + d]);
        set->records[rules->num_rules + d].index = rules->num_rules + d;
        set->reportable[rules->num_rules + d] = 1;
    }
    const YR_RULE *rule;
    uint32_t i = 0;
    yr_rules_foreach(rules, rule)
    {
        if (i >= rules->num_rules)
            break;
        md_record_from_rule(rule, i, &set->records[i]);
        set->reportable[i] = RULE_IS_PRIVATE(rule) ? 0 : 1;
        i++;
    }
    *out = set;
    return MD_OK;
}

int32_t md_rules_load(const char *rules_path, const char *storage_path, md_rule_set **out)
{
    std::lock_guard<std::mutex> load_lock(g_md_load_mu);
    md_storage st;
    storage_load(storage_path, &st);
    int kind = check_rule_file(rules_path, st.max_rule_file_bytes);
    if (kind < 0)
        return kind;
    std::vector<std::string> extra;
    expand_sources(st.rule_paths, &extra);
    std::vector<std::string> files{rules_path};
    if (kind == 1) {
        if (!extra.empty())
            MD_LOG(MD_LOG_WARN, "rules %s are compiled; the %zu extra rule sources cannot join them and are ignored",
                   rules_path, extra.size());
    } else {
        for (const std::string &f : extra) {
            int k = check_rule_file(f.c_str(), st.max_rule_file_bytes);
            if (k < 0)
                return k;
            if (k == 1) {
                MD_LOG(MD_LOG_WARN, "rule source %s is compiled; only source text can join %s; skipped", f.c_str(),
                       rules_path);
                continue;
            }
            files.push_back(f);
        }
    }
    const char *how = kind == 1 ? "compiled" : "source";

    /* The key: each input file's version, in the order they are compiled.
     * The file list itself follows md_storage.ini and its directories, so a
     * source added, removed or renamed there gives another key too. */
    std::vector<md_file_id> ids;
    bool keyed = inputs_ids(files, true, &ids);
    std::string key(reinterpret_cast<const char *>(ids.data()), ids.size() * sizeof(md_file_id));
    if (keyed) {
        if (md_rule_set *set = cache_take(key)) {
            MD_LOG(MD_LOG_INFO, "rules %s loaded: %u rules (%s), the set already loaded by another scanner",
                   rules_path, set->rules->num_rules, how);
            *out = set;
            return MD_OK;
        }
    }
    /* The source texts, read before they are compiled, for the prefilter's
     * reading of the rules; it is used only when no file changed meanwhile. */
    std::vector<std::string> texts;
    for (size_t i = 0; kind == 0 && i < files.size(); i++) {
        size_t len = 0;
        struct stat sb;
        int fail = 0;
        char *text = obx_read_regular(files[i].c_str(), 0, st.max_rule_file_bytes, &len, &sb, &fail);
        if (text == nullptr) {
            texts.clear();
            break;
        }
        texts.emplace_back(text, len);
        free(text);
    }
    md_rule_set *set = nullptr;
    int32_t rc = build_set(rules_path, kind, files, &set);
    if (rc != MD_OK)
        return rc;
    /* A file changed while it was compiled: the set may mix versions, so it
     * serves this scanner only and the next load compiles again. */
    std::vector<md_file_id> after;
    bool unchanged = keyed && inputs_ids(files, false, &after) && same_versions(ids, after);
    {
        std::lock_guard<std::mutex> lock(g_md_cache_mu);
        g_md_built++;
        set->generation = g_md_built;
        g_md_live++;
        if (unchanged) {
            set->key = key;
            g_md_cache[key] = set;
        }
    }
    MD_LOG(MD_LOG_INFO, "rules %s loaded: %u rules (%s)", rules_path, set->rules->num_rules, how);
    md_prefilter_build(set, texts, rules_path, unchanged && texts.size() == files.size());
    *out = set;
    return MD_OK;
}

void md_rules_ref(md_rule_set *set)
{
    if (set == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_md_cache_mu);
    set->refs++;
}

void md_rules_unref(md_rule_set *set)
{
    if (set == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(g_md_cache_mu);
        if (--set->refs > 0)
            return;
        if (!set->key.empty())
            g_md_cache.erase(set->key);
        g_md_live--;
    }
    md_prefilter_free(set->prefilter);
    if (set->ungated != nullptr)
        yr_rules_destroy(set->ungated);
    yr_rules_destroy(set->rules);
    delete set;
}

void md_rules_counts(uint64_t *built, uint32_t *live)
{
    std::lock_guard<std::mutex> lock(g_md_cache_mu);
    *built = g_md_built;
    *live = g_md_live;
}
