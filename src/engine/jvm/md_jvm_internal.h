/* Internal declarations of the JVM class inventory: the bounded reader of
 * the target's memory, the exported tables of its libjvm.so, and the walk. */
#ifndef KVO_ENGINE_JVM_MD_JVM_INTERNAL_H
#define KVO_ENGINE_JVM_MD_JVM_INTERNAL_H

#include "jvm/md_jvm.h"
#include "md_internal.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

/* Limits: a target past them is garbage, a loop or a graph changing under
 * the walk; the walk ends with MD_JVM_ERR_LIMIT. */
#define MJ_MAX_CLASSES 1000000u
#define MJ_MAX_LOADERS 100000u
#define MJ_MAX_TABLE_ENTRIES 100000u  /* per vmStructs table */
#define MJ_MAX_TABLE_STRING 256u       /* a type, field or constant name */
#define MJ_MAX_SYMBOL 65536u           /* a Symbol's body */
#define MJ_MAX_INTERFACES 65535u       /* local interfaces of one class */
#define MJ_MAX_ELF_TABLE (64u << 20)   /* .dynsym or .dynstr of libjvm.so */
#define MJ_MAX_MAP_READS 8u            /* /proc/PID/maps read again for a pointer past the list, per walk */
#define MJ_WALK_TRIES 3u               /* walks of a changing graph before its failure is given */
#define MJ_MAX_RUN 4096u               /* the fields read of one node, first to last byte */
#define MJ_MAX_READ_BYTES (256u << 20) /* copied from the target per inventory */

/* ---- The target (md_jvm_tables.cpp) ----------------------------------- */
/* A readable mapping of the target. */
struct mj_map {
    uint64_t start, end;
};

struct mj_target {
    uint32_t pid;
    uint64_t starttime;             /* the process instance read; a new one under the pid is "gone" */
    std::vector<mj_map> readable;   /* sorted, adjacent mappings joined */
    uint32_t map_reads;             /* times /proc/PID/maps was read */
    uint64_t bytes_read;
    int32_t code;                   /* the first failure, MD_JVM_OK until then */
    std::string error;
    /* libjvm.so as mapped: the file's mappings (start, end, file offset), so
     * that its read-only strings are read from the file, not the target. */
    int libjvm_fd;
    struct file_map {
        uint64_t start, end, offset;
        bool writable;
    };
    std::vector<file_map> libjvm_maps;
};

/* Opens the target: its readable mappings (MD_JVM_ERR_GONE when it has gone). */
int32_t mj_target_open(mj_target *t, uint32_t pid);
void mj_target_close(mj_target *t);
/* Records the first failure: code and a one-line reason; returns the code. */
int32_t mj_fail(mj_target *t, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* True while the process read is there: same start time, not exiting. */
bool mj_target_alive(const mj_target *t);
/* True when [addr, addr+len) lies inside one readable mapping. */
bool mj_mapped(const mj_target *t, uint64_t addr, uint64_t len);
/* The number of bytes from addr to the end of its readable mapping (0: unmapped). */
uint64_t mj_mapped_left(const mj_target *t, uint64_t addr);

/* One read of a batch: [addr, addr+len) of the target into dst. */
struct mj_piece {
    uint64_t addr;
    void *dst;
    size_t len;
};
/* Reads the pieces with as few process_vm_readv calls as the iovec limit
 * allows. A piece outside the mappings or a failed read records
 * MD_JVM_ERR_READ (MD_JVM_ERR_GONE when the process ended) and returns
 * false; what was named `what` goes into the reason. */
bool mj_read_batch(mj_target *t, mj_piece *pieces, size_t n, const char *what);
bool mj_read(mj_target *t, uint64_t addr, void *dst, size_t len, const char *what);
bool mj_read_u64(mj_target *t, uint64_t addr, uint64_t *v, const char *what);
/* A NUL-terminated string of at most max bytes (longer: MD_JVM_ERR_LIMIT);
 * strings inside libjvm.so's read-only mappings come from the mapped file. */
bool mj_read_cstring(mj_target *t, uint64_t addr, size_t max, std::string *out, const char *what);

/* ---- The exported tables ---------------------------------------------- */
struct mj_field {
    bool is_static;
    uint64_t offset;   /* non-static */
    uint64_t address;  /* static */
    std::string type;
};

struct mj_tables {
    std::unordered_map<std::string, mj_field> fields;      /* "Type::field" */
    std::unordered_map<std::string, uint64_t> type_sizes;  /* "Type" */
    std::unordered_map<std::string, int64_t> constants;    /* int and long constants */
    std::string libjvm_path;
};

/* Finds libjvm.so in the target, its exported symbols, and reads the
 * tables. MD_JVM_NOT_JVM when no libjvm.so is mapped. */
int32_t mj_tables_read(mj_target *t, mj_tables *tb);
const mj_field *mj_find_field(const mj_tables &tb, const char *type, const char *field);
/* The field's offset (non-static) or its address (static); false when absent. */
bool mj_offset(const mj_tables &tb, const char *type, const char *field, uint64_t *off);
bool mj_static(const mj_tables &tb, const char *type, const char *field, uint64_t *addr);
bool mj_type_size(const mj_tables &tb, const char *type, uint64_t *size);
bool mj_constant(const mj_tables &tb, const char *name, int64_t *v);

/* ---- The layout the walk uses (md_jvm_walk.cpp) ------------------------- */
struct mj_layout {
    /* ClassLoaderData */
    uint64_t cld_head;             /* address of ClassLoaderDataGraph::_head */
    uint64_t cld_next, cld_klasses, cld_class_loader;
    bool cld_loader_is_handle;     /* an OopHandle (17, 21), else a plain oop */
    uint64_t oophandle_obj;        /* OopHandle::_obj */
    bool has_cld_name, has_cld_mirror_holder, has_cld_anonymous;
    uint64_t cld_name, cld_mirror_holder, cld_anonymous;
    /* Klass */
    uint64_t k_layout_helper, k_name, k_super, k_next_link, k_access_flags;
    /* InstanceKlass */
    uint64_t ik_constants, ik_local_interfaces;
    bool has_ik_misc_flags;
    uint64_t ik_misc_flags, ik_misc_flags_size;
    uint64_t redefined_bit;        /* 0: the tables name no redefined flag */
    uint64_t scratch_bit;          /* a redefinition's scratch class (left out); 0: unknown */
    uint64_t hidden_access_bit;    /* JVM_ACC_IS_HIDDEN_CLASS, 0 when unknown */
    /* Array<Klass*> */
    uint64_t arr_length, arr_data;
    /* Symbol */
    uint64_t sym_length, sym_body;
    /* ConstantPool */
    uint64_t cp_size, cp_tags, cp_length;
    bool has_source_index_in_cp, has_source_index_in_ik;
    uint64_t source_index;         /* in ConstantPool (17, 21), else InstanceKlass */
    uint64_t u1_arr_length, u1_arr_data;  /* Array<u1> */
    /* oopDesc: the klass word, and how a compressed one decodes */
    uint64_t oop_klass;
    bool has_narrow_klass;
    uint64_t narrow_klass_base_addr, narrow_klass_shift_addr;
    /* Abstract_VM_Version::_s_vm_release */
    bool has_vm_release;
    uint64_t vm_release_addr;
};

int32_t mj_layout_from_tables(mj_target *t, const mj_tables &tb, mj_layout *l);

/* A Symbol's text, read and cached per address (md_jvm_walk.cpp). */
struct mj_symbols {
    std::unordered_map<uint64_t, std::string> text;
};
/* Reads the Symbols at addrs (0 entries skipped) into the cache in batches. */
bool mj_read_symbols(mj_target *t, const mj_layout &l, mj_symbols *s, const std::vector<uint64_t> &addrs);

/* The major release from a release text: "17.0.15+6-Debian-1deb12u1" -> 17,
 * "1.8.0_392-b08" -> 8; 0 when it does not parse. */
int mj_release_major(const std::string &release);

#endif
