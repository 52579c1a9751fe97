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
        char flags[8];
        int nflags = 0;
        while (*p && strchr("-+ #0", *p)) {
            if (nflags < 5 && !memchr(flags, *p, (size_t)nflags))
                flags[nflags++] = *p;
            p++;
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(*ap, int);
            if (width < 0) {
                if (nflags < 5 && !memchr(flags, '-', (size_t)nflags))
                    flags[nflags++] = '-';
                width = width == INT32_MIN ? k_max_field : -width;
            }
            p++;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                if (width < k_max_field)
                    width = width * 10 + (*p - '0');
                p++;
            }
        }
        int prec = -1;
        if (*p == '.') {
            p++;
            prec = 0;
            if (*p == '*') {
                prec = va_arg(*ap, int);
                if (prec < 0)
                    prec = -1; /* a negative precision counts as none */
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (prec < k_max_field)
                        prec = prec * 10 + (*p - '0');
                    p++;
                }
            }
        }
        if (width > k_max_field)
            width = k_max_field;
        if (prec > k_max_field)
            prec = k_max_field;
        length_class len = LEN_NONE;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            len = LEN_64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            len = LEN_L32;
            p += 3;
        } else if (p[0] == 'I') {
            len = LEN_64; /* pointer size on 64-bit Windows */
            p++;
        } else if (p[0] == 'h' && p[1] == 'h') {
            len = LEN_HH;
            p += 2;
        } else if (p[0] == 'h') {
            len = LEN_H;
            p++;
        } else if (p[0] == 'l' && p[1] == 'l') {
            len = LEN_64;
            p += 2;
        } else if (p[0] == 'l') {
            len = LEN_WIDE; /* 32-bit for integers, wide for c and s */
            p++;
        } else if (p[0] == 'w') {
            len = LEN_WIDE;
            p++;
        } else if (p[0] == 'L') {
            len = LEN_LONG_DOUBLE;
            p++;
        } else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't' || p[0] == 'q') {
            len = LEN_64;
            p++;
        }
        char conv = *p;
        if (!conv) {
            put_bytes(&o, start, strlen(start)); /* unfinished spec: as text */
            break;
        }
        p++;

        /* the rebuilt spec: % flags width .prec [ll|L] conv */
        char spec[48];
        int sl = 0;
        spec[sl++] = '%';
        for (int i = 0; i < nflags; i++)
            spec[sl++] = flags[i];
        if (width >= 0)
            sl += snprintf(spec + sl, sizeof spec - (size_t)sl, "%d", width);
        bool is_float = strchr("fFeEgGaA", conv) != nullptr;
        bool is_int = strchr("diuoxX", conv) != nullptr;
        if (prec >= 0 && (is_float || is_int || conv == 's' || conv == 'S'))
            sl += snprintf(spec + sl, sizeof spec - (size_t)sl, ".%d", prec);

        if (is_int) {
            spec[sl++] = 'l';
            spec[sl++] = 'l';
            spec[sl++] = conv;
            spec[sl] = 0;
            bool is_signed = conv == 'd' || conv == 'i';
            if (len == LEN_64) {
                long long v = va_arg(*ap, long long);
                if (is_signed)
                    put_spec(&o, spec, v);
                else
                    put_spec(&o, spec, (unsigned long long)v);
            } else {
                /* 32-bit (and shorter) values travel as int */
                int v = va_arg(*ap, int);
                long long sv;
                unsigned long long uv;
                if (len == LEN_HH) {
                    sv = (signed char)v;
                    uv = (unsigned char)v;
                } else if (len == LEN_H) {
                    sv = (short)v;
                    uv = (unsigned short)v;
                } else {
                    sv = (int32_t)v;
                    uv = (uint32_t)v;
                }
                if (is_signed)
                    put_spec(&o, spec, sv);
                else
                    put_spec(&o, spec, uv);
            }
        } else if (is_float) {
            if (len == LEN_LONG_DOUBLE) {
                spec[sl++] = 'L';
                spec[sl++] = conv;
                spec[sl] = 0;
                put_spec(&o, spec, va_arg(*ap, long double));
            } else {
                spec[sl++] = conv;
                spec[sl] = 0;
                put_spec(&o, spec, va_arg(*ap, double));
            }
        } else if (conv == 'c' || conv == 'C') {
            int v = va_arg(*ap, int);
            if (len == LEN_WIDE || conv == 'C') {
                char16_t w[2] = {(char16_t)v, 0};
                std::string u = wide_to_utf8(w, 1);
                spec[sl++] = 's';
                spec[sl] = 0;
                put_spec(&o, spec, u.c_str());
            } else {
                spec[sl++] = 'c';
                spec[sl] = 0;
                put_spec(&o, spec, v);
            }
        } else if (conv == 's' || conv == 'S') {
            spec[sl++] = 's';
            spec[sl] = 0;
            if (len == LEN_WIDE || conv == 'S') {
                const char16_t *w = va_arg(*ap, const char16_t *);
                std::string u = w ? wide_to_utf8(w, prec) : std::string("(null)");
                put_spec(&o, spec, u.c_str());
            } else {
                const char *s = va_arg(*ap, const char *);
                put_spec(&o, spec, s ? s : "(null)");
            }
        } else if (conv == 'p') {
            spec[sl++] = 'p';
            spec[sl] = 0;
            put_spec(&o, spec, va_arg(*ap, void *));
        } else if (conv == 'n') {
            (void)va_arg(*ap, void *); /* never written: a format must not store */
        } else if (conv == '%') {
            put_bytes(&o, "%", 1);
        } else {
            put_bytes(&o, start, (size_t)(p - start)); /* unknown: as text */
        }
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
