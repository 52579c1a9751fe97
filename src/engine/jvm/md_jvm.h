/* The JVM class inventory: HotSpot's loaded classes read from another
 * process's memory without attaching to it.
 *
 * libjvm.so exports the layout of its own metadata for the JDK's
 * serviceability tools (gHotSpotVMStructs, gHotSpotVMTypes,
 * gHotSpotVMIntConstants, gHotSpotVMLongConstants and their entry-size
 * exports). The reader finds those symbols in the libjvm.so the target maps
 * (through /proc/PID/map_files, so a file swapped on disk does not count),
 * reads the tables with process_vm_readv, and walks
 * ClassLoaderDataGraph::_head -> ClassLoaderData::_next, and in each
 * ClassLoaderData its _klasses -> Klass::_next_link list.
 *
 * The target does not notice: no ptrace, no attach socket, no signal, no
 * safepoint, no write. The graph changes while it is read, so every pointer
 * is checked against the target's mappings before it is followed, every
 * list has a length limit and a visited set, and every count and string a
 * limit; a walk that breaks a limit ends with an error, never a partial
 * inventory taken as complete. */
#ifndef KVO_ENGINE_JVM_MD_JVM_H
#define KVO_ENGINE_JVM_MD_JVM_H

#include <cstdint>
#include <string>
#include <vector>

/* Results (signed codes, as the rest of the engine). */
#define MD_JVM_OK 0
#define MD_JVM_NOT_JVM 1          /* the process maps no libjvm.so: nothing to read */
#define MD_JVM_ERR_TABLES -1      /* symbols or tables missing, unreadable or not of a known shape */
#define MD_JVM_ERR_LAYOUT -2      /* a field or type the walk needs is not in the tables */
#define MD_JVM_ERR_READ -3        /* a read failed or a pointer led outside the target's mappings */
#define MD_JVM_ERR_LIMIT -4       /* a list, count or string broke its limit (loop, garbage) */
#define MD_JVM_ERR_GONE -5        /* the process ended during the walk */

struct md_jvm_class {
    uint64_t klass;                       /* InstanceKlass address in the target */
    uint64_t loader_data;                 /* its ClassLoaderData */
    std::string name;                     /* internal form: a/b/C, a/b/C$1 */
    std::string super_name;               /* empty for java/lang/Object and interfaces' none */
    std::vector<std::string> interfaces;  /* local (directly declared) interfaces */
    std::string loader_class;             /* class of the defining loader's object; empty: boot loader */
    std::string loader_name;              /* the loader's name (ClassLoaderData::_name) when set */
    std::string source_file;              /* SourceFile attribute, empty when none */
    bool hidden;                          /* hidden or VM-anonymous class (a CLD with a mirror holder) */
    bool redefined;                       /* redefined or retransformed (JVMTI) */
    bool is_interface;
};

struct md_jvm_inventory {
    int major;                            /* JDK feature release from the VM's release text, 0 unknown */
    std::string vm_release;               /* Abstract_VM_Version::_s_vm_release */
    std::string libjvm_path;              /* as mapped in the target */
    uint64_t starttime;                   /* the process instance read (start time, clock ticks after boot) */
    uint32_t loaders;                     /* ClassLoaderData nodes walked */
    uint64_t bytes_read;                  /* bytes copied from the target */
    std::vector<md_jvm_class> classes;    /* instance classes only (array klasses left out) */
};

/* True for the path of a mapping of libjvm.so (also one deleted since). */
bool md_jvm_is_libjvm_path(const std::string &path);

/* True when the process maps a file named libjvm.so (cheap: /proc/PID/maps). */
bool md_jvm_maps_libjvm(uint32_t pid);

/* Reads the inventory of pid. Returns MD_JVM_OK with *out filled, or one of
 * the codes above with *error a one-line reason (never a partial inventory
 * given as OK). */
int32_t md_jvm_read_inventory(uint32_t pid, md_jvm_inventory *out, std::string *error);

/* The readable metadata of one class for an analyst: name, super,
 * interfaces, loader, flags, then the constant pool's UTF-8 entries one per
 * line (escaped), at most max_bytes. Returns MD_JVM_OK or a code above
 * (MD_JVM_ERR_GONE when pid is no longer the process inv was read from). */
int32_t md_jvm_class_text(uint32_t pid, const md_jvm_inventory &inv, const md_jvm_class &c, size_t max_bytes,
                          std::string *out, std::string *error);

#endif
