/* The walk of the class-loader data graph: ClassLoaderDataGraph::_head ->
 * ClassLoaderData::_next, in each its _klasses -> Klass::_next_link, the
 * instance classes kept. The two lists are followed one read per node (each
 * next pointer depends on the last); everything else (names, super classes,
 * interfaces, source files, loaders) is read afterwards in batches of many
 * iovecs per process_vm_readv, and Symbols are read once per address. */
#include "jvm/md_jvm_internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

/* ---- Layout from the tables -------------------------------------------- */

static bool need_offset(mj_target *t, const mj_tables &tb, const char *type, const char *field, uint64_t *off)
{
    if (mj_offset(tb, type, field, off))
        return true;
    mj_fail(t, MD_JVM_ERR_LAYOUT, "the tables name no %s::%s", type, field);
    return false;
}

/* The size of a field's type: 1, 2, 4 or 8 (by its type string). */
static uint64_t field_width(const mj_tables &tb, const char *type, const char *field)
{
    const mj_field *f = mj_find_field(tb, type, field);
    uint64_t size = 0;
    if (f == nullptr || !mj_type_size(tb, f->type.c_str(), &size) || (size != 1 && size != 2 && size != 4 && size != 8))
        return 0;
    return size;
}

int32_t mj_layout_from_tables(mj_target *t, const mj_tables &tb, mj_layout *l)
{
    *l = mj_layout{};
    if (!mj_static(tb, "ClassLoaderDataGraph", "_head", &l->cld_head))
        return mj_fail(t, MD_JVM_ERR_LAYOUT, "the tables name no ClassLoaderDataGraph::_head");
    if (!need_offset(t, tb, "ClassLoaderData", "_next", &l->cld_next) ||
        !need_offset(t, tb, "ClassLoaderData", "_klasses", &l->cld_klasses) ||
        !need_offset(t, tb, "ClassLoaderData", "_class_loader", &l->cld_class_loader) ||
        !need_offset(t, tb, "Klass", "_layout_helper", &l->k_layout_helper) ||
        !need_offset(t, tb, "Klass", "_name", &l->k_name) || !need_offset(t, tb, "Klass", "_super", &l->k_super) ||
        !need_offset(t, tb, "Klass", "_next_link", &l->k_next_link) ||
        !need_offset(t, tb, "Klass", "_access_flags", &l->k_access_flags) ||
        !need_offset(t, tb, "InstanceKlass", "_constants", &l->ik_constants) ||
        !need_offset(t, tb, "InstanceKlass", "_local_interfaces", &l->ik_local_interfaces) ||
        !need_offset(t, tb, "Array<Klass*>", "_length", &l->arr_length) ||
        !need_offset(t, tb, "Symbol", "_length", &l->sym_length) ||
        !need_offset(t, tb, "ConstantPool", "_tags", &l->cp_tags) ||
        !need_offset(t, tb, "ConstantPool", "_length", &l->cp_length))
        return t->code;
    /* Array<T>::_length leads every Array; the tables name it for some T only. */
    if (!mj_offset(tb, "Array<u1>", "_length", &l->u1_arr_length))
        l->u1_arr_length = l->arr_length;
    if (!mj_offset(tb, "Array<Klass*>", "_data", &l->arr_data) && !need_offset(t, tb, "Array<Klass*>", "_data[0]", &l->arr_data))
        return t->code;
    if (!mj_offset(tb, "Symbol", "_body", &l->sym_body) && !need_offset(t, tb, "Symbol", "_body[0]", &l->sym_body))
        return t->code;
    if (!mj_offset(tb, "Array<u1>", "_data", &l->u1_arr_data) && !need_offset(t, tb, "Array<u1>", "_data[0]", &l->u1_arr_data))
        return t->code;
    if (!mj_type_size(tb, "ConstantPool", &l->cp_size) || l->cp_size == 0 || l->cp_size > 4096)
        return mj_fail(t, MD_JVM_ERR_LAYOUT, "the tables give no size of ConstantPool");
    if (field_width(tb, "Symbol", "_length") != 2)
        return mj_fail(t, MD_JVM_ERR_LAYOUT, "Symbol::_length is not a u2");
    /* The defining loader: an OopHandle (17, 21), or the oop itself where
     * the tables type the field so. */
    const mj_field *loader = mj_find_field(tb, "ClassLoaderData", "_class_loader");
    l->cld_loader_is_handle = loader->type == "OopHandle";
    if (l->cld_loader_is_handle && !need_offset(t, tb, "OopHandle", "_obj", &l->oophandle_obj))
        return t->code;
    l->has_cld_name = mj_offset(tb, "ClassLoaderData", "_name", &l->cld_name);
    l->has_cld_mirror_holder = mj_offset(tb, "ClassLoaderData", "_has_class_mirror_holder", &l->cld_mirror_holder);
    l->has_cld_anonymous = mj_offset(tb, "ClassLoaderData", "_is_unsafe_anonymous", &l->cld_anonymous) ||
                           mj_offset(tb, "ClassLoaderData", "_is_anonymous", &l->cld_anonymous);
    /* The source file's index: in the ConstantPool (17, 21), or in the
     * InstanceKlass where the tables name it there. */
    l->has_source_index_in_cp = mj_offset(tb, "ConstantPool", "_source_file_name_index", &l->source_index);
    if (!l->has_source_index_in_cp)
        l->has_source_index_in_ik = mj_offset(tb, "InstanceKlass", "_source_file_name_index", &l->source_index);
    /* Redefined: a bit of the misc flags, where the tables name both. */
    static const char *const misc_fields[] = {"_misc_flags", "_misc_flags._flags"};
    static const char *const redefined_consts[] = {"InstanceKlass::_misc_has_been_redefined",
                                                   "InstanceKlassMiscFlags::_misc_has_been_redefined",
                                                   "InstanceKlassFlags::_misc_has_been_redefined"};
    for (const char *f : misc_fields) {
        uint64_t w = field_width(tb, "InstanceKlass", f);
        if (w != 0 && mj_offset(tb, "InstanceKlass", f, &l->ik_misc_flags)) {
            l->ik_misc_flags_size = w;
            l->has_ik_misc_flags = true;
            break;
        }
    }
    for (const char *c : redefined_consts) {
        int64_t v;
        if (l->has_ik_misc_flags && mj_constant(tb, c, &v) && v > 0 && (uint64_t)v < (1ull << (8 * l->ik_misc_flags_size))) {
            l->redefined_bit = (uint64_t)v;
            break;
        }
    }
    int64_t scratch;
    if (l->has_ik_misc_flags && mj_constant(tb, "InstanceKlass::_misc_is_scratch_class", &scratch) && scratch > 0 &&
        (uint64_t)scratch < (1ull << (8 * l->ik_misc_flags_size)))
        l->scratch_bit = (uint64_t)scratch;
    int64_t hidden;
    if (mj_constant(tb, "JVM_ACC_IS_HIDDEN_CLASS", &hidden) && hidden > 0)
        l->hidden_access_bit = (uint64_t)hidden;
    /* The klass word of an object and the compressed-klass decoding. */
    if (!mj_offset(tb, "oopDesc", "_metadata._klass", &l->oop_klass) &&
        !need_offset(t, tb, "oopDesc", "_metadata._compressed_klass", &l->oop_klass))
        return t->code;
    static const char *const nk_types[] = {"CompressedKlassPointers", "CompressedKlassPointers", "Universe"};
    static const char *const nk_base[] = {"_narrow_klass._base", "_base", "_narrow_klass._base"};
    static const char *const nk_shift[] = {"_narrow_klass._shift", "_shift", "_narrow_klass._shift"};
    for (size_t i = 0; i < 3 && !l->has_narrow_klass; i++)
        l->has_narrow_klass = mj_static(tb, nk_types[i], nk_base[i], &l->narrow_klass_base_addr) &&
                              mj_static(tb, nk_types[i], nk_shift[i], &l->narrow_klass_shift_addr);
    l->has_vm_release = mj_static(tb, "Abstract_VM_Version", "_s_vm_release", &l->vm_release_addr);
    /* Each node's fields are read as one run: real layouts keep them within
     * a few hundred bytes, and a table that spreads them is refused rather
     * than make every node cost a long read. */
    struct {
        const char *what;
        std::vector<uint64_t> offs;
    } spans[] = {
        {"ClassLoaderData", {l->cld_next, l->cld_klasses, l->cld_class_loader + l->oophandle_obj,
                             l->has_cld_name ? l->cld_name : l->cld_next,
                             l->has_cld_mirror_holder ? l->cld_mirror_holder : l->cld_next,
                             l->has_cld_anonymous ? l->cld_anonymous : l->cld_next}},
        {"Klass", {l->k_layout_helper, l->k_name, l->k_super, l->k_next_link, l->k_access_flags}},
        {"InstanceKlass", {l->ik_constants, l->ik_local_interfaces, l->has_ik_misc_flags ? l->ik_misc_flags : l->ik_constants,
                           l->has_source_index_in_ik ? l->source_index : l->ik_constants}},
        {"ConstantPool", {l->cp_length, l->cp_tags, l->has_source_index_in_cp ? l->source_index : l->cp_length}},
        {"Symbol", {l->sym_length, l->sym_body}},
        {"Array", {l->arr_length, l->arr_data, l->u1_arr_length, l->u1_arr_data}},
    };
    for (auto &sp : spans) {
        auto mm = std::minmax_element(sp.offs.begin(), sp.offs.end());
        if (*mm.second + 8 - *mm.first > MJ_MAX_RUN)
            return mj_fail(t, MD_JVM_ERR_LAYOUT, "the fields of %s spread over more than %u bytes", sp.what, MJ_MAX_RUN);
    }
    return MD_JVM_OK;
}

int mj_release_major(const std::string &release)
{
    const char *p = release.c_str();
    if (p[0] < '0' || p[0] > '9')
        return 0;
    int major = atoi(p);
    if (major == 1 && p[1] == '.')
        major = atoi(p + 2); /* 1.8.0_392 */
    return major > 0 && major < 1000 ? major : 0;
}

/* ---- Symbols ----------------------------------------------------------- */

bool mj_read_symbols(mj_target *t, const mj_layout &l, mj_symbols *s, const std::vector<uint64_t> &addrs)
{
    /* A first read of HEAD bytes holds most names whole; longer ones get a second. */
    const size_t HEAD = 64;
    std::vector<uint64_t> todo;
    std::unordered_set<uint64_t> seen;
    for (uint64_t a : addrs)
        if (a != 0 && s->text.find(a) == s->text.end() && seen.insert(a).second)
            todo.push_back(a);
    if (todo.empty())
        return true;
    uint64_t need_min = std::max(l.sym_length + 2, l.sym_body);
    std::vector<uint8_t> buf(todo.size() * HEAD);
    std::vector<mj_piece> pieces(todo.size());
    for (size_t i = 0; i < todo.size(); i++) {
        uint64_t left = mj_mapped_left(t, todo[i]);
        size_t len = (size_t)std::min<uint64_t>(HEAD, left);
        if (len < need_min)
            len = (size_t)need_min; /* outside: the batch records the failure */
        pieces[i] = {todo[i], &buf[i * HEAD], len};
    }
    if (!mj_read_batch(t, pieces.data(), pieces.size(), "a class's Symbol"))
        return false;
    std::vector<size_t> long_ones;
    for (size_t i = 0; i < todo.size(); i++) {
        uint16_t len; /* a u2: at most 65535 bytes, under MJ_MAX_SYMBOL */
        memcpy(&len, &buf[i * HEAD + l.sym_length], 2);
        if (l.sym_body + len <= pieces[i].len)
            s->text[todo[i]].assign((const char *)&buf[i * HEAD + l.sym_body], len);
        else
            long_ones.push_back(i);
    }
    if (long_ones.empty())
        return true;
    std::vector<std::string> bodies(long_ones.size());
    std::vector<mj_piece> more(long_ones.size());
    for (size_t k = 0; k < long_ones.size(); k++) {
        size_t i = long_ones[k];
        uint16_t len;
        memcpy(&len, &buf[i * HEAD + l.sym_length], 2);
        bodies[k].resize(len);
        more[k] = {todo[i] + l.sym_body, &bodies[k][0], len};
    }
    if (!mj_read_batch(t, more.data(), more.size(), "a class's Symbol"))
        return false;
    for (size_t k = 0; k < long_ones.size(); k++)
        s->text[todo[long_ones[k]]] = std::move(bodies[k]);
    return true;
}

/* ---- The walk ------------------------------------------------------------ */

/* The fields read of each node, as the runs of bytes that hold them:
 * fields closer than a gap are read as one run. A read costs per call and
 * per iovec far more than per byte, so the walk reads each node's fields as
 * one run. */
struct mj_runs {
    struct run {
        uint64_t off, len;
    };
    std::vector<run> runs;
    uint64_t span; /* bytes of a node's buffer: last field's end */
};

/* Fields as one run, however far apart. */
static const uint64_t MJ_ONE_RUN = UINT64_MAX / 2;

static void runs_of(std::vector<std::pair<uint64_t, uint64_t>> fields, uint64_t GAP, mj_runs *r)
{
    std::sort(fields.begin(), fields.end());
    r->runs.clear();
    r->span = 0;
    for (auto &f : fields) {
        if (!r->runs.empty() && f.first <= r->runs.back().off + r->runs.back().len + GAP)
            r->runs.back().len = std::max(r->runs.back().len, f.first + f.second - r->runs.back().off);
        else
            r->runs.push_back({f.first, f.second});
        r->span = std::max(r->span, f.first + f.second);
    }
}

template <typename T> static T field_at(const std::vector<uint8_t> &b, uint64_t off)
{
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

/* Reads one node's runs into buf, each at its field offsets. */
static bool read_node(mj_target *t, uint64_t addr, const mj_runs &r, std::vector<uint8_t> *buf, const char *what)
{
    mj_piece p[16];
    size_t n = 0;
    for (const mj_runs::run &x : r.runs)
        if (n < 16)
            p[n++] = {addr + x.off, buf->data() + x.off, (size_t)x.len};
    return mj_read_batch(t, p, n, what);
}

struct mj_cld {
    uint64_t addr;
    uint64_t klasses;
    uint64_t loader;  /* the _class_loader's OopHandle slot, or the oop itself */
    uint64_t name;    /* Symbol*, 0 when none */
    bool hidden;
    std::string loader_class;
};

struct mj_klass {
    uint64_t addr;
    uint32_t cld;
    uint64_t name, super, constants, interfaces;
    uint32_t access;
    uint64_t misc;
    uint64_t source_sym;
};

static bool limit_failed(mj_target *t, const char *fmt, unsigned long long v)
{
    mj_fail(t, MD_JVM_ERR_LIMIT, fmt, v);
    return false;
}

static bool walk_loaders(mj_target *t, const mj_layout &l, std::vector<mj_cld> *clds)
{
    uint64_t cld = 0;
    if (!mj_read_u64(t, l.cld_head, &cld, "ClassLoaderDataGraph::_head"))
        return false;
    /* The loader: the OopHandle's slot pointer, or the oop. */
    uint64_t loader_off = l.cld_class_loader + (l.cld_loader_is_handle ? l.oophandle_obj : 0);
    std::vector<std::pair<uint64_t, uint64_t>> f = {{l.cld_next, 8}, {l.cld_klasses, 8}, {loader_off, 8}};
    if (l.has_cld_name)
        f.push_back({l.cld_name, 8});
    if (l.has_cld_mirror_holder)
        f.push_back({l.cld_mirror_holder, 1});
    if (l.has_cld_anonymous)
        f.push_back({l.cld_anonymous, 1});
    mj_runs r;
    runs_of(f, MJ_ONE_RUN, &r);
    std::vector<uint8_t> buf(r.span);
    std::unordered_set<uint64_t> seen;
    while (cld != 0) {
        if (clds->size() >= MJ_MAX_LOADERS)
            return limit_failed(t, "more than %llu class loaders", MJ_MAX_LOADERS);
        if (!seen.insert(cld).second)
            return limit_failed(t, "the class loader list loops at 0x%llx", (unsigned long long)cld);
        if (!read_node(t, cld, r, &buf, "a ClassLoaderData"))
            return false;
        mj_cld c;
        c.addr = cld;
        c.klasses = field_at<uint64_t>(buf, l.cld_klasses);
        c.loader = field_at<uint64_t>(buf, loader_off);
        c.name = l.has_cld_name ? field_at<uint64_t>(buf, l.cld_name) : 0;
        c.hidden = (l.has_cld_mirror_holder && buf[l.cld_mirror_holder] != 0) ||
                   (l.has_cld_anonymous && buf[l.cld_anonymous] != 0);
        clds->push_back(c);
        cld = field_at<uint64_t>(buf, l.cld_next);
    }
    return true;
}

static bool walk_klasses(mj_target *t, const mj_layout &l, const std::vector<mj_cld> &clds,
                         std::vector<mj_klass> *out, std::unordered_map<uint64_t, uint64_t> *names)
{
    /* The list: one read per klass of the run that holds its Klass fields.
     * A call costs more than the bytes it copies, so the fields are read as
     * one run, not one iovec each. */
    mj_runs head, inst;
    runs_of({{l.k_layout_helper, 4}, {l.k_name, 8}, {l.k_super, 8}, {l.k_next_link, 8}, {l.k_access_flags, 4}},
            MJ_ONE_RUN, &head);
    std::vector<uint8_t> buf(head.span);
    names->reserve(16384);
    for (uint32_t ci = 0; ci < clds.size(); ci++) {
        for (uint64_t k = clds[ci].klasses; k != 0;) {
            if (names->size() >= 2ull * MJ_MAX_CLASSES || out->size() >= MJ_MAX_CLASSES)
                return limit_failed(t, "more than %llu classes", MJ_MAX_CLASSES);
            auto seen = names->emplace(k, 0); /* the klasses walked: the visited set */
            if (!seen.second)
                return limit_failed(t, "a class list loops at 0x%llx", (unsigned long long)k);
            if (!read_node(t, k, head, &buf, "a Klass"))
                return false;
            int32_t lh = field_at<int32_t>(buf, l.k_layout_helper);
            uint64_t name = field_at<uint64_t>(buf, l.k_name);
            seen.first->second = name;
            if (lh >= 0) { /* an instance klass: arrays have a negative layout helper */
                if (name == 0)
                    return limit_failed(t, "a class at 0x%llx has no name", (unsigned long long)k);
                mj_klass c = {};
                c.addr = k;
                c.cld = ci;
                c.name = name;
                c.super = field_at<uint64_t>(buf, l.k_super);
                c.access = field_at<uint32_t>(buf, l.k_access_flags);
                out->push_back(c);
            }
            k = field_at<uint64_t>(buf, l.k_next_link);
        }
    }
    /* The InstanceKlass fields of every instance class, in batches. */
    std::vector<std::pair<uint64_t, uint64_t>> f = {{l.ik_constants, 8}, {l.ik_local_interfaces, 8}};
    if (l.has_ik_misc_flags)
        f.push_back({l.ik_misc_flags, l.ik_misc_flags_size});
    if (l.has_source_index_in_ik)
        f.push_back({l.source_index, 2});
    runs_of(f, MJ_ONE_RUN, &inst);
    const mj_runs::run &r = inst.runs[0];
    std::vector<uint8_t> all(out->size() * r.len);
    std::vector<mj_piece> p(out->size());
    for (size_t i = 0; i < out->size(); i++)
        p[i] = {(*out)[i].addr + r.off, &all[i * r.len], (size_t)r.len};
    if (!mj_read_batch(t, p.data(), p.size(), "an InstanceKlass"))
        return false;
    for (size_t i = 0; i < out->size(); i++) {
        mj_klass &c = (*out)[i];
        const uint8_t *b = &all[i * r.len]; /* the run: field at b + (offset - r.off) */
        memcpy(&c.constants, b + (l.ik_constants - r.off), 8);
        memcpy(&c.interfaces, b + (l.ik_local_interfaces - r.off), 8);
        c.misc = 0;
        if (l.has_ik_misc_flags)
            memcpy(&c.misc, b + (l.ik_misc_flags - r.off), l.ik_misc_flags_size);
        c.source_sym = 0;
        if (l.has_source_index_in_ik)
            memcpy(&c.source_sym, b + (l.source_index - r.off), 2);
    }
    return true;
}

/* The names of klasses not walked (a super class or an interface of a
 * loader added meanwhile): their _name read directly. */
static bool names_of_others(mj_target *t, const mj_layout &l, const std::vector<uint64_t> &klasses,
                            std::unordered_map<uint64_t, uint64_t> *names)
{
    std::vector<uint64_t> todo;
    for (uint64_t k : klasses)
        if (k != 0 && names->find(k) == names->end())
            todo.push_back(k);
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    std::vector<uint64_t> v(todo.size());
    std::vector<mj_piece> p(todo.size());
    for (size_t i = 0; i < todo.size(); i++)
        p[i] = {todo[i] + l.k_name, &v[i], 8};
    if (!mj_read_batch(t, p.data(), p.size(), "a super class or interface"))
        return false;
    for (size_t i = 0; i < todo.size(); i++)
        (*names)[todo[i]] = v[i];
    return true;
}

/* The local interfaces of each class: Array<Klass*> read once per address
 * (most classes share the empty one). */
static bool read_interfaces(mj_target *t, const mj_layout &l, const std::vector<mj_klass> &ks,
                            std::unordered_map<uint64_t, std::vector<uint64_t>> *arrays)
{
    const size_t FIRST = 4; /* elements read with the length */
    std::vector<uint64_t> todo;
    for (const mj_klass &k : ks)
        if (k.interfaces != 0 && arrays->emplace(k.interfaces, std::vector<uint64_t>()).second)
            todo.push_back(k.interfaces);
    uint64_t head = l.arr_data + 8 * FIRST;
    std::vector<uint8_t> buf(todo.size() * head);
    std::vector<mj_piece> p(todo.size());
    for (size_t i = 0; i < todo.size(); i++) {
        size_t len = (size_t)std::min<uint64_t>(head, mj_mapped_left(t, todo[i]));
        p[i] = {todo[i], &buf[i * head], std::max<size_t>(len, l.arr_data)};
    }
    if (!mj_read_batch(t, p.data(), p.size(), "a class's interfaces"))
        return false;
    std::vector<mj_piece> more;
    for (size_t i = 0; i < todo.size(); i++) {
        int32_t n;
        memcpy(&n, &buf[i * head + l.arr_length], 4);
        if (n < 0 || (uint32_t)n > MJ_MAX_INTERFACES)
            return limit_failed(t, "an interface array of %lld elements", (long long)n);
        std::vector<uint64_t> &v = (*arrays)[todo[i]];
        v.resize((size_t)n);
        if (n == 0)
            continue;
        if (l.arr_data + 8ull * n <= p[i].len)
            memcpy(v.data(), &buf[i * head + l.arr_data], 8ull * n);
        else
            more.push_back({todo[i] + l.arr_data, v.data(), 8ull * n});
    }
    return mj_read_batch(t, more.data(), more.size(), "a class's interfaces");
}

/* The SourceFile Symbol of each class: the index (ConstantPool's, or the
 * InstanceKlass's already read) into the pool's entries after its header. */
static bool read_source_files(mj_target *t, const mj_layout &l, std::vector<mj_klass> *ks)
{
    if (!l.has_source_index_in_cp && !l.has_source_index_in_ik) {
        for (mj_klass &k : *ks)
            k.source_sym = 0;
        return true;
    }
    /* The pool's length and (17, 21) the index, as one run per pool. */
    mj_runs r;
    std::vector<std::pair<uint64_t, uint64_t>> f = {{l.cp_length, 4}};
    if (l.has_source_index_in_cp)
        f.push_back({l.source_index, 2});
    runs_of(f, MJ_ONE_RUN, &r);
    const mj_runs::run &run = r.runs[0];
    std::vector<uint8_t> all(ks->size() * run.len);
    std::vector<uint16_t> index(ks->size(), 0);
    std::vector<int32_t> length(ks->size(), 0);
    std::vector<mj_piece> p;
    for (size_t i = 0; i < ks->size(); i++)
        if ((*ks)[i].constants != 0)
            p.push_back({(*ks)[i].constants + run.off, &all[i * run.len], (size_t)run.len});
    if (!mj_read_batch(t, p.data(), p.size(), "a ConstantPool"))
        return false;
    for (size_t i = 0; i < ks->size(); i++) {
        const uint8_t *b = &all[i * run.len]; /* the run: field at b + (offset - run.off) */
        memcpy(&length[i], b + (l.cp_length - run.off), 4);
        if (l.has_source_index_in_cp)
            memcpy(&index[i], b + (l.source_index - run.off), 2);
        else
            index[i] = (uint16_t)(*ks)[i].source_sym;
    }
    p.clear();
    for (size_t i = 0; i < ks->size(); i++) {
        mj_klass &k = (*ks)[i];
        k.source_sym = 0;
        if (k.constants != 0 && index[i] != 0 && index[i] < length[i])
            p.push_back({k.constants + l.cp_size + 8ull * index[i], &k.source_sym, 8});
    }
    return mj_read_batch(t, p.data(), p.size(), "a ConstantPool entry");
}

/* Whether klass k is java/lang/ClassLoader or a subclass of it (by the
 * walked classes' supers): a loader object whose klass word led elsewhere
 * was read while the collector moved it. */
static bool is_class_loader(uint64_t k, const std::unordered_map<uint64_t, uint64_t> &supers,
                            const std::unordered_map<uint64_t, uint64_t> &names, const mj_symbols &syms)
{
    for (int depth = 0; k != 0 && depth < 256; depth++) {
        auto n = names.find(k);
        if (n == names.end())
            return false;
        auto s = syms.text.find(n->second);
        if (s != syms.text.end() && s->second == "java/lang/ClassLoader")
            return true;
        auto up = supers.find(k);
        k = up != supers.end() ? up->second : 0;
    }
    return false;
}

/* The class of each loader's object: the OopHandle's slot or the field's
 * oop, then the object's klass word, compressed or not; which of the two it
 * is shows by which decodes to a class loader class the walk found. */
static bool read_loader_classes(mj_target *t, const mj_layout &l, std::vector<mj_cld> *clds,
                                const std::unordered_map<uint64_t, uint64_t> &names,
                                const std::unordered_map<uint64_t, uint64_t> &supers, const mj_symbols &syms,
                                std::unordered_map<uint64_t, uint64_t> *loader_klass)
{
    std::vector<uint64_t> oops(clds->size(), 0);
    std::vector<mj_piece> p;
    for (size_t i = 0; i < clds->size(); i++) {
        if (!l.cld_loader_is_handle)
            oops[i] = (*clds)[i].loader;
        else if ((*clds)[i].loader != 0)
            p.push_back({(*clds)[i].loader, &oops[i], 8});
    }
    if (!mj_read_batch(t, p.data(), p.size(), "a class loader's handle"))
        return false;
    uint64_t nk_base = 0;
    int32_t nk_shift = 0;
    if (l.has_narrow_klass) {
        mj_piece q[2] = {{l.narrow_klass_base_addr, &nk_base, 8}, {l.narrow_klass_shift_addr, &nk_shift, 4}};
        if (!mj_read_batch(t, q, 2, "the compressed class pointers' base"))
            return false;
        if (nk_shift < 0 || nk_shift > 32)
            return limit_failed(t, "compressed class pointers shifted by %lld", (long long)nk_shift);
    }
    std::vector<uint64_t> word(clds->size(), 0);
    p.clear();
    for (size_t i = 0; i < clds->size(); i++)
        if (oops[i] != 0)
            p.push_back({oops[i] + l.oop_klass, &word[i], 8});
    if (!mj_read_batch(t, p.data(), p.size(), "a class loader object"))
        return false;
    for (size_t i = 0; i < clds->size(); i++) {
        mj_cld &c = (*clds)[i];
        if (oops[i] == 0)
            continue; /* the boot loader */
        uint64_t narrow = nk_base + ((word[i] & 0xffffffffull) << nk_shift);
        uint64_t k = 0;
        if (l.has_narrow_klass && is_class_loader(narrow, supers, names, syms))
            k = narrow;
        else if (is_class_loader(word[i], supers, names, syms))
            k = word[i];
        if (k == 0) {
            mj_fail(t, MD_JVM_ERR_READ, "the loader object 0x%llx of ClassLoaderData 0x%llx is of no class loader class",
                    (unsigned long long)oops[i], (unsigned long long)c.addr);
            return false;
        }
        (*loader_klass)[c.addr] = k;
        auto s = syms.text.find(names.at(k));
        if (s == syms.text.end() || s->second.empty()) { /* an array klass, or no name: not a loader's class */
            mj_fail(t, MD_JVM_ERR_READ, "the loader object 0x%llx of ClassLoaderData 0x%llx has no class name",
                    (unsigned long long)oops[i], (unsigned long long)c.addr);
            return false;
        }
        c.loader_class = s->second;
    }
    return true;
}

static const uint32_t JVM_ACC_INTERFACE = 0x0200;
/* HotSpot 15 to 17 mark a hidden class in its access flags
 * (JVM_ACC_IS_HIDDEN_CLASS, not in the tables); later releases move their
 * flags, so there the name alone tells. */
static const uint32_t JVM_ACC_IS_HIDDEN_CLASS_15_17 = 0x04000000;

/* A hidden class's name ends in "+0x" and the address of its own klass
 * (HotSpot 15 and later make it so; an ordinary class cannot know its
 * klass's address before it is loaded). */
static bool hidden_name(const std::string &name, uint64_t klass)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, "+0x%016llx", (unsigned long long)klass);
    size_t n = strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

static int32_t walk(mj_target *t, const mj_layout &l, uint64_t hidden_bit, md_jvm_inventory *out);

static int32_t read_inventory(mj_target *t, md_jvm_inventory *out)
{
    mj_tables tb;
    int32_t rc = mj_tables_read(t, &tb);
    if (rc != MD_JVM_OK)
        return rc;
    out->libjvm_path = tb.libjvm_path;
    mj_layout l;
    if (mj_layout_from_tables(t, tb, &l) != MD_JVM_OK)
        return t->code;
    if (l.has_vm_release) {
        uint64_t p = 0;
        if (!mj_read_u64(t, l.vm_release_addr, &p, "Abstract_VM_Version::_s_vm_release"))
            return t->code;
        if (p != 0 && !mj_read_cstring(t, p, 256, &out->vm_release, "the VM's release"))
            return t->code;
        out->major = mj_release_major(out->vm_release);
    }
    uint64_t hidden_bit = l.hidden_access_bit;
    if (hidden_bit == 0 && out->major >= 15 && out->major <= 17)
        hidden_bit = JVM_ACC_IS_HIDDEN_CLASS_15_17;
    /* The graph changes under the walk: loaders unloaded and their memory
     * reused, objects moved. A walk that fails on a read or a loop while
     * the process lives is taken again, a few times; a target whose graph
     * lies fails every time. */
    for (uint32_t attempt = 1;; attempt++) {
        rc = walk(t, l, hidden_bit, out);
        if (rc == MD_JVM_OK || (rc != MD_JVM_ERR_READ && rc != MD_JVM_ERR_LIMIT) || attempt >= MJ_WALK_TRIES ||
            !mj_target_alive(t))
            return rc;
        t->code = MD_JVM_OK;
        t->error.clear();
        t->map_reads = 0;
    }
}

/* One walk of the graph into out->classes and out->loaders. */
static int32_t walk(mj_target *t, const mj_layout &l, uint64_t hidden_bit, md_jvm_inventory *out)
{
    std::vector<mj_cld> clds;
    if (!walk_loaders(t, l, &clds))
        return t->code;
    std::vector<mj_klass> ks;
    std::unordered_map<uint64_t, uint64_t> names; /* klass -> its name Symbol */
    if (!walk_klasses(t, l, clds, &ks, &names))
        return t->code;
    std::unordered_map<uint64_t, std::vector<uint64_t>> arrays;
    if (!read_interfaces(t, l, ks, &arrays) || !read_source_files(t, l, &ks))
        return t->code;
    std::vector<uint64_t> others;
    for (const mj_klass &k : ks)
        others.push_back(k.super);
    for (auto &a : arrays)
        others.insert(others.end(), a.second.begin(), a.second.end());
    if (!names_of_others(t, l, others, &names))
        return t->code;
    /* The names wanted: the instance classes', their supers' and
     * interfaces' (array klasses' names are never shown), and the source
     * files and loader names. */
    std::vector<uint64_t> sym_addrs;
    sym_addrs.reserve(2 * ks.size() + others.size() + clds.size());
    for (const mj_klass &k : ks) {
        sym_addrs.push_back(k.name);
        sym_addrs.push_back(k.source_sym);
    }
    for (uint64_t o : others)
        if (o != 0)
            sym_addrs.push_back(names[o]);
    for (const mj_cld &c : clds)
        sym_addrs.push_back(c.name);
    mj_symbols syms;
    if (!mj_read_symbols(t, l, &syms, sym_addrs))
        return t->code;
    std::unordered_map<uint64_t, uint64_t> loader_klass;
    std::unordered_map<uint64_t, uint64_t> supers;
    supers.reserve(ks.size());
    for (const mj_klass &k : ks)
        supers[k.addr] = k.super;
    if (!read_loader_classes(t, l, &clds, names, supers, syms, &loader_klass))
        return t->code;

    auto sym = [&](uint64_t a) -> std::string {
        auto it = syms.text.find(a);
        return it != syms.text.end() ? it->second : std::string();
    };
    auto klass_name = [&](uint64_t k) -> std::string {
        auto it = names.find(k);
        return it != names.end() ? sym(it->second) : std::string();
    };
    out->loaders = (uint32_t)clds.size();
    out->classes.clear();
    out->classes.reserve(ks.size());
    for (const mj_klass &k : ks) {
        if (l.scratch_bit != 0 && (k.misc & l.scratch_bit) != 0)
            continue; /* the new version of a class while it is being redefined: not a class of its own */
        md_jvm_class c;
        const mj_cld &cld = clds[k.cld];
        c.klass = k.addr;
        c.loader_data = cld.addr;
        c.name = sym(k.name);
        c.super_name = k.super != 0 ? klass_name(k.super) : std::string();
        if (k.interfaces != 0)
            for (uint64_t i : arrays[k.interfaces])
                if (i != 0)
                    c.interfaces.push_back(klass_name(i));
        c.loader_class = cld.loader_class;
        c.loader_name = sym(cld.name);
        c.source_file = sym(k.source_sym);
        c.is_interface = (k.access & JVM_ACC_INTERFACE) != 0;
        c.hidden = cld.hidden || (hidden_bit != 0 && (k.access & hidden_bit) != 0) || hidden_name(c.name, k.addr);
        c.redefined = l.redefined_bit != 0 && (k.misc & l.redefined_bit) != 0;
        out->classes.push_back(std::move(c));
    }
    return MD_JVM_OK;
}

int32_t md_jvm_read_inventory(uint32_t pid, md_jvm_inventory *out, std::string *error)
{
    *out = md_jvm_inventory{};
    mj_target t;
    int32_t rc = mj_target_open(&t, pid);
    if (rc == MD_JVM_OK)
        rc = read_inventory(&t, out);
    if (rc == MD_JVM_OK && t.code != MD_JVM_OK)
        rc = t.code; /* never OK past a recorded failure */
    out->bytes_read = t.bytes_read;
    out->starttime = t.starttime;
    mj_target_close(&t);
    if (rc != MD_JVM_OK) {
        out->classes.clear();
        if (rc != MD_JVM_NOT_JVM) {
            *error = t.error;
            MD_LOG(MD_LOG_TRACE, "JVM inventory of process %u: %s (code %d, %llu bytes read)", pid, t.error.c_str(),
                   rc, (unsigned long long)t.bytes_read);
        } else {
            *error = "no libjvm.so mapped";
        }
    } else {
        error->clear();
    }
    return rc;
}
