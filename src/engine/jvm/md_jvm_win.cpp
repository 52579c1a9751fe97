/* The JVM class inventory on Windows: not supported. The inventory is read
 * through the ELF symbol tables of a mapped libjvm.so and /proc; a Windows
 * JVM's jvm.dll exports the same tables, but reading them is not written
 * yet. A process that maps jvm.dll is scanned with the rules only, and the
 * first scan of each such process says so (md_scan.cpp logs the reason
 * given here). The decisions over an inventory (md_jvm_decide.cpp) are
 * built as on Linux, so the rule records are the same on both. */
#include "jvm/md_jvm_decide.h"
#include "md_internal.h"

#include <cstring>

bool md_jvm_is_libjvm_path(const std::string &path)
{
    size_t cut = path.find_last_of("\\/");
    std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
    return base.size() == 7 && strncasecmp(base.c_str(), "jvm.dll", 7) == 0;
}

int32_t md_jvm_read_inventory(uint32_t pid, md_jvm_inventory *out, std::string *error)
{
    *error = "the class inventory is not supported on Windows";
    return MD_JVM_ERR_TABLES;
}

int32_t md_jvm_class_text(uint32_t pid, const md_jvm_inventory &inv, const md_jvm_class &c, size_t max_bytes,
                          std::string *out, std::string *error)
{
    *error = "not supported on Windows";
    return MD_JVM_ERR_TABLES;
}

md_jvm_origin *md_jvm_origin_open(uint32_t pid)
{
    md_jvm_origin *o = new md_jvm_origin();
    o->ctx = o;
    o->has_class_file = [](void *, const std::string &) { return true; };
    o->has_jsp = [](void *, const std::string &) { return true; };
    o->refers = [](void *, const md_jvm_inventory &, const md_jvm_class &, const char *const *) { return false; };
    o->late_agent = false;
    return o;
}

void md_jvm_origin_close(md_jvm_origin *o)
{
    delete o;
}
