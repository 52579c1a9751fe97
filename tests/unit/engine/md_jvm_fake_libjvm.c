/* A stand-in libjvm.so for the inventory's tests: it exports the symbols
 * HotSpot exports for its serviceability tools (gHotSpotVMStructs and the
 * rest) with the same entry layouts, over a tiny class-loader graph of its
 * own. fake_jvm_setup(mode) then makes the tables or the graph hostile:
 * pointers into unmapped memory, garbage tables, lists that loop. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct {
    const char *typeName, *fieldName, *typeString;
    int32_t isStatic;
    uint64_t offset;
    void *address;
} VMStructEntry;

typedef struct {
    const char *typeName, *superclassName;
    int32_t isOopType, isIntegerType, isUnsigned;
    uint64_t size;
} VMTypeEntry;

typedef struct {
    const char *name;
    int32_t value;
} VMIntConstantEntry;

typedef struct {
    const char *name;
    uint64_t value;
} VMLongConstantEntry;

/* The graph, laid out as the tables below describe it. */
struct fake_symbol {
    uint32_t hash;
    uint16_t length;
    char body[58];
};
struct fake_klass {
    int32_t layout_helper;
    uint32_t access_flags;
    struct fake_symbol *name;
    struct fake_klass *super;
    struct fake_klass *next_link;
    void *constants;
    void *local_interfaces;
};
struct fake_cld {
    void **class_loader; /* OopHandle: the slot of the loader's oop */
    struct fake_klass *klasses;
    struct fake_cld *next;
};
struct fake_oop {
    uint64_t mark;
    struct fake_klass *klass;
};
struct fake_cp {
    void *tags;
    int32_t length;
    uint16_t source_file_name_index;
    uint16_t pad;
    void *slots[4]; /* the entries after the header */
};

static struct fake_symbol sym_object = {0, 16, "java/lang/Object"};
static struct fake_symbol sym_fake = {0, 9, "FakeClass"};
static struct fake_symbol sym_loader = {0, 10, "FakeLoader"};
static struct fake_symbol sym_class_loader = {0, 21, "java/lang/ClassLoader"};
static struct fake_klass k_object, k_class_loader, k_fake, k_loader;
static struct fake_oop loader_oop = {1, &k_loader};
static void *loader_slot = &loader_oop;
static struct fake_cld cld_app = {&loader_slot, &k_fake, NULL};
static struct fake_cld cld_boot = {NULL, &k_object, &cld_app};
static struct fake_cld *cld_head = &cld_boot;
static const char release[] = "17.0.99-fake";
static const char *vm_release = release;

static VMStructEntry structs[] = {
    {"ClassLoaderDataGraph", "_head", "ClassLoaderData*", 1, 0, &cld_head},
    {"ClassLoaderData", "_class_loader", "OopHandle", 0, offsetof(struct fake_cld, class_loader), NULL},
    {"ClassLoaderData", "_klasses", "Klass*", 0, offsetof(struct fake_cld, klasses), NULL},
    {"ClassLoaderData", "_next", "ClassLoaderData*", 0, offsetof(struct fake_cld, next), NULL},
    {"OopHandle", "_obj", "oop*", 0, 0, NULL},
    {"Klass", "_layout_helper", "jint", 0, offsetof(struct fake_klass, layout_helper), NULL},
    {"Klass", "_access_flags", "AccessFlags", 0, offsetof(struct fake_klass, access_flags), NULL},
    {"Klass", "_name", "Symbol*", 0, offsetof(struct fake_klass, name), NULL},
    {"Klass", "_super", "Klass*", 0, offsetof(struct fake_klass, super), NULL},
    {"Klass", "_next_link", "Klass*", 0, offsetof(struct fake_klass, next_link), NULL},
    {"InstanceKlass", "_constants", "ConstantPool*", 0, offsetof(struct fake_klass, constants), NULL},
    {"InstanceKlass", "_local_interfaces", "Array<InstanceKlass*>*", 0, offsetof(struct fake_klass, local_interfaces),
     NULL},
    {"Array<Klass*>", "_length", "int", 0, 0, NULL},
    {"Array<Klass*>", "_data", "", 0, 8, NULL},
    {"Array<u1>", "_data", "", 0, 4, NULL},
    {"Symbol", "_length", "u2", 0, offsetof(struct fake_symbol, length), NULL},
    {"Symbol", "_body", "", 0, offsetof(struct fake_symbol, body), NULL},
    {"ConstantPool", "_tags", "Array<u1>*", 0, offsetof(struct fake_cp, tags), NULL},
    {"ConstantPool", "_length", "int", 0, offsetof(struct fake_cp, length), NULL},
    {"ConstantPool", "_source_file_name_index", "u2", 0, offsetof(struct fake_cp, source_file_name_index), NULL},
    {"oopDesc", "_metadata._klass", "Klass*", 0, offsetof(struct fake_oop, klass), NULL},
    {"Abstract_VM_Version", "_s_vm_release", "const char*", 1, 0, &vm_release},
    {NULL, NULL, NULL, 0, 0, NULL},
};

static VMTypeEntry types[] = {
    {"ConstantPool", NULL, 0, 0, 0, offsetof(struct fake_cp, slots)},
    {"u2", NULL, 0, 1, 1, 2},
    {"int", NULL, 0, 1, 0, 4},
    {NULL, NULL, 0, 0, 0, 0},
};

static VMIntConstantEntry int_constants[] = {{"JVM_CONSTANT_Utf8", 1}, {NULL, 0}};
static VMLongConstantEntry long_constants[] = {{"oopSize", 8}, {NULL, 0}};

EXPORT VMStructEntry *gHotSpotVMStructs = structs;
EXPORT uint64_t gHotSpotVMStructEntryTypeNameOffset = offsetof(VMStructEntry, typeName);
EXPORT uint64_t gHotSpotVMStructEntryFieldNameOffset = offsetof(VMStructEntry, fieldName);
EXPORT uint64_t gHotSpotVMStructEntryTypeStringOffset = offsetof(VMStructEntry, typeString);
EXPORT uint64_t gHotSpotVMStructEntryIsStaticOffset = offsetof(VMStructEntry, isStatic);
EXPORT uint64_t gHotSpotVMStructEntryOffsetOffset = offsetof(VMStructEntry, offset);
EXPORT uint64_t gHotSpotVMStructEntryAddressOffset = offsetof(VMStructEntry, address);
EXPORT uint64_t gHotSpotVMStructEntryArrayStride = sizeof(VMStructEntry);
EXPORT VMTypeEntry *gHotSpotVMTypes = types;
EXPORT uint64_t gHotSpotVMTypeEntryTypeNameOffset = offsetof(VMTypeEntry, typeName);
EXPORT uint64_t gHotSpotVMTypeEntrySuperclassNameOffset = offsetof(VMTypeEntry, superclassName);
EXPORT uint64_t gHotSpotVMTypeEntryIsOopTypeOffset = offsetof(VMTypeEntry, isOopType);
EXPORT uint64_t gHotSpotVMTypeEntryIsIntegerTypeOffset = offsetof(VMTypeEntry, isIntegerType);
EXPORT uint64_t gHotSpotVMTypeEntryIsUnsignedOffset = offsetof(VMTypeEntry, isUnsigned);
EXPORT uint64_t gHotSpotVMTypeEntrySizeOffset = offsetof(VMTypeEntry, size);
EXPORT uint64_t gHotSpotVMTypeEntryArrayStride = sizeof(VMTypeEntry);
EXPORT VMIntConstantEntry *gHotSpotVMIntConstants = int_constants;
EXPORT uint64_t gHotSpotVMIntConstantEntryNameOffset = offsetof(VMIntConstantEntry, name);
EXPORT uint64_t gHotSpotVMIntConstantEntryValueOffset = offsetof(VMIntConstantEntry, value);
EXPORT uint64_t gHotSpotVMIntConstantEntryArrayStride = sizeof(VMIntConstantEntry);
EXPORT VMLongConstantEntry *gHotSpotVMLongConstants = long_constants;
EXPORT uint64_t gHotSpotVMLongConstantEntryNameOffset = offsetof(VMLongConstantEntry, name);
EXPORT uint64_t gHotSpotVMLongConstantEntryValueOffset = offsetof(VMLongConstantEntry, value);
EXPORT uint64_t gHotSpotVMLongConstantEntryArrayStride = sizeof(VMLongConstantEntry);

/* An address with nothing mapped: a page mapped and unmapped again. */
static void *unmapped(void)
{
    void *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, 4096);
    return p;
}

static VMStructEntry *find(const char *type, const char *field)
{
    for (VMStructEntry *e = structs; e->typeName != NULL; e++)
        if (strcmp(e->typeName, type) == 0 && strcmp(e->fieldName, field) == 0)
            return e;
    return NULL;
}

/* Returns 0 for a known mode. */
EXPORT int fake_jvm_setup(const char *mode)
{
    k_object = (struct fake_klass){16, 0x21, &sym_object, NULL, &k_class_loader, NULL, NULL};
    k_class_loader = (struct fake_klass){24, 0x421, &sym_class_loader, &k_object, NULL, NULL, NULL};
    k_loader = (struct fake_klass){24, 0x21, &sym_loader, &k_class_loader, NULL, NULL, NULL};
    k_fake = (struct fake_klass){16, 0x21, &sym_fake, &k_object, &k_loader, NULL, NULL};
    if (strcmp(mode, "ok") == 0)
        return 0;
    if (strcmp(mode, "loader_loop") == 0) { /* a ClassLoaderData whose _next is itself */
        cld_app.next = &cld_app;
        return 0;
    }
    if (strcmp(mode, "class_loop") == 0) { /* a klass list that comes back to its start */
        k_loader.next_link = &k_fake;
        return 0;
    }
    if (strcmp(mode, "loader_not_a_loader") == 0) { /* the loader object's klass is no ClassLoader */
        loader_oop.klass = &k_fake;
        return 0;
    }
    if (strcmp(mode, "name_unmapped") == 0) {
        k_fake.name = (struct fake_symbol *)unmapped();
        return 0;
    }
    if (strcmp(mode, "super_unmapped") == 0) {
        k_fake.super = (struct fake_klass *)unmapped();
        return 0;
    }
    if (strcmp(mode, "structs_unmapped") == 0) {
        gHotSpotVMStructs = (VMStructEntry *)unmapped();
        return 0;
    }
    if (strcmp(mode, "structs_garbage") == 0) { /* random bytes from a fixed seed */
        size_t n = 1 << 16;
        uint64_t *g = malloc(n), x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < n / 8; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            g[i] = x;
        }
        gHotSpotVMStructs = (VMStructEntry *)g;
        return 0;
    }
    if (strcmp(mode, "stride_garbage") == 0) {
        gHotSpotVMStructEntryArrayStride = 3;
        return 0;
    }
    if (strcmp(mode, "name_endless") == 0) { /* a field name with no end in sight */
        size_t n = 1 << 16;
        char *s = malloc(n + 1);
        memset(s, 'A', n);
        s[n] = 0;
        find("Klass", "_name")->fieldName = s;
        return 0;
    }
    if (strcmp(mode, "spread_fields") == 0) { /* a Klass field half a MiB from the others */
        find("Klass", "_access_flags")->offset = 1 << 19;
        return 0;
    }
    if (strcmp(mode, "no_graph_head") == 0) {
        find("ClassLoaderDataGraph", "_head")->fieldName = "_not_the_head";
        return 0;
    }
    return -1;
}
