/* The formatter with the Windows runtime's size prefixes: %I64 and ll are
 * 64-bit, %I32, l and no prefix are 32-bit. Each conversion is parsed here
 * and handed to the C library one at a time as a plain, rebuilt spec with a
 * value of the right width, so the C library never sees a Windows prefix
 * and arguments are consumed one by one from the caller's list. */
#include "format_core.h"

#include "host/obxbase.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

struct out_buf {
    char *buf;
    size_t size;
    size_t pos;    /* characters written, never more than size - 1 */
    size_t needed; /* length of the whole text */
};

void put_bytes(out_buf *o, const char *s, size_t n)
{
    o->needed += n;
    if (o->size == 0)
        return;
    size_t room = o->size - 1 - o->pos;
    size_t k = n < room ? n : room;
    memcpy(o->buf + o->pos, s, k);
    o->pos += k;
}

/* Runs snprintf with one rebuilt spec straight into the remaining room. */
template <typename T>
void put_spec(out_buf *o, const char *spec, T value)
{
    int n;
    if (o->size == 0 || o->pos + 1 >= o->size) {
        n = snprintf(nullptr, 0, spec, value);
    } else {
        size_t room = o->size - o->pos;
        n = snprintf(o->buf + o->pos, room, spec, value);
        if (n > 0)
            o->pos += (size_t)n < room ? (size_t)n : room - 1;
    }
    if (n > 0)
        o->needed += (size_t)n;
}

/* UTF-16 text (the Windows wide strings of %ls, %ws, %S) as UTF-8. */
std::string wide_to_utf8(const char16_t *w, int max_units)
{
    std::string r;
    for (int i = 0; w[i] && (max_units < 0 || i < max_units); i++) {
        uint32_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            r += (char)c;
        } else if (c < 0x800) {
            r += (char)(0xC0 | (c >> 6));
            r += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            r += (char)(0xE0 | (c >> 12));
            r += (char)(0x80 | ((c >> 6) & 0x3F));
            r += (char)(0x80 | (c & 0x3F));
        } else {
            r += (char)(0xF0 | (c >> 18));
            r += (char)(0x80 | ((c >> 12) & 0x3F));
            r += (char)(0x80 | ((c >> 6) & 0x3F));
            r += (char)(0x80 | (c & 0x3F));
        }
    }
    return r;
}

enum length_class { LEN_NONE, LEN_HH, LEN_H, LEN_L32, LEN_64, LEN_LONG_DOUBLE, LEN_WIDE };

const int k_max_field = 1 << 16; /* widths and precisions beyond are cut */

/* One conversion as parsed: the flags, width and precision the caller
 * wrote (after '*' was taken from the arguments), the size prefix and the
 * conversion character. */
struct conv_spec {
    char flags[8];
    int nflags;
    int width; /* -1: none */
    int prec;  /* -1: none */
    length_class len;
    char conv;
};

void add_flag(conv_spec *c, char flag)
{
    if (c->nflags < 5 && !memchr(c->flags, flag, (size_t)c->nflags))
        c->flags[c->nflags++] = flag;
}

/* A run of digits, stopped from growing past k_max_field. */
int parse_digits(const char **pp)
{
    const char *p = *pp;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < k_max_field)
            v = v * 10 + (*p - '0');
        p++;
    }
    *pp = p;
    return v;
}

/* The size prefixes, longest spelling first within each letter. */
struct length_prefix {
    const char *text;
    length_class len;
};

const length_prefix k_length_prefixes[] = {
    {"I64", LEN_64},  {"I32", LEN_L32},
    {"I", LEN_64}, /* pointer size on 64-bit Windows */
    {"hh", LEN_HH},   {"h", LEN_H},
    {"ll", LEN_64},   {"l", LEN_WIDE}, /* 32-bit for integers, wide for c and s */
    {"w", LEN_WIDE},  {"L", LEN_LONG_DOUBLE},
    {"z", LEN_64},    {"j", LEN_64},
    {"t", LEN_64},    {"q", LEN_64},
};

length_class parse_length(const char **pp)
{
    for (const length_prefix &l : k_length_prefixes) {
        size_t n = strlen(l.text);
        if (strncmp(*pp, l.text, n) == 0) {
            *pp += n;
            return l.len;
        }
    }
    return LEN_NONE;
}

/* Parses flags, width, precision and size prefix after the '%', taking
 * '*' values from the arguments in order; *pp is left at the conversion
 * character (or the end of the format). */
void parse_spec(const char **pp, va_list *ap, conv_spec *c)
{
    const char *p = *pp;
    c->nflags = 0;
    while (*p && strchr("-+ #0", *p))
        add_flag(c, *p++);
    c->width = -1;
    if (*p == '*') {
        c->width = va_arg(*ap, int);
        if (c->width < 0) {
            add_flag(c, '-');
            c->width = c->width == INT32_MIN ? k_max_field : -c->width;
        }
        p++;
    } else if (*p >= '0' && *p <= '9') {
        c->width = parse_digits(&p);
    }
    c->prec = -1;
    if (*p == '.') {
        p++;
        if (*p == '*') {
            c->prec = va_arg(*ap, int);
            if (c->prec < 0)
                c->prec = -1; /* a negative precision counts as none */
            p++;
        } else {
            c->prec = parse_digits(&p);
        }
    }
    if (c->width > k_max_field)
        c->width = k_max_field;
    if (c->prec > k_max_field)
        c->prec = k_max_field;
    c->len = parse_length(&p);
    c->conv = *p;
    *pp = p;
}

/* The rebuilt spec handed to the C library: % flags width [.prec] then the
 * caller's suffix (a plain C size prefix and the conversion). */
struct c_spec {
    char text[48];
    int n;
};

void spec_begin(c_spec *s, const conv_spec *c, bool with_prec)
{
    s->n = 0;
    s->text[s->n++] = '%';
    for (int i = 0; i < c->nflags; i++)
        s->text[s->n++] = c->flags[i];
    if (c->width >= 0)
        s->n += snprintf(s->text + s->n, sizeof s->text - (size_t)s->n, "%d", c->width);
    if (with_prec && c->prec >= 0)
        s->n += snprintf(s->text + s->n, sizeof s->text - (size_t)s->n, ".%d", c->prec);
}

void spec_end(c_spec *s, const char *suffix)
{
    while (*suffix)
        s->text[s->n++] = *suffix++;
    s->text[s->n] = 0;
}

/* ---- One function per kind of conversion -------------------------------- */

typedef void (*conv_fn)(out_buf *o, const conv_spec *c, va_list *ap);

/* d i u o x X: every width goes to the C library as long long. */
void conv_integer(out_buf *o, const conv_spec *c, va_list *ap)
{
    c_spec s;
    char suffix[4] = {'l', 'l', c->conv, 0};
    spec_begin(&s, c, true);
    spec_end(&s, suffix);
    bool is_signed = c->conv == 'd' || c->conv == 'i';
    if (c->len == LEN_64) {
        long long v = va_arg(*ap, long long);
        if (is_signed)
            put_spec(o, s.text, v);
        else
            put_spec(o, s.text, (unsigned long long)v);
        return;
    }
    /* 32-bit (and shorter) values travel as int */
    int v = va_arg(*ap, int);
    long long sv;
    unsigned long long uv;
    if (c->len == LEN_HH) {
        sv = (signed char)v;
        uv = (unsigned char)v;
    } else if (c->len == LEN_H) {
        sv = (short)v;
        uv = (unsigned short)v;
    } else {
        sv = (int32_t)v;
        uv = (uint32_t)v;
    }
    if (is_signed)
        put_spec(o, s.text, sv);
    else
        put_spec(o, s.text, uv);
}

/* f F e E g G a A: double, or long double under L. */
void conv_float(out_buf *o, const conv_spec *c, va_list *ap)
{
    c_spec s;
    spec_begin(&s, c, true);
    if (c->len == LEN_LONG_DOUBLE) {
        char suffix[3] = {'L', c->conv, 0};
        spec_end(&s, suffix);
        put_spec(o, s.text, va_arg(*ap, long double));
    } else {
        char suffix[2] = {c->conv, 0};
        spec_end(&s, suffix);
        put_spec(o, s.text, va_arg(*ap, double));
    }
}

/* c, and C or lc/wc: a wide character written as UTF-8. */
void conv_char(out_buf *o, const conv_spec *c, va_list *ap)
{
    c_spec s;
    spec_begin(&s, c, false);
    int v = va_arg(*ap, int);
    if (c->len == LEN_WIDE || c->conv == 'C') {
        char16_t w[2] = {(char16_t)v, 0};
        std::string u = wide_to_utf8(w, 1);
        spec_end(&s, "s");
        put_spec(o, s.text, u.c_str());
    } else {
        spec_end(&s, "c");
        put_spec(o, s.text, v);
    }
}

/* s, and S or ls/ws: a wide string written as UTF-8; null as "(null)". */
void conv_string(out_buf *o, const conv_spec *c, va_list *ap)
{
    c_spec s;
    spec_begin(&s, c, true);
    spec_end(&s, "s");
    if (c->len == LEN_WIDE || c->conv == 'S') {
        const char16_t *w = va_arg(*ap, const char16_t *);
        std::string u = w ? wide_to_utf8(w, c->prec) : std::string("(null)");
        put_spec(o, s.text, u.c_str());
    } else {
        const char *v = va_arg(*ap, const char *);
        put_spec(o, s.text, v ? v : "(null)");
    }
}

void conv_pointer(out_buf *o, const conv_spec *c, va_list *ap)
{
    c_spec s;
    spec_begin(&s, c, false);
    spec_end(&s, "p");
    put_spec(o, s.text, va_arg(*ap, void *));
}

/* n: the argument is taken and never written: a format must not store. */
void conv_store(out_buf *o, const conv_spec *c, va_list *ap) { (void)va_arg(*ap, void *); }

void conv_percent(out_buf *o, const conv_spec *c, va_list *ap) { put_bytes(o, "%", 1); }

struct conversion {
    const char *chars;
    conv_fn run;
};

const conversion k_conversions[] = {
    {"diuoxX", conv_integer}, {"fFeEgGaA", conv_float}, {"cC", conv_char},
    {"sS", conv_string},      {"p", conv_pointer},      {"n", conv_store},
    {"%", conv_percent},
};

conv_fn find_conversion(char conv)
{
    for (const conversion &k : k_conversions)
        if (strchr(k.chars, conv) != nullptr)
            return k.run;
    return nullptr;
}

} // namespace

int obx_format_core(char *buf, size_t size, const char *fmt, va_list *ap, size_t *needed)
{
    out_buf o = {buf, buf ? size : 0, 0, 0};
    if (!fmt) {
        if (o.size)
            o.buf[0] = 0;
        if (needed)
            *needed = 0;
        return 0;
    }
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            size_t n = q ? (size_t)(q - p) : strlen(p);
            put_bytes(&o, p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        conv_spec c;
        parse_spec(&p, ap, &c);
        if (!c.conv) {
            put_bytes(&o, start, strlen(start)); /* unfinished spec: as text */
            break;
        }
        p++;
        conv_fn run = find_conversion(c.conv);
        if (run)
            run(&o, &c, ap);
        else
            put_bytes(&o, start, (size_t)(p - start)); /* unknown: as text */
    }
    if (o.size)
        o.buf[o.pos] = 0;
    if (needed)
        *needed = o.needed;
    return (int)o.pos;
}

extern "C" int obx_vformat(char *buf, size_t size, const char *fmt, va_list *ap)
{
    if (!buf || size == 0 || !ap)
        return 0;
    return obx_format_core(buf, size, fmt, ap, nullptr);
}

extern "C" int str_snprintf(char *buf, int size, const char *fmt, ...)
{
    if (!buf || size <= 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = obx_format_core(buf, (size_t)size, fmt, &ap, nullptr);
    va_end(ap);
    return n;
}
