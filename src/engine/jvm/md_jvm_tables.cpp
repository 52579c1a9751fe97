/* The target and its libjvm.so's exported tables.
 *
 * The target's memory is read with process_vm_readv only inside the
 * readable mappings listed from /proc/PID/maps (listed again when a pointer
 * lies past them: the JVM commits memory while it is read), so every
 * pointer the walk follows is checked before it is read; reads go in
 * batches of iovecs. libjvm.so is opened through /proc/PID/map_files (the
 * file the target maps, even when the path now names another or none;
 * without the capability that needs, its path in the target's root while
 * that is still the mapped inode), its ELF dynamic symbols give the
 * addresses of the tables' exports, and the strings the tables point to
 * are taken from the mapped file's read-only segments, so that they cost no
 * reads of the target. */
#include "jvm/md_jvm_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

/* ---- The target ------------------------------------------------------- */

int32_t mj_fail(mj_target *t, int32_t code, const char *fmt, ...)
{
    if (t->code != MD_JVM_OK)
        return t->code;
    t->code = code;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    t->error = buf;
    return code;
}

bool md_jvm_is_libjvm_path(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base == "libjvm.so" || base == "libjvm.so (deleted)";
}

bool md_jvm_maps_libjvm(uint32_t pid)
{
    std::vector<md_vma> vmas;
    if (md_proc_read_vmas(pid, &vmas) != 0)
        return false;
    for (const md_vma &v : vmas)
        if (md_jvm_is_libjvm_path(v.path))
            return true;
    return false;
}

/* The kernel's task flag of a process on its way out (its mappings go
 * before it turns into a zombie). */
static const uint32_t PF_EXITING = 0x00000004;

/* Whether the process read is still there: the same start time under the
 * pid, not exiting and not a zombie. */
bool mj_target_alive(const mj_target *t)
{
    md_proc_stat st;
    if (md_proc_read_stat(t->pid, &st) != 0)
        return false;
    return st.state != 'Z' && st.state != 'X' && !(st.flags & PF_EXITING) && st.starttime == t->starttime;
}

static int32_t read_maps(mj_target *t);

int32_t mj_target_open(mj_target *t, uint32_t pid)
{
    t->pid = pid;
    t->starttime = 0;
    t->map_reads = 0;
    t->bytes_read = 0;
    t->code = MD_JVM_OK;
    t->error.clear();
    t->libjvm_fd = -1;
    t->readable.clear();
    t->libjvm_maps.clear();
    md_proc_stat st;
    if (md_proc_read_stat(pid, &st) != 0 || st.state == 'Z' || st.state == 'X' || (st.flags & PF_EXITING))
        return mj_fail(t, MD_JVM_ERR_GONE, "process %u has ended", pid);
    t->starttime = st.starttime;
    t->map_reads = 0;
    return read_maps(t);
}

/* The readable mappings, again: a JVM maps and commits memory while it is
 * read (metaspace, heap, malloc arenas), so a pointer past the list taken
 * at the start is checked against a fresh one (a few times per read). */
static int32_t read_maps(mj_target *t)
{
    t->map_reads++;
    std::vector<md_vma> vmas;
    int rc = md_proc_read_vmas(t->pid, &vmas);
    if (rc != 0)
        return mj_fail(t, mj_target_alive(t) ? MD_JVM_ERR_READ : MD_JVM_ERR_GONE, "process %u: maps not readable (%s)",
                       t->pid, strerror(-rc));
    t->readable.clear();
    for (const md_vma &v : vmas) {
        if (v.perms[0] != 'r' || v.end <= v.start || v.path == "[vvar]" || v.path == "[vsyscall]")
            continue;
        if (!t->readable.empty() && t->readable.back().end == v.start)
            t->readable.back().end = v.end;
        else
            t->readable.push_back({v.start, v.end});
    }
    std::sort(t->readable.begin(), t->readable.end(), [](const mj_map &a, const mj_map &b) { return a.start < b.start; });
    return MD_JVM_OK;
}

void mj_target_close(mj_target *t)
{
    if (t->libjvm_fd >= 0)
        close(t->libjvm_fd);
    t->libjvm_fd = -1;
}

/* The mapping holding addr, or null. */
static const mj_map *find_map(const mj_target *t, uint64_t addr)
{
    auto it = std::upper_bound(t->readable.begin(), t->readable.end(), addr,
                               [](uint64_t a, const mj_map &m) { return a < m.start; });
    if (it == t->readable.begin())
        return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

bool mj_mapped(const mj_target *t, uint64_t addr, uint64_t len)
{
    const mj_map *m = find_map(t, addr);
    return m != nullptr && len <= m->end - addr;
}

uint64_t mj_mapped_left(const mj_target *t, uint64_t addr)
{
    const mj_map *m = find_map(t, addr);
    return m != nullptr ? m->end - addr : 0;
}

/* A failed read: the process ended, or the memory was not there. */
static bool read_failed(mj_target *t, uint64_t addr, size_t len, int err, const char *what)
{
    if (err == ESRCH || !mj_target_alive(t))
        mj_fail(t, MD_JVM_ERR_GONE, "process %u ended while %s was read", t->pid, what);
    else
        mj_fail(t, MD_JVM_ERR_READ, "%s: read of %zu bytes at 0x%llx failed (%s)", what, len,
                (unsigned long long)addr, strerror(err));
    return false;
}

/* Reads the pieces as they are, up to the iovec limit per call. */
static bool read_direct(mj_target *t, mj_piece *pieces, size_t n, const char *what)
{
    static const size_t BATCH = IOV_MAX < 1024 ? IOV_MAX : 1024;
    iovec local[BATCH], remote[BATCH];
    size_t next = 0;
    while (next < n) {
        size_t count = 0;
        uint64_t total = 0;
        size_t first = next;
        while (next < n && count < BATCH) {
            if (pieces[next].len > 0) {
                local[count] = {pieces[next].dst, pieces[next].len};
                remote[count] = {(void *)(uintptr_t)pieces[next].addr, pieces[next].len};
                total += pieces[next].len;
                count++;
            }
            next++;
        }
        if (count == 0)
            continue;
        if (t->bytes_read + total > MJ_MAX_READ_BYTES) {
            mj_fail(t, MD_JVM_ERR_LIMIT, "%s: more than %u MiB read from the process", what, MJ_MAX_READ_BYTES >> 20);
            return false;
        }
        ssize_t got = process_vm_readv((pid_t)t->pid, local, count, remote, count, 0);
        if (got > 0)
            t->bytes_read += (uint64_t)got;
        if (got == (ssize_t)total)
            continue;
        int err = got < 0 ? errno : EFAULT;
        /* The piece that failed, for the reason. */
        uint64_t done = got > 0 ? (uint64_t)got : 0;
        size_t k = first;
        for (; k < next; k++) {
            if (done < pieces[k].len)
                break;
            done -= pieces[k].len;
        }
        if (k >= next)
            k = first;
        return read_failed(t, pieces[k].addr + done, pieces[k].len - done, err, what);
    }
    return true;
}

bool mj_read_batch(mj_target *t, mj_piece *pieces, size_t n, const char *what)
{
    if (t->code != MD_JVM_OK)
        return false;
    for (size_t i = 0; i < n; i++)
        if (pieces[i].len > 0 && !mj_mapped(t, pieces[i].addr, pieces[i].len)) {
            if (t->map_reads < MJ_MAX_MAP_READS && read_maps(t) == MD_JVM_OK &&
                mj_mapped(t, pieces[i].addr, pieces[i].len))
                continue;
            mj_fail(t, MD_JVM_ERR_READ, "%s: 0x%llx (+%zu) is outside the process's mappings", what,
                    (unsigned long long)pieces[i].addr, pieces[i].len);
            return false;
        }
    if (n < 16)
        return read_direct(t, pieces, n, what);
    /* Pieces close to each other in the target (a class's Symbols are
     * allocated side by side) are read as one iovec: an iovec costs about
     * what 4 KiB of copying does, a few bytes between pieces nothing. */
    const uint64_t GAP = 64, MAX_RUN = 4096;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pieces[a].addr < pieces[b].addr; });
    std::vector<mj_piece> runs;
    std::vector<uint64_t> run_of(n); /* piece -> offset of its bytes in scratch */
    uint64_t scratch_len = 0;
    for (size_t j = 0; j < n; j++) {
        const mj_piece &p = pieces[order[j]];
        if (p.len == 0)
            continue;
        if (!runs.empty()) {
            mj_piece &r = runs.back();
            uint64_t end = std::max<uint64_t>(r.addr + r.len, p.addr + p.len);
            if (p.addr <= r.addr + r.len + GAP && end - r.addr <= MAX_RUN && mj_mapped(t, r.addr, end - r.addr)) {
                run_of[order[j]] = (scratch_len - r.len) + (p.addr - r.addr);
                scratch_len += end - r.addr - r.len;
                r.len = (size_t)(end - r.addr);
                continue;
            }
        }
        run_of[order[j]] = scratch_len;
        runs.push_back({p.addr, nullptr, p.len});
        scratch_len += p.len;
    }
    std::vector<uint8_t> scratch(scratch_len);
    uint64_t at = 0;
    for (mj_piece &r : runs) {
        r.dst = scratch.data() + at;
        at += r.len;
    }
    if (!read_direct(t, runs.data(), runs.size(), what))
        return false;
    for (size_t i = 0; i < n; i++)
        if (pieces[i].len > 0)
            memcpy(pieces[i].dst, scratch.data() + run_of[i], pieces[i].len);
    return true;
}

bool mj_read(mj_target *t, uint64_t addr, void *dst, size_t len, const char *what)
{
    mj_piece p = {addr, dst, len};
    return mj_read_batch(t, &p, 1, what);
}

bool mj_read_u64(mj_target *t, uint64_t addr, uint64_t *v, const char *what)
{
    return mj_read(t, addr, v, 8, what);
}

/* ---- libjvm.so's read-only file segments, read through a page cache ---- */

struct mj_file_pages {
    std::unordered_map<uint64_t, std::string> pages; /* file page -> bytes (short at the end) */
};

static const uint64_t FILE_PAGE = 4096;

/* The file offset addr has in a read-only segment of the mapped libjvm.so,
 * or false (then the target is read). */
static bool file_offset_of(const mj_target *t, uint64_t addr, uint64_t *off, uint64_t *left)
{
    for (const mj_target::file_map &m : t->libjvm_maps)
        if (!m.writable && addr >= m.start && addr < m.end) {
            *off = m.offset + (addr - m.start);
            *left = m.end - addr;
            return true;
        }
    return false;
}

static bool file_bytes(mj_target *t, mj_file_pages *fp, uint64_t off, char *dst, size_t len)
{
    while (len > 0) {
        uint64_t page = off / FILE_PAGE;
        auto it = fp->pages.find(page);
        if (it == fp->pages.end()) {
            std::string b(FILE_PAGE, '\0');
            ssize_t n = pread(t->libjvm_fd, &b[0], FILE_PAGE, (off_t)(page * FILE_PAGE));
            if (n <= 0)
                return false;
            b.resize((size_t)n);
            it = fp->pages.emplace(page, std::move(b)).first;
        }
        uint64_t in = off % FILE_PAGE;
        if (in >= it->second.size())
            return false;
        size_t take = std::min(len, (size_t)(it->second.size() - in));
        memcpy(dst, it->second.data() + in, take);
        dst += take;
        len -= take;
        off += take;
    }
    return true;
}

/* A string from the file when it lies in a read-only segment, else from the
 * target in pieces that stay inside its mapping. */
static bool read_cstring_with(mj_target *t, mj_file_pages *fp, uint64_t addr, size_t max, std::string *out,
                              const char *what)
{
    out->clear();
    if (t->code != MD_JVM_OK)
        return false;
    char buf[128];
    for (;;) {
        uint64_t off = 0, left = 0;
        size_t want = sizeof buf;
        bool from_file = fp != nullptr && t->libjvm_fd >= 0 && file_offset_of(t, addr, &off, &left);
        if (!from_file)
            left = mj_mapped_left(t, addr);
        if (left == 0) {
            /* Outside the list: the read checks a fresh one, or records the failure. */
            if (!mj_read(t, addr, buf, 1, what))
                return false;
            continue;
        }
        if (want > left)
            want = (size_t)left;
        if (from_file) {
            if (!file_bytes(t, fp, off, buf, want))
                from_file = false;
        }
        if (!from_file && !mj_read(t, addr, buf, want, what))
            return false;
        void *nul = memchr(buf, 0, want);
        size_t take = nul != nullptr ? (size_t)((char *)nul - buf) : want;
        if (out->size() + take > max) {
            mj_fail(t, MD_JVM_ERR_LIMIT, "%s: string at 0x%llx longer than %zu bytes", what,
                    (unsigned long long)addr, max);
            return false;
        }
        out->append(buf, take);
        if (nul != nullptr)
            return true;
        addr += want;
    }
}

bool mj_read_cstring(mj_target *t, uint64_t addr, size_t max, std::string *out, const char *what)
{
    return read_cstring_with(t, nullptr, addr, max, out, what); /* the target's own memory */
}

/* ---- The ELF dynamic symbols of libjvm.so ----------------------------- */

/* The file, bounds-checked: every offset and size is checked against the
 * file's size before it is read. */
static bool pread_all(int fd, uint64_t size, uint64_t off, uint64_t len, void *dst)
{
    if (off > size || len > size - off)
        return false;
    uint8_t *p = (uint8_t *)dst;
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n <= 0)
            return false;
        p += n;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
    return true;
}

static const long FUSE_SUPER_MAGIC = 0x65735546;

#if defined(__x86_64__)
static const uint16_t MJ_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
static const uint16_t MJ_MACHINE = EM_AARCH64;
#else
static const uint16_t MJ_MACHINE = EM_NONE;
#endif

struct mj_elf {
    std::vector<Elf64_Phdr> phdrs;
    std::unordered_map<std::string, uint64_t> symbols; /* name -> st_value, the exports wanted */
};

static const char *const WANTED_SYMBOLS[] = {
    "gHotSpotVMStructs",
    "gHotSpotVMStructEntryTypeNameOffset",
    "gHotSpotVMStructEntryFieldNameOffset",
    "gHotSpotVMStructEntryTypeStringOffset",
    "gHotSpotVMStructEntryIsStaticOffset",
    "gHotSpotVMStructEntryOffsetOffset",
    "gHotSpotVMStructEntryAddressOffset",
    "gHotSpotVMStructEntryArrayStride",
    "gHotSpotVMTypes",
    "gHotSpotVMTypeEntryTypeNameOffset",
    "gHotSpotVMTypeEntrySuperclassNameOffset",
    "gHotSpotVMTypeEntryIsOopTypeOffset",
    "gHotSpotVMTypeEntryIsIntegerTypeOffset",
    "gHotSpotVMTypeEntryIsUnsignedOffset",
    "gHotSpotVMTypeEntrySizeOffset",
    "gHotSpotVMTypeEntryArrayStride",
    "gHotSpotVMIntConstants",
    "gHotSpotVMIntConstantEntryNameOffset",
    "gHotSpotVMIntConstantEntryValueOffset",
    "gHotSpotVMIntConstantEntryArrayStride",
    "gHotSpotVMLongConstants",
    "gHotSpotVMLongConstantEntryNameOffset",
    "gHotSpotVMLongConstantEntryValueOffset",
    "gHotSpotVMLongConstantEntryArrayStride",
};
static const size_t N_WANTED = sizeof WANTED_SYMBOLS / sizeof WANTED_SYMBOLS[0];

/* Where the dynamic symbols and their strings are in the file. */
struct mj_dynsym {
    uint64_t sym_off, sym_count, str_off, str_size;
};

/* From the section headers: .dynsym and the string table it links. */
static bool dynsym_from_sections(int fd, uint64_t size, const Elf64_Ehdr &eh, mj_dynsym *d)
{
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 65000 || eh.e_shoff == 0)
        return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!pread_all(fd, size, eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr), sh.data()))
        return false;
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_type != SHT_DYNSYM)
            continue;
        if (s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sh.size() || sh[s.sh_link].sh_type != SHT_STRTAB)
            return false;
        *d = {s.sh_offset, s.sh_size / sizeof(Elf64_Sym), sh[s.sh_link].sh_offset, sh[s.sh_link].sh_size};
        return true;
    }
    return false;
}

/* The file offset of a virtual address inside a loadable segment's file bytes. */
static bool vaddr_offset(const std::vector<Elf64_Phdr> &ph, uint64_t v, uint64_t *off)
{
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_LOAD && v >= p.p_vaddr && v - p.p_vaddr < p.p_filesz) {
            *off = p.p_offset + (v - p.p_vaddr);
            return true;
        }
    return false;
}

/* From PT_DYNAMIC, for a file without section headers: DT_SYMTAB, DT_STRTAB
 * and DT_STRSZ, the symbol count from DT_HASH's chain count or from the
 * last chain of DT_GNU_HASH. */
static bool dynsym_from_dynamic(int fd, uint64_t size, const std::vector<Elf64_Phdr> &ph, mj_dynsym *d)
{
    const Elf64_Phdr *dyn = nullptr;
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_DYNAMIC)
            dyn = &p;
    if (dyn == nullptr || dyn->p_filesz > 4096 * sizeof(Elf64_Dyn))
        return false;
    std::vector<Elf64_Dyn> e(dyn->p_filesz / sizeof(Elf64_Dyn));
    if (!pread_all(fd, size, dyn->p_offset, e.size() * sizeof(Elf64_Dyn), e.data()))
        return false;
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Elf64_Sym), hash = 0, gnu_hash = 0;
    for (const Elf64_Dyn &x : e) {
        if (x.d_tag == DT_NULL)
            break;
        switch (x.d_tag) {
        case DT_SYMTAB: symtab = x.d_un.d_ptr; break;
        case DT_STRTAB: strtab = x.d_un.d_ptr; break;
        case DT_STRSZ: strsz = x.d_un.d_val; break;
        case DT_SYMENT: syment = x.d_un.d_val; break;
        case DT_HASH: hash = x.d_un.d_ptr; break;
        case DT_GNU_HASH: gnu_hash = x.d_un.d_ptr; break;
        default: break;
        }
    }
    if (syment != sizeof(Elf64_Sym) || !vaddr_offset(ph, symtab, &d->sym_off) ||
        !vaddr_offset(ph, strtab, &d->str_off))
        return false;
    d->str_size = strsz;
    uint64_t off;
    if (hash != 0 && vaddr_offset(ph, hash, &off)) {
        uint32_t h[2];
        if (!pread_all(fd, size, off, sizeof h, h))
            return false;
        d->sym_count = h[1]; /* nchain: one per symbol */
        return true;
    }
    if (gnu_hash == 0 || !vaddr_offset(ph, gnu_hash, &off))
        return false;
    uint32_t h[4]; /* nbuckets, symoffset, bloom words, bloom shift */
    if (!pread_all(fd, size, off, sizeof h, h) || h[0] == 0 || h[0] > (1u << 20) || h[2] > (1u << 20))
        return false;
    std::vector<uint32_t> buckets(h[0]);
    uint64_t at = off + 16 + 8ull * h[2];
    if (!pread_all(fd, size, at, 4ull * h[0], buckets.data()))
        return false;
    uint32_t last = 0;
    for (uint32_t b : buckets)
        last = std::max(last, b);
    if (last < h[1]) {
        d->sym_count = h[1];
        return true;
    }
    /* The highest bucket's chain ends at the last symbol (low bit set). */
    uint64_t chain = at + 4ull * h[0] + 4ull * (last - h[1]);
    for (uint64_t i = last; i < MJ_MAX_ELF_TABLE / sizeof(Elf64_Sym); i++, chain += 4) {
        uint32_t v;
        if (!pread_all(fd, size, chain, 4, &v))
            return false;
        if (v & 1) {
            d->sym_count = i + 1;
            return true;
        }
    }
    return false;
}

static int32_t elf_read(mj_target *t, int fd, mj_elf *elf)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: not a regular file");
    /* A file served by a user-space file system could hold every read as
     * long as its server likes; a JDK is never installed on one. */
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: on a FUSE file system (not read)");
    uint64_t size = (uint64_t)sb.st_size;
    Elf64_Ehdr eh;
    if (!pread_all(fd, size, 0, sizeof eh, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != MJ_MACHINE ||
        eh.e_type != ET_DYN)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: not a 64-bit shared object of this machine");
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: bad program headers");
    elf->phdrs.resize(eh.e_phnum);
    if (!pread_all(fd, size, eh.e_phoff, (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr), elf->phdrs.data()))
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: program headers outside the file");
    mj_dynsym d;
    if (!dynsym_from_sections(fd, size, eh, &d) && !dynsym_from_dynamic(fd, size, elf->phdrs, &d))
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: no dynamic symbol table");
    if (d.sym_count > MJ_MAX_ELF_TABLE / sizeof(Elf64_Sym) || d.str_size > MJ_MAX_ELF_TABLE || d.str_size == 0)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: dynamic symbol table too large or empty");
    std::vector<Elf64_Sym> syms(d.sym_count);
    std::string strs(d.str_size, '\0');
    if (!pread_all(fd, size, d.sym_off, syms.size() * sizeof(Elf64_Sym), syms.data()) ||
        !pread_all(fd, size, d.str_off, d.str_size, &strs[0]))
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: dynamic symbols outside the file");
    strs.back() = '\0';
    for (const Elf64_Sym &s : syms) {
        if (s.st_name >= strs.size() || s.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s.st_info) != STT_OBJECT)
            continue;
        const char *name = strs.c_str() + s.st_name;
        if (strncmp(name, "gHotSpotVM", 10) != 0)
            continue;
        for (size_t i = 0; i < N_WANTED; i++)
            if (strcmp(name, WANTED_SYMBOLS[i]) == 0)
                elf->symbols[name] = s.st_value;
    }
    return MD_JVM_OK;
}

/* ---- The tables ------------------------------------------------------- */

/* One table's shape: its base, entry stride and the offsets of its fields
 * in an entry (each checked to lie inside the stride). */
struct table_shape {
    uint64_t base, stride;
    uint64_t off[7];
    size_t noff;
};

static bool shape_ok(const table_shape &s, const size_t *sizes)
{
    if (s.stride < 8 || s.stride > 4096)
        return false;
    for (size_t i = 0; i < s.noff; i++)
        if (s.off[i] > s.stride || sizes[i] > s.stride - s.off[i])
            return false;
    return true;
}

/* Reads a table's entries until the one whose first name pointer is null,
 * in chunks; at most MJ_MAX_TABLE_ENTRIES. */
static bool read_entries(mj_target *t, const table_shape &s, uint64_t name_off, const char *what,
                         std::vector<uint8_t> *out, size_t *count)
{
    const size_t CHUNK = 128;
    out->clear();
    *count = 0;
    for (;;) {
        if (*count >= MJ_MAX_TABLE_ENTRIES) {
            mj_fail(t, MD_JVM_ERR_LIMIT, "%s: more than %u entries", what, MJ_MAX_TABLE_ENTRIES);
            return false;
        }
        uint64_t at = s.base + *count * s.stride;
        uint64_t left = mj_mapped_left(t, at);
        size_t n = CHUNK;
        if (left / s.stride < n)
            n = (size_t)(left / s.stride);
        if (n == 0) {
            mj_fail(t, MD_JVM_ERR_READ, "%s: entry %zu at 0x%llx is outside the process's mappings", what, *count,
                    (unsigned long long)at);
            return false;
        }
        size_t old = out->size();
        out->resize(old + n * s.stride);
        if (!mj_read(t, at, out->data() + old, n * s.stride, what))
            return false;
        for (size_t i = 0; i < n; i++) {
            uint64_t name;
            memcpy(&name, out->data() + old + i * s.stride + name_off, 8);
            if (name == 0) {
                out->resize(old + i * s.stride);
                *count += i;
                return true;
            }
        }
        *count += n;
    }
}

static uint64_t entry_u64(const std::vector<uint8_t> &b, size_t i, uint64_t stride, uint64_t off)
{
    uint64_t v;
    memcpy(&v, b.data() + i * stride + off, 8);
    return v;
}

static int32_t entry_i32(const std::vector<uint8_t> &b, size_t i, uint64_t stride, uint64_t off)
{
    int32_t v;
    memcpy(&v, b.data() + i * stride + off, 4);
    return v;
}

/* A table string: a name of at most MJ_MAX_TABLE_STRING bytes, cached by address. */
static bool table_string(mj_target *t, mj_file_pages *fp, std::unordered_map<uint64_t, std::string> *cache,
                         uint64_t addr, std::string *out, const char *what)
{
    auto it = cache->find(addr);
    if (it != cache->end()) {
        *out = it->second;
        return true;
    }
    if (!read_cstring_with(t, fp, addr, MJ_MAX_TABLE_STRING, out, what))
        return false;
    cache->emplace(addr, *out);
    return true;
}

static int32_t read_tables(mj_target *t, const mj_elf &elf, uint64_t base, mj_tables *tb)
{
    /* The exports' values: the tables' addresses, strides and offsets. */
    uint64_t v[N_WANTED];
    mj_piece pieces[N_WANTED];
    for (size_t i = 0; i < N_WANTED; i++) {
        auto it = elf.symbols.find(WANTED_SYMBOLS[i]);
        if (it == elf.symbols.end())
            return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so exports no %s", WANTED_SYMBOLS[i]);
        pieces[i] = {base + it->second, &v[i], 8};
    }
    if (!mj_read_batch(t, pieces, N_WANTED, "the tables' exports"))
        return t->code;
    mj_file_pages fp;
    std::unordered_map<uint64_t, std::string> strings;
    std::vector<uint8_t> b;
    size_t n = 0;

    /* gHotSpotVMStructs: typeName, fieldName, typeString, isStatic, offset, address. */
    table_shape st = {v[0], v[7], {v[1], v[2], v[3], v[4], v[5], v[6]}, 6};
    static const size_t st_sizes[] = {8, 8, 8, 4, 8, 8};
    if (st.base == 0 || !shape_ok(st, st_sizes))
        return mj_fail(t, MD_JVM_ERR_TABLES, "gHotSpotVMStructs: not of a known shape");
    if (!read_entries(t, st, st.off[0], "gHotSpotVMStructs", &b, &n))
        return t->code;
    std::string type, field, tstring;
    for (size_t i = 0; i < n; i++) {
        uint64_t type_p = entry_u64(b, i, st.stride, st.off[0]);
        uint64_t field_p = entry_u64(b, i, st.stride, st.off[1]);
        uint64_t tstring_p = entry_u64(b, i, st.stride, st.off[2]);
        if (field_p == 0)
            continue;
        if (!table_string(t, &fp, &strings, type_p, &type, "a vmStructs type name") ||
            !table_string(t, &fp, &strings, field_p, &field, "a vmStructs field name"))
            return t->code;
        tstring.clear();
        if (tstring_p != 0 && !table_string(t, &fp, &strings, tstring_p, &tstring, "a vmStructs type string"))
            return t->code;
        mj_field f;
        f.is_static = entry_i32(b, i, st.stride, st.off[3]) != 0;
        f.offset = entry_u64(b, i, st.stride, st.off[4]);
        f.address = entry_u64(b, i, st.stride, st.off[5]);
        f.type = tstring;
        tb->fields[type + "::" + field] = f;
    }

    /* gHotSpotVMTypes: typeName, superclassName, isOopType, isIntegerType, isUnsigned, size. */
    table_shape ty = {v[8], v[15], {v[9], v[10], v[11], v[12], v[13], v[14]}, 6};
    static const size_t ty_sizes[] = {8, 8, 4, 4, 4, 8};
    if (ty.base == 0 || !shape_ok(ty, ty_sizes))
        return mj_fail(t, MD_JVM_ERR_TABLES, "gHotSpotVMTypes: not of a known shape");
    if (!read_entries(t, ty, ty.off[0], "gHotSpotVMTypes", &b, &n))
        return t->code;
    for (size_t i = 0; i < n; i++) {
        if (!table_string(t, &fp, &strings, entry_u64(b, i, ty.stride, ty.off[0]), &type, "a vmTypes name"))
            return t->code;
        tb->type_sizes[type] = entry_u64(b, i, ty.stride, ty.off[5]);
    }

    /* gHotSpotVMIntConstants and gHotSpotVMLongConstants: name, value. */
    for (int k = 0; k < 2; k++) {
        const size_t *o = k == 0 ? &v[16] : &v[20];
        table_shape c = {o[0], o[3], {o[1], o[2]}, 2};
        size_t c_sizes[] = {8, (size_t)(k == 0 ? 4 : 8)};
        const char *what = k == 0 ? "gHotSpotVMIntConstants" : "gHotSpotVMLongConstants";
        if (c.base == 0 || !shape_ok(c, c_sizes))
            return mj_fail(t, MD_JVM_ERR_TABLES, "%s: not of a known shape", what);
        if (!read_entries(t, c, c.off[0], what, &b, &n))
            return t->code;
        for (size_t i = 0; i < n; i++) {
            if (!table_string(t, &fp, &strings, entry_u64(b, i, c.stride, c.off[0]), &type, "a constant's name"))
                return t->code;
            tb->constants[type] = k == 0 ? (int64_t)entry_i32(b, i, c.stride, c.off[1])
                                         : (int64_t)entry_u64(b, i, c.stride, c.off[1]);
        }
    }
    if (tb->fields.empty() || tb->type_sizes.empty())
        return mj_fail(t, MD_JVM_ERR_TABLES, "the tables are empty");
    return MD_JVM_OK;
}

/* Without CAP_SYS_ADMIN (or CAP_CHECKPOINT_RESTORE) map_files does not
 * open: the path in the process's own root instead, taken only when it is
 * still the mapped file (the inode maps gives). */
static int open_by_path(const mj_target *t, const md_vma &v)
{
    if (v.path.empty() || v.path[0] != '/' || v.path.find(" (deleted)") != std::string::npos)
        return -1;
    std::string p = "/proc/" + std::to_string(t->pid) + "/root" + v.path;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb;
    if (fd >= 0 && (fstat(fd, &sb) != 0 || (uint64_t)sb.st_ino != v.inode)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int32_t mj_tables_read(mj_target *t, mj_tables *tb)
{
    std::vector<md_vma> vmas;
    int rc = md_proc_read_vmas(t->pid, &vmas);
    if (rc != 0)
        return mj_fail(t, mj_target_alive(t) ? MD_JVM_ERR_READ : MD_JVM_ERR_GONE, "process %u: maps not readable",
                       t->pid);
    /* libjvm.so's mappings; the one of file offset 0 is opened. */
    const md_vma *head = nullptr;
    for (const md_vma &v : vmas) {
        if (!md_jvm_is_libjvm_path(v.path))
            continue;
        if (head == nullptr && v.offset == 0)
            head = &v;
        if (head != nullptr && v.inode == head->inode && v.path == head->path)
            t->libjvm_maps.push_back({v.start, v.end, v.offset, v.perms[1] == 'w'});
    }
    if (head == nullptr) {
        for (const md_vma &v : vmas)
            if (md_jvm_is_libjvm_path(v.path))
                return mj_fail(t, MD_JVM_ERR_TABLES, "%s: no mapping of its start", v.path.c_str());
        /* A process has mappings until it exits: none is a process ending. */
        if (vmas.empty() || !mj_target_alive(t))
            return mj_fail(t, MD_JVM_ERR_GONE, "process %u ended while its mappings were read", t->pid);
        return MD_JVM_NOT_JVM;
    }
    tb->libjvm_path = head->path;
    char path[96];
    snprintf(path, sizeof path, "/proc/%u/map_files/%llx-%llx", t->pid, (unsigned long long)head->start,
             (unsigned long long)head->end);
    t->libjvm_fd = open(path, O_RDONLY | O_CLOEXEC);
    int err = errno;
    if (t->libjvm_fd < 0 && (err == EPERM || err == EACCES))
        t->libjvm_fd = open_by_path(t, *head);
    if (t->libjvm_fd < 0)
        return mj_fail(t, mj_target_alive(t) ? MD_JVM_ERR_TABLES : MD_JVM_ERR_GONE, "%s: cannot open %s (%s)",
                       head->path.c_str(), path, strerror(err));
    mj_elf elf;
    if (elf_read(t, t->libjvm_fd, &elf) != MD_JVM_OK)
        return t->code;
    /* The load base: the mapping of offset 0 holds the segment of offset 0. */
    uint64_t first_vaddr = UINT64_MAX;
    for (const Elf64_Phdr &p : elf.phdrs)
        if (p.p_type == PT_LOAD && p.p_offset == 0)
            first_vaddr = p.p_vaddr & ~(FILE_PAGE - 1);
    if (first_vaddr == UINT64_MAX || first_vaddr > head->start)
        return mj_fail(t, MD_JVM_ERR_TABLES, "libjvm.so: no loadable segment at offset 0");
    uint64_t base = head->start - first_vaddr;
    /* Strings come from the file only inside segments the loader never
     * writes (no PF_W: neither data nor relocated read-only data). */
    std::vector<mj_target::file_map> ro;
    for (const mj_target::file_map &m : t->libjvm_maps) {
        for (const Elf64_Phdr &p : elf.phdrs) {
            if (p.p_type != PT_LOAD || (p.p_flags & PF_W) || p.p_filesz == 0)
                continue;
            uint64_t s = base + p.p_vaddr, e = s + p.p_filesz;
            s = std::max(s, m.start);
            e = std::min(e, m.end);
            /* the segment's bytes at s are the file's at p_offset + (s - (base + p_vaddr)) */
            if (s < e && m.offset + (s - m.start) == p.p_offset + (s - base - p.p_vaddr))
                ro.push_back({s, e, m.offset + (s - m.start), false});
        }
    }
    t->libjvm_maps = ro;
    int32_t r = read_tables(t, elf, base, tb);
    if (r == MD_JVM_ERR_READ) {
        t->code = MD_JVM_ERR_TABLES; /* a table that cannot be read is not a table */
        t->error = "the tables are not readable: " + t->error;
        return t->code;
    }
    return r;
}

/* ---- Look-ups --------------------------------------------------------- */

const mj_field *mj_find_field(const mj_tables &tb, const char *type, const char *field)
{
    auto it = tb.fields.find(std::string(type) + "::" + field);
    return it != tb.fields.end() ? &it->second : nullptr;
}

bool mj_offset(const mj_tables &tb, const char *type, const char *field, uint64_t *off)
{
    const mj_field *f = mj_find_field(tb, type, field);
    if (f == nullptr || f->is_static || f->offset > (1u << 20))
        return false;
    *off = f->offset;
    return true;
}

bool mj_static(const mj_tables &tb, const char *type, const char *field, uint64_t *addr)
{
    const mj_field *f = mj_find_field(tb, type, field);
    if (f == nullptr || !f->is_static || f->address == 0)
        return false;
    *addr = f->address;
    return true;
}

bool mj_type_size(const mj_tables &tb, const char *type, uint64_t *size)
{
    auto it = tb.type_sizes.find(type);
    if (it == tb.type_sizes.end())
        return false;
    *size = it->second;
    return true;
}

bool mj_constant(const mj_tables &tb, const char *name, int64_t *v)
{
    auto it = tb.constants.find(name);
    if (it == tb.constants.end())
        return false;
    *v = it->second;
    return true;
}
