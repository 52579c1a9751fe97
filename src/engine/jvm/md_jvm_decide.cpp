/* Decisions over a JVM's class inventory.
 *
 * A memory shell is a component of the request path (a filter, servlet,
 * listener, valve, Spring interceptor or controller) that the attacker
 * defines while the server runs: from bytes, through a class loader of its
 * own, or in a JSP that is deleted afterwards. Its names are the server's
 * own names, so byte patterns cannot tell it from the server; the class
 * metadata can: every class a server ships has a class file behind it, in a
 * jar or class directory of its class path or web applications, or a JSP
 * page it was compiled from. A component without one is reported.
 *
 * What stays silent on a clean server: classes of the runtime (boot and
 * platform loaders), generated proxies and lambdas whose owner has a class
 * file, JSP pages that exist. */
#include "jvm/md_jvm_decide.h"

#include "md_internal.h"
#include "md_hex.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

/* ---- The records ------------------------------------------------------- */

struct md_jvm_decision {
    const char *id;
    const char *name;
    uint32_t score;
    const char *description;
};

static const md_jvm_decision g_decisions[MD_JVM_DECISIONS] = {
    {"KVO-JVM-0001", "Servlet filter without a class file", 9,
     "A Filter in a live JVM defined at run time: from bytes, by a class loader of its own, or by a JSP whose "
     "page is gone (filter memory shell)"},
    {"KVO-JVM-0002", "Servlet without a class file", 9,
     "A Servlet in a live JVM defined at run time: from bytes, by a class loader of its own, or by a JSP whose "
     "page is gone (servlet memory shell)"},
    {"KVO-JVM-0003", "Servlet listener without a class file", 9,
     "A servlet listener in a live JVM defined at run time: from bytes, by a class loader of its own, or by a "
     "JSP whose page is gone (listener memory shell)"},
    {"KVO-JVM-0004", "Tomcat valve without a class file", 9,
     "A Valve in a live JVM defined at run time: from bytes, by a class loader of its own, or by a JSP whose "
     "page is gone (valve memory shell)"},
    {"KVO-JVM-0005", "Spring interceptor or controller without a class file", 9,
     "A Spring HandlerInterceptor, WebRequestInterceptor, Controller or HttpRequestHandler, or a class that "
     "names Spring MVC's request mapping, in a live JVM defined at run time (Spring memory shell)"},
    {"KVO-JVM-0006", "Request-path class rewritten by a transformer", 9,
     "A class of the request path (filter chain, servlet, wrapper valve, dispatcher) or a request component "
     "redefined or retransformed in a live JVM (agent memory shell)"},
    {"KVO-JVM-0007", "Java agent attached at run time", 7,
     "libinstrument.so loaded by a JVM whose command line names no -javaagent: an agent was attached to the "
     "running server"},
    {"KVO-JVM-0008", "Classes defined by a class loader without a class file", 9,
     "A ClassLoader subclass defined at run time (from bytes, or by a JSP whose page is gone) that defined "
     "classes of its own: the loader of encrypted web-shell payloads"},
};

uint32_t md_jvm_decision_count(void)
{
    return MD_JVM_DECISIONS;
}

void md_jvm_decision_record(uint32_t i, md_detection_record *rec)
{
    memset(rec, 0, sizeof *rec);
    if (i >= MD_JVM_DECISIONS)
        return;
    const md_jvm_decision &d = g_decisions[i];
    rec->score = d.score;
    rec->rule_type = 1; /* webMemTrojan */
    md_copy_cut(rec->rule_id, sizeof rec->rule_id, d.id);
    md_copy_cut(rec->rule_name, sizeof rec->rule_name, d.name);
    md_copy_cut(rec->description, sizeof rec->description, d.description);
    md_copy_cut(rec->rule_version, sizeof rec->rule_version, "1.0");
}

/* ---- What a component is ------------------------------------------------ */

/* The types that make a class a component of one decision, in both the
 * Jakarta and the javax name spaces. */
struct md_jvm_kind_type {
    const char *name;
    uint32_t decision;
};

static const md_jvm_kind_type g_kind_types[] = {
    {"jakarta/servlet/Filter", MD_JVM_FILTER},
    {"javax/servlet/Filter", MD_JVM_FILTER},
    {"jakarta/servlet/Servlet", MD_JVM_SERVLET},
    {"javax/servlet/Servlet", MD_JVM_SERVLET},
    {"jakarta/servlet/ServletRequestListener", MD_JVM_LISTENER},
    {"javax/servlet/ServletRequestListener", MD_JVM_LISTENER},
    {"jakarta/servlet/ServletRequestAttributeListener", MD_JVM_LISTENER},
    {"javax/servlet/ServletRequestAttributeListener", MD_JVM_LISTENER},
    {"jakarta/servlet/ServletContextListener", MD_JVM_LISTENER},
    {"javax/servlet/ServletContextListener", MD_JVM_LISTENER},
    {"jakarta/servlet/ServletContextAttributeListener", MD_JVM_LISTENER},
    {"javax/servlet/ServletContextAttributeListener", MD_JVM_LISTENER},
    {"jakarta/servlet/http/HttpSessionListener", MD_JVM_LISTENER},
    {"javax/servlet/http/HttpSessionListener", MD_JVM_LISTENER},
    {"jakarta/servlet/http/HttpSessionAttributeListener", MD_JVM_LISTENER},
    {"javax/servlet/http/HttpSessionAttributeListener", MD_JVM_LISTENER},
    {"jakarta/servlet/http/HttpSessionIdListener", MD_JVM_LISTENER},
    {"javax/servlet/http/HttpSessionIdListener", MD_JVM_LISTENER},
    {"org/apache/catalina/Valve", MD_JVM_VALVE},
    {"org/springframework/web/servlet/HandlerInterceptor", MD_JVM_SPRING},
    {"org/springframework/web/context/request/WebRequestInterceptor", MD_JVM_SPRING},
    {"org/springframework/web/servlet/mvc/Controller", MD_JVM_SPRING},
    {"org/springframework/web/HttpRequestHandler", MD_JVM_SPRING},
};

/* Classes on the request path whose rewriting is an agent shell's mark. */
static const char *const g_request_path[] = {
    "org/apache/catalina/core/ApplicationFilterChain",
    "org/apache/catalina/core/StandardWrapperValve",
    "org/apache/catalina/core/StandardContextValve",
    "org/apache/catalina/core/StandardHostValve",
    "org/apache/catalina/core/StandardEngineValve",
    "org/apache/catalina/connector/CoyoteAdapter",
    "jakarta/servlet/http/HttpServlet",
    "javax/servlet/http/HttpServlet",
    "org/springframework/web/servlet/DispatcherServlet",
    "org/springframework/web/servlet/FrameworkServlet",
    "org/eclipse/jetty/servlet/ServletHandler",
    "org/eclipse/jetty/servlet/ServletHandler$Chain",
    "org/eclipse/jetty/servlet/ServletHolder",
    "org/eclipse/jetty/server/handler/HandlerWrapper",
};

/* Loaders whose classes come from the runtime image. */
static bool runtime_loader(const std::string &loader)
{
    return loader.empty() || loader == "jdk/internal/loader/ClassLoaders$PlatformClassLoader" ||
           loader == "jdk/internal/loader/ClassLoaders$BootClassLoader" ||
           loader == "jdk/internal/reflect/DelegatingClassLoader";
}

static bool jasper_loader(const std::string &loader)
{
    return loader == "org/apache/jasper/servlet/JasperLoader";
}

static bool starts_with(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

/* Markers of classes that frameworks generate at run time for a class that
 * has a file (its super class or, for a lambda, its host class). */
static const char *const g_generated_markers[] = {
    "$$EnhancerBySpringCGLIB$$", "$$SpringCGLIB$$", "$$FastClassBySpringCGLIB$$", "$$EnhancerByCGLIB$$",
    "$$FastClassByCGLIB$$",      "$HibernateProxy$", "$ByteBuddy$",
};

/* A lambda's or hidden class's host: "a/B$$Lambda$12+0x0000000800c01000"
 * (or with '/0x') -> "a/B". Empty when the name is not one of a lambda. */
static std::string lambda_host(const std::string &name)
{
    size_t at = name.find("$$Lambda");
    if (at == std::string::npos || at == 0)
        return std::string();
    return name.substr(0, at);
}

static bool jdk_proxy(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return starts_with(base, "$Proxy") && (starts_with(name, "jdk/proxy") || starts_with(name, "com/sun/proxy/") ||
                                           slash == std::string::npos);
}

struct md_jvm_decide_ctx {
    const md_jvm_inventory *inv;
    const md_jvm_origin *origin;
    std::unordered_map<std::string, std::vector<size_t>> by_name;
    std::unordered_map<std::string, uint32_t> kind_of_type; /* type -> decision */
    std::vector<int8_t> backed;                             /* per class: -1 unknown, 0 no, 1 yes */
    std::vector<uint32_t> kinds;                            /* per class: bit set of decisions, computed */
    std::vector<uint8_t> kinds_done;
};

/* The decisions a class is a component of: its own types, its super
 * classes' and all their interfaces', found by name among the loaded
 * classes (a name loaded twice counts with every definition). */
static uint32_t kinds_of(md_jvm_decide_ctx *c, size_t i, int depth)
{
    if (c->kinds_done[i] == 2)
        return c->kinds[i];
    if (c->kinds_done[i] == 1 || depth > 64)
        return 0; /* a cycle in garbage, or a chain too deep: nothing more from it */
    c->kinds_done[i] = 1;
    const md_jvm_class &k = c->inv->classes[i];
    uint32_t bits = 0;
    auto from_type = [&](const std::string &type) {
        auto d = c->kind_of_type.find(type);
        if (d != c->kind_of_type.end())
            bits |= 1u << d->second;
        auto found = c->by_name.find(type);
        if (found == c->by_name.end())
            return;
        for (size_t j : found->second)
            bits |= kinds_of(c, j, depth + 1);
    };
    if (!k.super_name.empty())
        from_type(k.super_name);
    for (const std::string &t : k.interfaces)
        from_type(t);
    c->kinds[i] = bits;
    c->kinds_done[i] = 2;
    return bits;
}

/* Whether a class file stands behind class i; *why says what is missing. */
static bool is_backed(md_jvm_decide_ctx *c, size_t i, std::string *why, int depth);

static bool name_backed(md_jvm_decide_ctx *c, const std::string &name, int depth)
{
    auto found = c->by_name.find(name);
    std::string why;
    if (found == c->by_name.end())
        return c->origin->has_class_file(c->origin->ctx, name);
    for (size_t j : found->second)
        if (is_backed(c, j, &why, depth + 1))
            return true;
    return false;
}

static bool is_backed(md_jvm_decide_ctx *c, size_t i, std::string *why, int depth)
{
    if (c->backed[i] >= 0 && why == nullptr)
        return c->backed[i] == 1;
    const md_jvm_class &k = c->inv->classes[i];
    bool ok = false;
    std::string reason;
    if (depth > 16) {
        reason = "its owners nest too deep to follow";
    } else if (runtime_loader(k.loader_class) && !k.hidden) {
        ok = true;
    } else if (k.hidden || !lambda_host(k.name).empty()) {
        std::string host = lambda_host(k.name);
        if (!host.empty() && name_backed(c, host, depth)) {
            ok = true;
        } else {
            reason = host.empty() ? "a hidden class, defined from bytes at run time"
                                  : "a lambda of " + host + ", which has no class file";
        }
    } else if (jdk_proxy(k.name)) {
        ok = true; /* what it does is its handler's, a class of its own */
    } else if (jasper_loader(k.loader_class)) {
        std::string page = md_jvm_jsp_page(k.name);
        if (page.empty())
            reason = "defined by the JSP loader under a name no JSP page gives";
        else if (c->origin->has_jsp(c->origin->ctx, page))
            ok = true;
        else
            reason = "compiled from the JSP page " + page + ", which is gone";
    } else {
        bool generated = false;
        for (const char *m : g_generated_markers)
            generated = generated || k.name.find(m) != std::string::npos;
        if (c->origin->has_class_file(c->origin->ctx, k.name))
            ok = true;
        else if (generated && !k.super_name.empty() && name_backed(c, k.super_name, depth))
            ok = true;
        else
            reason = "no class file of it in the jars, class directories or class path of the process (defined "
                     "from bytes at run time)";
    }
    c->backed[i] = ok ? 1 : 0;
    if (why != nullptr)
        *why = reason;
    return ok;
}

/* A JSP page's own servlet (org/apache/jsp/x_jsp, no inner class): Jasper
 * registers it, and it stays loaded a while after an operator removes the
 * page. What a shell JSP injects is a class of its own (an inner class or
 * one defined from bytes), and that is what is judged. */
static bool jsp_page_class(const md_jvm_class &k)
{
    return jasper_loader(k.loader_class) && k.name.find('$') == std::string::npos &&
           !md_jvm_jsp_page(k.name).empty();
}

static const char *loader_text(const md_jvm_class &k)
{
    return k.loader_class.empty() ? "the boot loader" : k.loader_class.c_str();
}

/* Texts of Spring MVC's mapping: a controller registered at run time is
 * any class, so what gives it away is a class without a file that names
 * the mapping API or its annotations (the class itself, or the deleted JSP
 * that registered it). Both the internal and the dotted forms, as a
 * reflective call names a class by a string. */
static const char *const g_spring_mapping[] = {
    "registerMapping",
    "org/springframework/web/bind/annotation/",
    "org.springframework.web.bind.annotation.",
    "org/springframework/web/servlet/mvc/method/RequestMappingInfo",
    "org.springframework.web.servlet.mvc.method.RequestMappingInfo",
    nullptr,
};

/* Class i is of no component kind (or a JSP page's own servlet): reported
 * as a Spring controller when no file stands behind it and it names the
 * mapping API. */
static void spring_mapping_check_in(md_jvm_decide_ctx *c, std::vector<md_jvm_finding> *out, size_t i)
{
    const md_jvm_class &k = c->inv->classes[i];
    if (k.is_interface || c->origin->refers == nullptr || runtime_loader(k.loader_class))
        return;
    std::string why;
    if (jsp_page_class(k)) {
        if (c->origin->has_jsp(c->origin->ctx, md_jvm_jsp_page(k.name)))
            return;
        why = "compiled from the JSP page " + md_jvm_jsp_page(k.name) + ", which is gone";
    } else if (is_backed(c, i, &why, 0)) {
        return;
    }
    if (!c->origin->refers(c->origin->ctx, *c->inv, k, g_spring_mapping))
        return;
    out->push_back({MD_JVM_SPRING, i,
                    k.name + " (defined by " + loader_text(k) + "): " + why + "; it names Spring MVC's request mapping"});
}

void md_jvm_decide(const md_jvm_inventory &inv, const md_jvm_origin &origin, std::vector<md_jvm_finding> *out)
{
    out->clear();
    md_jvm_decide_ctx c;
    c.inv = &inv;
    c.origin = &origin;
    for (size_t i = 0; i < inv.classes.size(); i++)
        c.by_name[inv.classes[i].name].push_back(i);
    for (const md_jvm_kind_type &t : g_kind_types)
        c.kind_of_type[t.name] = t.decision;
    c.backed.assign(inv.classes.size(), -1);
    c.kinds.assign(inv.classes.size(), 0);
    c.kinds_done.assign(inv.classes.size(), 0);
    std::unordered_set<std::string> request_path(std::begin(g_request_path), std::end(g_request_path));
    auto spring_mapping_check = [&](md_jvm_decide_ctx *ctx, size_t i) { spring_mapping_check_in(ctx, out, i); };

    for (size_t i = 0; i < inv.classes.size(); i++) {
        const md_jvm_class &k = inv.classes[i];
        if (k.is_interface)
            continue;
        uint32_t bits = kinds_of(&c, i, 0);
        if (k.redefined && (bits != 0 || request_path.count(k.name) != 0)) {
            out->push_back({MD_JVM_REWRITTEN, i,
                            k.name + " (defined by " + loader_text(k) + ") was redefined or retransformed"});
        }
        if (bits == 0 || jsp_page_class(k)) {
            spring_mapping_check(&c, i);
            continue;
        }
        std::string why;
        if (is_backed(&c, i, &why, 0))
            continue;
        /* One finding per class: the first decision it is a component of
         * (a class that is a filter and a listener is one shell). */
        for (uint32_t d = 0; d < MD_JVM_DECISIONS; d++) {
            if ((bits & (1u << d)) == 0)
                continue;
            out->push_back({d, i, k.name + " (defined by " + loader_text(k) + "): " + why});
            break;
        }
    }
    /* Loaders that have no class file themselves: what they define is
     * whatever their caller handed them, a web shell's payloads. */
    std::unordered_map<std::string, std::vector<size_t>> by_loader;
    for (size_t i = 0; i < inv.classes.size(); i++)
        if (!inv.classes[i].loader_class.empty())
            by_loader[inv.classes[i].loader_class].push_back(i);
    std::vector<std::string> loaders;
    for (const auto &l : by_loader)
        loaders.push_back(l.first);
    std::sort(loaders.begin(), loaders.end());
    for (const std::string &l : loaders) {
        auto found = c.by_name.find(l);
        if (found == c.by_name.end())
            continue; /* a loader class not in the inventory: nothing to judge it by */
        std::string why;
        bool backed = false;
        for (size_t j : found->second)
            backed = backed || is_backed(&c, j, j == found->second.front() ? &why : nullptr, 0);
        if (backed)
            continue;
        const std::vector<size_t> &defined = by_loader[l];
        std::string names;
        for (size_t k = 0; k < defined.size() && k < 8; k++)
            names += (k ? ", " : "") + inv.classes[defined[k]].name;
        if (defined.size() > 8)
            names += ", ...";
        out->push_back({MD_JVM_OWN_LOADER, found->second.front(),
                        l + " (" + why + ") defined " + std::to_string(defined.size()) + " classes: " + names});
    }
    if (origin.late_agent)
        out->push_back({MD_JVM_LATE_AGENT, SIZE_MAX,
                        "libinstrument.so is loaded and the command line names no -javaagent"});
}

/* ---- JSP names ----------------------------------------------------------- */


/* Jasper writes each part of a page's path as a Java identifier: a
 * character that cannot stand in one (and '_' itself) as '_' and four hex
 * digits, the '.' as '_', an extra '_' before a leading digit and after a
 * keyword. The reverse of one part; false when it cannot be one. */
static bool escaped_char(unsigned v)
{
    bool ident = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '$';
    return v > 0 && v < 0x80 && (v == '_' || !ident);
}

static bool unmangle_part(const std::string &part, std::string *out)
{
    std::string r;
    size_t n = part.size();
    for (size_t i = 0; i < n; i++) {
        char ch = part[i];
        if (ch != '_') {
            r += ch;
            continue;
        }
        if (i + 4 < n) {
            unsigned v = 0;
            bool hex = true;
            for (size_t j = 1; hex && j <= 4; j++) {
                int h = md_hex_value(part[i + j]);
                hex = h >= 0;
                v = v << 4 | (unsigned)(h < 0 ? 0 : h);
            }
            if (hex && escaped_char(v)) {
                r += (char)v;
                i += 4;
                continue;
            }
        }
        if (i == 0 && n > 1 && part[1] >= '0' && part[1] <= '9')
            continue; /* before a leading digit */
        if (i + 1 == n && i > 0)
            continue; /* after a keyword */
        r += '.';
    }
    if (r.empty())
        return false;
    *out = r;
    return true;
}

std::string md_jvm_jsp_page(const std::string &class_name)
{
    static const char prefix[] = "org/apache/jsp/";
    if (!starts_with(class_name, prefix))
        return std::string();
    std::string rest = class_name.substr(sizeof prefix - 1);
    size_t inner = rest.find('$');
    if (inner != std::string::npos)
        rest.resize(inner);
    if (rest.size() < 5 || rest.compare(rest.size() - 4, 4, "_jsp") != 0)
        return std::string();
    std::string page;
    size_t from = 0;
    for (;;) {
        size_t slash = rest.find('/', from);
        bool last = slash == std::string::npos;
        std::string part = rest.substr(from, last ? std::string::npos : slash - from);
        std::string plain;
        if (!unmangle_part(part, &plain))
            return std::string();
        page += "/" + plain;
        if (last)
            break;
        from = slash + 1;
    }
    return page;
}
