/* One class's metadata as readable text for an analyst: what the inventory
 * holds of it, then the UTF-8 entries of its constant pool (the Symbols the
 * pool's tags mark JVM_CONSTANT_Utf8), read again from the target. */
#include "jvm/md_jvm_internal.h"

#include <cstdio>
#include <cstring>

/* Bytes outside printable ASCII as \xNN, the backslash doubled. */
static void append_escaped(std::string *out, const std::string &s)
{
    for (unsigned char ch : s) {
        if (ch == '\\') {
            out->append("\\\\");
        } else if (ch >= 0x20 && ch < 0x7f) {
            out->push_back((char)ch);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", ch);
            out->append(b);
        }
    }
}

static void line(std::string *out, const char *key, const std::string &value)
{
    out->append(key);
    out->append(": ");
    append_escaped(out, value);
    out->push_back('\n');
}

/* The pool's UTF-8 Symbols, in pool order. */
static bool pool_strings(mj_target *t, const mj_layout &l, const md_jvm_class &c, std::vector<std::string> *strs)
{
    uint64_t cp = 0, name = 0;
    mj_piece p[2] = {{c.klass + l.ik_constants, &cp, 8}, {c.klass + l.k_name, &name, 8}};
    if (!mj_read_batch(t, p, 2, "the class"))
        return false;
    mj_symbols syms;
    if (!mj_read_symbols(t, l, &syms, {name}))
        return false;
    if (syms.text[name] != c.name) {
        mj_fail(t, MD_JVM_ERR_READ, "the class at 0x%llx is no longer %s", (unsigned long long)c.klass,
                c.name.c_str());
        return false;
    }
    if (cp == 0)
        return true;
    uint64_t tags = 0;
    int32_t length = 0;
    mj_piece q[2] = {{cp + l.cp_tags, &tags, 8}, {cp + l.cp_length, &length, 4}};
    if (!mj_read_batch(t, q, 2, "the constant pool"))
        return false;
    if (length < 0 || length > 65536) {
        mj_fail(t, MD_JVM_ERR_LIMIT, "a constant pool of %d entries", length);
        return false;
    }
    if (tags == 0 || length == 0)
        return true;
    int32_t tag_count = 0;
    if (!mj_read(t, tags + l.u1_arr_length, &tag_count, 4, "the constant pool's tags"))
        return false;
    if (tag_count < length) {
        mj_fail(t, MD_JVM_ERR_READ, "the constant pool's tags (%d) are fewer than its entries (%d)", tag_count, length);
        return false;
    }
    std::vector<uint8_t> tag((size_t)length);
    if (!mj_read(t, tags + l.u1_arr_data, tag.data(), tag.size(), "the constant pool's tags"))
        return false;
    std::vector<uint64_t> slots;
    std::vector<mj_piece> r;
    for (int32_t i = 1; i < length; i++)
        if (tag[(size_t)i] == 1) /* JVM_CONSTANT_Utf8 */
            slots.push_back((uint64_t)i);
    std::vector<uint64_t> sym(slots.size());
    for (size_t i = 0; i < slots.size(); i++)
        r.push_back({cp + l.cp_size + 8 * slots[i], &sym[i], 8});
    if (!mj_read_batch(t, r.data(), r.size(), "a constant pool entry") || !mj_read_symbols(t, l, &syms, sym))
        return false;
    for (uint64_t s : sym)
        strs->push_back(syms.text[s]);
    return true;
}

int32_t md_jvm_class_text(uint32_t pid, const md_jvm_inventory &inv, const md_jvm_class &c, size_t max_bytes,
                          std::string *out, std::string *error)
{
    out->clear();
    mj_target t;
    int32_t rc = mj_target_open(&t, pid);
    if (rc == MD_JVM_OK && inv.starttime != 0 && t.starttime != inv.starttime)
        rc = mj_fail(&t, MD_JVM_ERR_GONE, "process %u is not the one the inventory was read from", pid);
    mj_tables tb;
    mj_layout l;
    std::vector<std::string> strs;
    if (rc == MD_JVM_OK)
        rc = mj_tables_read(&t, &tb);
    if (rc == MD_JVM_OK)
        rc = mj_layout_from_tables(&t, tb, &l);
    if (rc == MD_JVM_OK && !pool_strings(&t, l, c, &strs))
        rc = t.code;
    mj_target_close(&t);
    if (rc != MD_JVM_OK) {
        *error = rc == MD_JVM_NOT_JVM ? std::string("no libjvm.so mapped") : t.error;
        return rc;
    }
    line(out, "class", c.name);
    line(out, "super", c.super_name);
    std::string ifs;
    for (const std::string &i : c.interfaces)
        ifs += (ifs.empty() ? "" : " ") + i;
    line(out, "interfaces", ifs);
    line(out, "loader", c.loader_class.empty() ? std::string("(boot)") : c.loader_class);
    if (!c.loader_name.empty())
        line(out, "loader name", c.loader_name);
    line(out, "source file", c.source_file);
    std::string flags;
    if (c.is_interface)
        flags += "interface ";
    if (c.hidden)
        flags += "hidden ";
    if (c.redefined)
        flags += "redefined ";
    if (!flags.empty())
        flags.pop_back();
    line(out, "flags", flags);
    char addr[64];
    snprintf(addr, sizeof addr, "0x%llx", (unsigned long long)c.klass);
    line(out, "klass", addr);
    out->append("constant pool strings:\n");
    for (const std::string &s : strs) {
        size_t before = out->size();
        append_escaped(out, s);
        out->push_back('\n');
        if (out->size() > max_bytes) {
            out->resize(before);
            break;
        }
    }
    if (out->size() > max_bytes)
        out->resize(max_bytes);
    error->clear();
    return MD_JVM_OK;
}
