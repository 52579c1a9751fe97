/* Where the class files of a live JVM can be: the jars, wars and zips it has
 * open or mapped, the directories of its class path, the class directories
 * and JSP pages of its web applications. Everything is looked at through
 * /proc/PID/root, so a JVM in a container is judged by its own files, and
 * opened without blocking and checked to be a regular file, so a FIFO or a
 * device put in a jar's place costs nothing.
 *
 * A jar the process holds open but that was deleted stands behind nothing:
 * loading classes from a jar and removing it is one way to leave no file. */
#include "jvm/md_jvm_decide.h"

#include "host/obxbase.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

static const size_t MAX_CMDLINE = 256 * 1024;
static const size_t MAX_CONF = 1024 * 1024;
static const uint64_t MAX_CENTRAL = 64ull << 20;   /* a zip's central directory */
static const uint64_t MAX_ENTRIES = 1000000;
static const size_t MAX_JARS = 4096;
static const size_t MAX_DIRS = 1024;
/* Class names indexed per process: far above any server's (a Tomcat holds
 * about 30000). Past it the index is incomplete, and a class it does not
 * hold is taken as backed: an incomplete index proves no class file absent. */
static const size_t MAX_INDEXED = 8000000;

/* ---- Zip central directories --------------------------------------------- */

static uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t le64(const uint8_t *p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

static bool pread_all(int fd, void *buf, size_t len, uint64_t off)
{
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
        off += (uint64_t)n;
    }
    return true;
}

/* ".class" entry names to class names, the prefixes of wars, boot jars and
 * multi-release jars taken off. */
static void add_entry(const char *name, size_t len, std::vector<std::string> *out)
{
    if (len < 7 || memcmp(name + len - 6, ".class", 6) != 0)
        return;
    std::string n(name, len - 6);
    static const char *const prefixes[] = {"WEB-INF/classes/", "BOOT-INF/classes/"};
    for (const char *p : prefixes) {
        size_t pl = strlen(p);
        if (n.compare(0, pl, p) == 0)
            n.erase(0, pl);
    }
    if (n.compare(0, 18, "META-INF/versions/") == 0) {
        size_t slash = n.find('/', 18);
        if (slash == std::string::npos)
            return;
        n.erase(0, slash + 1);
    }
    if (!n.empty())
        out->push_back(n);
}

/* A jar stored inside another (Spring Boot's BOOT-INF/lib/, a war's
 * WEB-INF/lib/) without compression: its bytes are a range of the outer
 * file, read in place. Compressed ones are not opened. */
struct md_zip_nested {
    uint64_t header;  /* its local header in the outer file */
    uint64_t size;
};

/* The zip in [base, base + size) of fd. */
static int zip_range(int fd, uint64_t base, uint64_t size, int depth, std::vector<std::string> *out)
{
    if (size < 22)
        return -1;
    /* The end record lies in the last 64 KiB + 22 bytes (its comment). */
    uint64_t tail = size < 65557 ? size : 65557;
    std::vector<uint8_t> buf(tail);
    if (!pread_all(fd, buf.data(), tail, base + size - tail))
        return -1;
    size_t eocd = SIZE_MAX;
    for (size_t i = tail - 22 + 1; i-- > 0;) {
        if (le32(&buf[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    }
    if (eocd == SIZE_MAX)
        return -1;
    uint64_t entries = le16(&buf[eocd + 10]);
    uint64_t cd_size = le32(&buf[eocd + 12]);
    uint64_t cd_off = le32(&buf[eocd + 16]);
    if (cd_off == 0xffffffffu || cd_size == 0xffffffffu || entries == 0xffff) {
        /* Zip64: the locator sits right before the end record. */
        if (eocd < 20 || le32(&buf[eocd - 20]) != 0x07064b50u)
            return -1;
        uint64_t rec = le64(&buf[eocd - 20 + 8]);
        uint8_t z[56];
        if (rec > size || sizeof z > size - rec || !pread_all(fd, z, sizeof z, base + rec) || le32(z) != 0x06064b50u)
            return -1;
        entries = le64(z + 32);
        cd_size = le64(z + 40);
        cd_off = le64(z + 48);
    }
    if (cd_size > MAX_CENTRAL || entries > MAX_ENTRIES || cd_off > size || cd_size > size - cd_off)
        return -1;
    std::vector<uint8_t> cd(cd_size);
    if (cd_size > 0 && !pread_all(fd, cd.data(), cd_size, base + cd_off))
        return -1;
    std::vector<md_zip_nested> nested;
    size_t at = 0;
    for (uint64_t e = 0; e < entries; e++) {
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50u)
            return -1;
        uint16_t method = le16(&cd[at + 10]);
        uint64_t csize = le32(&cd[at + 20]);
        size_t name_len = le16(&cd[at + 28]);
        size_t extra = le16(&cd[at + 30]);
        size_t comment = le16(&cd[at + 32]);
        uint64_t header = le32(&cd[at + 42]);
        if (at + 46 + name_len > cd.size())
            return -1;
        const char *name = (const char *)&cd[at + 46];
        add_entry(name, name_len, out);
        if (method == 0 && name_len > 4 && memcmp(name + name_len - 4, ".jar", 4) == 0 && csize != 0xffffffffu &&
            header != 0xffffffffu)
            nested.push_back({header, csize});
        at += 46 + name_len + extra + comment;
    }
    if (depth > 0)
        return 0; /* one level: a jar in a jar in a jar is no layout a server uses */
    for (const md_zip_nested &n : nested) {
        uint8_t lh[30];
        if (n.header > size || sizeof lh > size - n.header || !pread_all(fd, lh, sizeof lh, base + n.header) ||
            le32(lh) != 0x04034b50u)
            continue;
        uint64_t data = n.header + 30 + le16(lh + 26) + le16(lh + 28);
        if (data > size || n.size > size - data)
            continue;
        zip_range(fd, base + data, n.size, depth + 1, out);
    }
    return 0;
}

int md_jvm_zip_classes(int fd, std::vector<std::string> *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return zip_range(fd, 0, (uint64_t)st.st_size, 0, out);
}

/* ---- The process's view --------------------------------------------------- */

struct md_jvm_files {
    uint32_t pid;
    std::string root;                     /* "/proc/PID/root" */
    std::vector<std::string> args;
    std::vector<std::string> jars;        /* paths as the process sees them */
    std::vector<std::string> open_jars;   /* "/proc/PID/fd/N" of jars open, in the same order when open */
    std::vector<std::string> class_dirs;  /* directories of classes */
    std::vector<std::string> web_roots;   /* web application roots (JSP pages) */
    std::string maps;                     /* /proc/PID/maps as read once */
    bool indexed;
    bool truncated;
    std::unordered_set<std::string> classes;
    md_jvm_origin origin;
};

static bool ends_with_ci(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

static bool is_archive(const std::string &p)
{
    return ends_with_ci(p, ".jar") || ends_with_ci(p, ".war") || ends_with_ci(p, ".zip");
}

static bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static void add_unique(std::vector<std::string> *v, const std::string &s, size_t cap)
{
    if (s.empty() || v->size() >= cap)
        return;
    for (const std::string &x : *v)
        if (x == s)
            return;
    v->push_back(s);
}

static void read_args(md_jvm_files *f)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/cmdline", f->pid);
    size_t len = 0;
    struct stat st;
    int fail = 0;
    /* /proc files report size 0: the limit is what is read. */
    char *text = obx_read_regular(path, 0, MAX_CMDLINE, &len, &st, &fail);
    if (text == nullptr)
        return;
    for (size_t i = 0; i < len;) {
        size_t n = strnlen(text + i, len - i);
        f->args.emplace_back(text + i, n);
        i += n + 1;
    }
    free(text);
}

/* -Dkey=value or key=value (jetty's start.jar takes properties bare). */
static std::string property(const md_jvm_files *f, const char *key)
{
    std::string d = std::string("-D") + key + "=", bare = std::string(key) + "=";
    for (const std::string &a : f->args) {
        if (a.compare(0, d.size(), d) == 0)
            return a.substr(d.size());
        if (a.compare(0, bare.size(), bare) == 0)
            return a.substr(bare.size());
    }
    return std::string();
}

static std::string in_root(const md_jvm_files *f, const std::string &p)
{
    return f->root + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

static void add_class_path(md_jvm_files *f, const std::string &cp)
{
    size_t from = 0;
    while (from <= cp.size()) {
        size_t colon = cp.find(':', from);
        std::string e = cp.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!e.empty() && e[0] != '/')
            e = "/proc/" + std::to_string(f->pid) + "/cwd/" + e; /* relative to the JVM's own directory */
        else if (!e.empty())
            e = in_root(f, e);
        if (is_archive(e))
            add_unique(&f->jars, e, MAX_JARS);
        else if (!e.empty() && is_dir(e))
            add_unique(&f->class_dirs, e, MAX_DIRS);
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
}

static void add_web_root(md_jvm_files *f, const std::string &root)
{
    if (!is_dir(root))
        return;
    add_unique(&f->web_roots, root, MAX_DIRS);
    if (is_dir(root + "/WEB-INF/classes"))
        add_unique(&f->class_dirs, root + "/WEB-INF/classes", MAX_DIRS);
}

/* The docBase="..." attributes of a Tomcat context file. */
static void add_doc_bases(md_jvm_files *f, const std::string &file, const std::string &base)
{
    size_t len = 0;
    struct stat st;
    int fail = 0;
    char *text = obx_read_regular(file.c_str(), 0, MAX_CONF, &len, &st, &fail);
    if (text == nullptr)
        return;
    std::string s(text, len);
    free(text);
    for (size_t at = s.find("docBase=\""); at != std::string::npos; at = s.find("docBase=\"", at + 1)) {
        size_t v = at + 9, end = s.find('"', v);
        if (end == std::string::npos)
            break;
        std::string doc = s.substr(v, end - v);
        add_web_root(f, doc.empty() || doc[0] != '/' ? base + "/webapps/" + doc : in_root(f, doc));
    }
}

static void list_dir(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (names->size() >= MAX_DIRS)
            break;
        names->push_back(e->d_name);
    }
    closedir(d);
}

/* The exploded applications of a server's webapps/ directory (Tomcat's
 * catalina.base, Jetty's jetty.base). */
static void add_webapps(md_jvm_files *f, const std::string &base_path)
{
    if (base_path.empty())
        return;
    std::string base = in_root(f, base_path);
    std::vector<std::string> apps;
    list_dir(base + "/webapps", &apps);
    for (const std::string &a : apps)
        add_web_root(f, base + "/webapps/" + a);
}

/* Tomcat's web applications: webapps/<app>, the docBase of its context
 * files, and their WEB-INF/classes. */
static void add_catalina(md_jvm_files *f, const std::string &base_path)
{
    if (base_path.empty())
        return;
    add_webapps(f, base_path);
    std::string base = in_root(f, base_path);
    add_doc_bases(f, base + "/conf/server.xml", base);
    std::vector<std::string> engines;
    list_dir(base + "/conf", &engines);
    for (const std::string &e : engines) {
        std::vector<std::string> hosts;
        list_dir(base + "/conf/" + e, &hosts);
        for (const std::string &h : hosts) {
            std::vector<std::string> files;
            list_dir(base + "/conf/" + e + "/" + h, &files);
            for (const std::string &x : files)
                if (ends_with_ci(x, ".xml"))
                    add_doc_bases(f, base + "/conf/" + e + "/" + h + "/" + x, base);
        }
    }
}

/* A jar inside <app>/WEB-INF/lib/ names its application. */
static void add_app_of_jar(md_jvm_files *f, const std::string &jar)
{
    size_t at = jar.rfind("/WEB-INF/lib/");
    if (at != std::string::npos)
        add_web_root(f, jar.substr(0, at));
}

static void read_open_jars(md_jvm_files *f)
{
    std::string fd_dir = "/proc/" + std::to_string(f->pid) + "/fd";
    std::vector<std::string> fds;
    DIR *d = opendir(fd_dir.c_str());
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.' && fds.size() < 65536)
                fds.push_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string &n : fds) {
        std::string link = fd_dir + "/" + n;
        char target[4096];
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        std::string t(target, (size_t)len);
        if (!is_archive(t))
            continue; /* " (deleted)" ends the name of a removed file: it backs nothing */
        if (f->open_jars.size() < MAX_JARS)
            f->open_jars.push_back(link);
        add_app_of_jar(f, in_root(f, t));
    }
    /* Jars mapped but not held open. */
    const std::string &maps = f->maps;
    for (size_t at = 0; at < maps.size();) {
        size_t nl = maps.find('\n', at);
        std::string l = maps.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        size_t slash = l.find('/');
        if (slash != std::string::npos) {
            std::string p = l.substr(slash);
            if (is_archive(p)) {
                add_unique(&f->jars, in_root(f, p), MAX_JARS);
                add_app_of_jar(f, in_root(f, p));
            }
        }
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
}

static void read_maps(md_jvm_files *f)
{
    std::string path = "/proc/" + std::to_string(f->pid) + "/maps";
    size_t len = 0;
    struct stat st;
    int fail = 0;
    char *text = obx_read_regular(path.c_str(), 0, 64u << 20, &len, &st, &fail);
    if (text == nullptr)
        return;
    f->maps.assign(text, len);
    free(text);
}

static void index_archive(md_jvm_files *f, const std::string &path)
{
    struct stat st;
    int fail = 0;
    int fd = obx_open_regular(path.c_str(), 0, &st, &fail);
    if (fd < 0)
        return;
    std::vector<std::string> names;
    md_jvm_zip_classes(fd, &names);
    close(fd);
    for (std::string &n : names) {
        if (f->classes.size() >= MAX_INDEXED) {
            f->truncated = true;
            return;
        }
        f->classes.insert(std::move(n));
    }
}

static void build_index(md_jvm_files *f)
{
    if (f->indexed)
        return;
    f->indexed = true;
    for (const std::string &j : f->open_jars)
        index_archive(f, j);
    for (const std::string &j : f->jars)
        index_archive(f, j);
}

static bool files_has_class(void *ctx, const std::string &name)
{
    md_jvm_files *f = (md_jvm_files *)ctx;
    build_index(f);
    if (f->classes.count(name) != 0)
        return true;
    for (const std::string &d : f->class_dirs)
        if (is_file(d + "/" + name + ".class"))
            return true;
    return f->truncated;
}

static bool files_has_jsp(void *ctx, const std::string &page)
{
    md_jvm_files *f = (md_jvm_files *)ctx;
    for (const std::string &r : f->web_roots)
        if (is_file(r + page))
            return true;
    return false;
}

/* The class's constant pool, read again from the process, holds a text. */
static bool files_refers(void *ctx, const md_jvm_inventory &inv, const md_jvm_class &c, const char *const *needles)
{
    md_jvm_files *f = (md_jvm_files *)ctx;
    std::string text, error;
    if (md_jvm_class_text(f->pid, inv, c, 1u << 20, &text, &error) != MD_JVM_OK)
        return false;
    for (const char *const *n = needles; *n != nullptr; n++)
        if (text.find(*n) != std::string::npos)
            return true;
    return false;
}

static bool late_agent(md_jvm_files *f)
{
    if (f->maps.find("/libinstrument.so") == std::string::npos)
        return false;
    for (const std::string &a : f->args)
        if (a.compare(0, 11, "-javaagent:") == 0)
            return false;
    /* Options the launcher takes from the environment may name it too. */
    std::string env = "/proc/" + std::to_string(f->pid) + "/environ";
    size_t len = 0;
    struct stat st;
    int fail = 0;
    char *text = obx_read_regular(env.c_str(), 0, MAX_CMDLINE, &len, &st, &fail);
    if (text == nullptr)
        return true;
    bool named = false;
    for (size_t i = 0; i < len && !named;) {
        size_t n = strnlen(text + i, len - i);
        std::string v(text + i, n);
        bool option = v.compare(0, 18, "JAVA_TOOL_OPTIONS=") == 0 || v.compare(0, 17, "JDK_JAVA_OPTIONS=") == 0 ||
                      v.compare(0, 14, "_JAVA_OPTIONS=") == 0;
        named = option && v.find("-javaagent:") != std::string::npos;
        i += n + 1;
    }
    free(text);
    return !named;
}

md_jvm_origin *md_jvm_origin_open(uint32_t pid)
{
    md_jvm_files *f = new md_jvm_files();
    f->pid = pid;
    f->root = "/proc/" + std::to_string(pid) + "/root";
    f->indexed = false;
    f->truncated = false;
    read_args(f);
    read_maps(f);
    for (size_t i = 0; i < f->args.size(); i++) {
        const std::string &a = f->args[i];
        if ((a == "-cp" || a == "-classpath" || a == "--class-path") && i + 1 < f->args.size())
            add_class_path(f, f->args[i + 1]);
        else if (a.compare(0, 13, "--class-path=") == 0)
            add_class_path(f, a.substr(13));
        else if (a.compare(0, 18, "-Djava.class.path=") == 0)
            add_class_path(f, a.substr(18));
        else if (a == "-jar" && i + 1 < f->args.size())
            add_class_path(f, f->args[i + 1]);
    }
    add_catalina(f, property(f, "catalina.base"));
    add_catalina(f, property(f, "catalina.home"));
    add_webapps(f, property(f, "jetty.base"));
    read_open_jars(f);
    f->origin.ctx = f;
    f->origin.has_class_file = files_has_class;
    f->origin.has_jsp = files_has_jsp;
    f->origin.refers = files_refers;
    f->origin.late_agent = late_agent(f);
    return &f->origin;
}

void md_jvm_origin_close(md_jvm_origin *o)
{
    if (o != nullptr)
        delete (md_jvm_files *)o->ctx;
}
