/* "ANSI" <-> UTF-8 on iconv (on Windows on the system's code pages).
 *
 * ANSI is the locale's charset (read without changing the process locale)
 * unless obx_set_ansi_charset names one. When the locale is plain ASCII (the
 * C locale of a service without LANG) ANSI is taken as UTF-8, the charset of
 * Linux file names, so that non-ASCII names survive.
 *
 * Invalid input bytes become U+FFFD in UTF-8 output, as the Windows
 * converter does, or '?' where the target charset cannot hold U+FFFD; a
 * character the target cannot hold becomes '?'. UTF-8 to UTF-8 is still
 * checked, so every UTF-8 result is valid UTF-8. */
#include "host/obxbase.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#endif
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

namespace {

std::mutex s_cs_lock;
std::string s_ansi; /* empty: from the locale */

#ifdef _WIN32
/* The process's ANSI code page, named as obx_set_ansi_charset takes it. */
std::string locale_charset(void)
{
    UINT cp = GetACP();
    return cp == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(cp);
}
#else
std::string locale_charset(void)
{
    std::string cs;
    locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (loc) {
        const char *c = nl_langinfo_l(CODESET, loc);
        if (c)
            cs = c;
        freelocale(loc);
    }
    if (cs.empty() || cs == "ANSI_X3.4-1968" || strcasecmp(cs.c_str(), "ASCII") == 0 ||
        strcasecmp(cs.c_str(), "US-ASCII") == 0)
        cs = "UTF-8";
    return cs;
}
#endif

std::string ansi_charset(void)
{
    std::lock_guard<std::mutex> g(s_cs_lock);
    if (s_ansi.empty())
        s_ansi = locale_charset();
    return s_ansi;
}

bool is_utf8_name(const std::string &cs)
{
    return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

} // namespace

/* Stray continuation bytes, overlong forms, surrogates and code points
 * beyond U+10FFFF are not valid. */
extern "C" size_t obx_utf8_seq_len(const unsigned char *p, size_t n)
{
    if (n == 0)
        return 0;
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; /* no surrogates */
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

namespace {

const char k_replacement[] = "\xEF\xBF\xBD";

/* UTF-8 with every invalid byte replaced by U+FFFD. */
std::string sanitize_utf8(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t n = strlen(text);
    std::string r;
    r.reserve(n);
    size_t i = 0;
    while (i < n) {
        size_t l = obx_utf8_seq_len(p + i, n - i);
        if (l == 0) {
            r += k_replacement;
            i++;
        } else {
            r.append((const char *)p + i, l);
            i += l;
        }
    }
    return r;
}

#ifdef _WIN32
/* A charset name as the Linux build takes it, as a Windows code page: "CP"
 * or "WINDOWS-" and a number, or one of the names below. 0 when unknown. */
UINT code_page_of(const std::string &cs)
{
    static const struct {
        const char *name;
        UINT cp;
    } k_names[] = {
        {"UTF-8", CP_UTF8}, {"UTF8", CP_UTF8}, {"ISO-8859-1", 28591}, {"LATIN1", 28591},
        {"ISO-8859-15", 28605}, {"GB18030", 54936}, {"GBK", 936}, {"GB2312", 936},
        {"BIG5", 950}, {"SHIFT_JIS", 932}, {"EUC-KR", 51949}, {"KOI8-R", 20866},
    };
    for (const auto &n : k_names)
        if (strcasecmp(cs.c_str(), n.name) == 0)
            return IsValidCodePage(n.cp) ? n.cp : 0;
    const char *digits = nullptr;
    if (strncasecmp(cs.c_str(), "CP", 2) == 0)
        digits = cs.c_str() + 2;
    else if (strncasecmp(cs.c_str(), "WINDOWS-", 8) == 0)
        digits = cs.c_str() + 8;
    if (!digits || !*digits || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 5)
        return 0;
    UINT cp = (UINT)atoi(digits);
    return IsValidCodePage(cp) ? cp : 0;
}

/* Bytes of code page cp to UTF-16. A byte sequence the code page does not
 * hold becomes U+FFFD: the whole text is tried strictly first, and only a
 * text that fails is taken one character (1 to 4 bytes) at a time. */
bool decode(UINT cp, const std::string &in, std::wstring &out)
{
    out.clear();
    if (in.empty())
        return true;
    int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), nullptr, 0);
    if (n > 0) {
        out.resize((size_t)n);
        MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), &out[0], n);
        return true;
    }
    if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION)
        return false;
    size_t i = 0;
    while (i < in.size()) {
        wchar_t w[4];
        int got = 0;
        size_t len = 1;
        for (; len <= 4 && i + len <= in.size(); len++) {
            got = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data() + i, (int)len, w, 4);
            if (got > 0)
                break;
        }
        if (got > 0) {
            out.append(w, (size_t)got);
            i += len;
        } else {
            out += (wchar_t)0xFFFD;
            i++;
        }
    }
    return true;
}

/* UTF-16 to code page cp; a character it cannot hold becomes `bad`, never a
 * look-alike (no best-fit mapping). GB18030 and UTF-8 hold every character
 * and take no default character. */
bool encode(UINT cp, const std::wstring &in, const char *bad, std::string &out)
{
    out.clear();
    if (in.empty())
        return true;
    bool whole = cp == CP_UTF8 || cp == 54936;
    DWORD flags = whole ? 0 : WC_NO_BEST_FIT_CHARS;
    const char *def = whole ? nullptr : bad;
    int n = WideCharToMultiByte(cp, flags, in.data(), (int)in.size(), nullptr, 0, def, nullptr);
    if (n <= 0)
        return false;
    out.resize((size_t)n);
    WideCharToMultiByte(cp, flags, in.data(), (int)in.size(), &out[0], n, def, nullptr);
    return true;
}

/* The Windows form of the converter below: through UTF-16. Invalid input
 * becomes U+FFFD on the way in, which `bad` then stands for on the way out
 * where the target cannot hold it. */
bool convert(const std::string &from, const std::string &to, const std::string &in,
             size_t (*skip_len)(const char *p, size_t n), const char *bad, std::string &out)
{
    UINT from_cp = code_page_of(from), to_cp = code_page_of(to);
    if (from_cp == 0 || to_cp == 0)
        return false;
    std::wstring wide;
    return decode(from_cp, in, wide) && encode(to_cp, wide, bad, out);
}
#else
/* Converts with iconv; on a byte sequence it cannot take, skip_len says how
 * much input to skip and `bad` is written instead. */
bool convert(const std::string &from, const std::string &to, const std::string &in,
             size_t (*skip_len)(const char *p, size_t n), const char *bad, std::string &out)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == (iconv_t)-1)
        return false;
    out.clear();
    char *ip = (char *)in.data();
    size_t ileft = in.size();
    char buf[1024];
    bool ok = true;
    while (ileft > 0) {
        char *op = buf;
        size_t oleft = sizeof buf;
        size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
        out.append(buf, (size_t)(op - buf));
        if (r != (size_t)-1)
            continue;
        if (errno == E2BIG)
            continue;
        if (errno == EILSEQ || errno == EINVAL) {
            size_t skip = skip_len(ip, ileft);
            ip += skip;
            ileft -= skip;
            out += bad;
            continue;
        }
        ok = false;
        break;
    }
    /* flush any shift state */
    char *op = buf;
    size_t oleft = sizeof buf;
    if (iconv(cd, nullptr, nullptr, &op, &oleft) != (size_t)-1)
        out.append(buf, (size_t)(op - buf));
    iconv_close(cd);
    return ok;
}
#endif

size_t skip_one_byte(const char *p, size_t n) { return 1; }

/* in valid UTF-8 input: one whole character */
size_t skip_utf8_char(const char *p, size_t n)
{
    size_t l = obx_utf8_seq_len((const unsigned char *)p, n);
    return l ? l : 1;
}

char *dup_out(const std::string &s)
{
    char *r = (char *)malloc(s.size() + 1);
    if (r)
        memcpy(r, s.c_str(), s.size() + 1);
    return r;
}

} // namespace

extern "C" void obx_set_ansi_charset(const char *charset)
{
    std::lock_guard<std::mutex> g(s_cs_lock);
    s_ansi = charset && *charset ? std::string(charset) : locale_charset();
}

extern "C" char *AnsiToUtf8(const char *text)
{
    if (!text)
        return nullptr;
    std::string cs = ansi_charset();
    if (is_utf8_name(cs))
        return dup_out(sanitize_utf8(text));
    std::string out;
    if (!convert(cs, "UTF-8", text, skip_one_byte, k_replacement, out))
        return nullptr;
    return dup_out(out);
}

extern "C" char *Utf8ToAnsi(const char *text)
{
    if (!text)
        return nullptr;
    std::string clean = sanitize_utf8(text);
    std::string cs = ansi_charset();
    if (is_utf8_name(cs))
        return dup_out(clean);
    std::string out;
    /* U+FFFD itself becomes '?' where ANSI cannot hold it */
    if (!convert("UTF-8", cs, clean, skip_utf8_char, "?", out))
        return nullptr;
    return dup_out(out);
}

extern "C" int obx_utf8_is_valid(const char *text)
{
    if (!text)
        return 1;
    const unsigned char *p = (const unsigned char *)text;
    size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        size_t l = obx_utf8_seq_len(p + i, n - i);
        if (l == 0)
            return 0;
        i += l;
    }
    return 1;
}

extern "C" char *obx_utf8_sanitize(const char *text)
{
    if (!text)
        return nullptr;
    return dup_out(sanitize_utf8(text));
}

extern "C" void FreeStr(char *text) { free(text); }
