/* Decisions over a JVM's class inventory: an inventory written by hand as a
 * clean Tomcat and Spring application hold it, with the files that stand
 * behind their classes, and the shells an attacker adds to it. Also the
 * zip reader the file side uses, on jars made by the JDK's own jar tool. */
#include <gtest/gtest.h>

#include "jvm/md_jvm_decide.h"

#include "common/tmp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace {

struct fake_origin {
    std::set<std::string> class_files;
    std::set<std::string> pages;
    std::map<std::string, std::string> pools; /* class -> its constant pool's texts */
};

bool fake_refers(void *ctx, const md_jvm_inventory &, const md_jvm_class &c, const char *const *needles)
{
    auto p = ((fake_origin *)ctx)->pools.find(c.name);
    if (p == ((fake_origin *)ctx)->pools.end())
        return false;
    for (const char *const *n = needles; *n != nullptr; n++)
        if (p->second.find(*n) != std::string::npos)
            return true;
    return false;
}

bool fake_has_class(void *ctx, const std::string &name)
{
    return ((fake_origin *)ctx)->class_files.count(name) != 0;
}

bool fake_has_jsp(void *ctx, const std::string &page)
{
    return ((fake_origin *)ctx)->pages.count(page) != 0;
}

const char *const APP = "jdk/internal/loader/ClassLoaders$AppClassLoader";
const char *const COMMON = "java/net/URLClassLoader";
const char *const WEBAPP = "org/apache/catalina/loader/ParallelWebappClassLoader";
const char *const JASPER = "org/apache/jasper/servlet/JasperLoader";

md_jvm_class cls(const std::string &name, const std::string &super, std::vector<std::string> ifaces,
                 const std::string &loader, bool iface = false)
{
    md_jvm_class c = {};
    c.name = name;
    c.super_name = super;
    c.interfaces = std::move(ifaces);
    c.loader_class = loader;
    c.is_interface = iface;
    return c;
}

/* A clean server: the servlet API and Tomcat's own components from jars,
 * an application's filter from WEB-INF/classes, a JSP whose page exists,
 * a lambda filter and a CGLIB proxy of a controller, a JDK proxy. */
struct clean_server {
    md_jvm_inventory inv = {};
    fake_origin files;
    md_jvm_origin origin = {};

    clean_server()
    {
        auto add = [&](md_jvm_class c, bool has_file) {
            if (has_file)
                files.class_files.insert(c.name);
            inv.classes.push_back(std::move(c));
        };
        add(cls("java/lang/Object", "", {}, ""), false);
        add(cls("java/util/EventListener", "", {}, "", true), false);
        add(cls("jakarta/servlet/Filter", "java/lang/Object", {}, COMMON, true), true);
        add(cls("jakarta/servlet/Servlet", "java/lang/Object", {}, COMMON, true), true);
        add(cls("jakarta/servlet/ServletRequestListener", "java/lang/Object", {"java/util/EventListener"}, COMMON,
                true), true);
        add(cls("jakarta/servlet/GenericServlet", "java/lang/Object", {"jakarta/servlet/Servlet"}, COMMON), true);
        add(cls("jakarta/servlet/http/HttpServlet", "jakarta/servlet/GenericServlet", {}, COMMON), true);
        add(cls("jakarta/servlet/GenericFilter", "java/lang/Object", {"jakarta/servlet/Filter"}, COMMON), true);
        add(cls("org/apache/catalina/Valve", "java/lang/Object", {}, COMMON, true), true);
        add(cls("org/apache/catalina/valves/ValveBase", "java/lang/Object", {"org/apache/catalina/Valve"}, COMMON),
            true);
        add(cls("org/apache/catalina/core/StandardWrapperValve", "org/apache/catalina/valves/ValveBase", {}, COMMON),
            true);
        add(cls("org/apache/catalina/core/ApplicationFilterChain", "java/lang/Object", {}, COMMON), true);
        add(cls("org/apache/catalina/filters/CsrfPreventionFilter", "jakarta/servlet/GenericFilter", {}, COMMON),
            true);
        add(cls("org/apache/jasper/runtime/HttpJspBase", "jakarta/servlet/http/HttpServlet", {}, COMMON), true);
        add(cls("examples/ExampleFilter", "java/lang/Object", {"jakarta/servlet/Filter"}, WEBAPP), true);
        add(cls("listeners/ContextListener", "java/lang/Object", {"jakarta/servlet/ServletRequestListener"}, WEBAPP),
            true);
        add(cls("org/apache/jsp/index_jsp", "org/apache/jasper/runtime/HttpJspBase", {}, JASPER), false);
        files.pages.insert("/index.jsp");
        md_jvm_class lambda = cls("app/Config$$Lambda$41+0x0000000801034a00", "java/lang/Object",
                                  {"jakarta/servlet/Filter"}, WEBAPP);
        lambda.hidden = true;
        add(lambda, false);
        add(cls("app/Config", "java/lang/Object", {}, WEBAPP), true);
        /* A lambda as a JVM whose tables give no hidden flag lists it: known
         * by its name alone. */
        add(cls("app/Config$$Lambda$42/0x0000000801034c00", "java/lang/Object", {"jakarta/servlet/Filter"}, WEBAPP),
            false);
        add(cls("org/springframework/web/servlet/HandlerInterceptor", "java/lang/Object", {}, WEBAPP, true), true);
        add(cls("app/AuditInterceptor", "java/lang/Object", {"org/springframework/web/servlet/HandlerInterceptor"},
                WEBAPP),
            true);
        add(cls("app/AuditInterceptor$$EnhancerBySpringCGLIB$$5f1e2d", "app/AuditInterceptor", {}, WEBAPP), false);
        add(cls("jdk/proxy2/$Proxy31", "java/lang/reflect/Proxy", {"jakarta/servlet/Filter"}, WEBAPP), false);
        origin.ctx = &files;
        origin.has_class_file = fake_has_class;
        origin.has_jsp = fake_has_jsp;
        origin.refers = fake_refers;
        /* Spring's own mapping names its API and has its file. */
        add(cls("org/springframework/web/servlet/mvc/method/annotation/RequestMappingHandlerMapping",
                "java/lang/Object", {}, WEBAPP),
            true);
        files.pools["org/springframework/web/servlet/mvc/method/annotation/RequestMappingHandlerMapping"] =
            "registerMapping\norg/springframework/web/servlet/mvc/method/RequestMappingInfo\n";
    }

    std::vector<std::string> decide()
    {
        std::vector<md_jvm_finding> out;
        md_jvm_decide(inv, origin, &out);
        std::vector<std::string> ids;
        for (const md_jvm_finding &f : out) {
            md_detection_record rec;
            md_jvm_decision_record(f.decision, &rec);
            ids.push_back(std::string(rec.rule_id) + " " +
                          (f.cls < inv.classes.size() ? inv.classes[f.cls].name : std::string("-")));
        }
        return ids;
    }
};

TEST(JvmDecide, CleanServerStaysSilent)
{
    clean_server s;
    EXPECT_EQ(s.decide(), std::vector<std::string>{});
    /* Redefined classes off the request path are not the agent decision's. */
    s.inv.classes[0].redefined = true;
    EXPECT_EQ(s.decide(), std::vector<std::string>{});
}

struct shell_case {
    const char *what;
    md_jvm_class added;
    bool hidden;
    bool page_kept;   /* the JSP page still exists */
    const char *expected; /* "" = silent */
};

TEST(JvmDecide, ShellsAreFoundByWhatStandsBehindThem)
{
    const shell_case cases[] = {
        {"filter in a deleted JSP", cls("org/apache/jsp/inject_jsp$ShellFilter", "java/lang/Object",
                                        {"jakarta/servlet/Filter"}, JASPER),
         false, false, "KVO-JVM-0001 org/apache/jsp/inject_jsp$ShellFilter"},
        {"the same filter while its JSP exists", cls("org/apache/jsp/inject_jsp$ShellFilter", "java/lang/Object",
                                                     {"jakarta/servlet/Filter"}, JASPER),
         false, true, ""},
        {"filter from bytes in the web application's loader",
         cls("org/apache/Evil", "jakarta/servlet/GenericFilter", {}, WEBAPP), false, false,
         "KVO-JVM-0001 org/apache/Evil"},
        {"servlet by a loader of its own", cls("x/Shell", "jakarta/servlet/http/HttpServlet", {}, "x/AesLoader"),
         false, false, "KVO-JVM-0002 x/Shell"},
        {"request listener from bytes", cls("x/L", "java/lang/Object", {"jakarta/servlet/ServletRequestListener"},
                                           WEBAPP),
         false, false, "KVO-JVM-0003 x/L"},
        {"valve through ValveBase", cls("org/apache/jsp/v_jsp$1", "org/apache/catalina/valves/ValveBase", {}, JASPER),
         false, false, "KVO-JVM-0004 org/apache/jsp/v_jsp$1"},
        {"spring interceptor from bytes", cls("y/I", "java/lang/Object",
                                             {"org/springframework/web/servlet/HandlerInterceptor"}, WEBAPP),
         false, false, "KVO-JVM-0005 y/I"},
        {"hidden filter without a lambda host", cls("z/H+0x0000000800c01000", "java/lang/Object",
                                                    {"jakarta/servlet/Filter"}, WEBAPP),
         true, false, "KVO-JVM-0001 z/H+0x0000000800c01000"},
        {"a CGLIB name over a super class without a file",
         cls("z/C$$EnhancerBySpringCGLIB$$1", "z/Missing", {"jakarta/servlet/Filter"}, WEBAPP), false, false,
         "KVO-JVM-0001 z/C$$EnhancerBySpringCGLIB$$1"},
        {"a JSP page's own servlet after its page is removed",
         cls("org/apache/jsp/old_jsp", "org/apache/jasper/runtime/HttpJspBase", {}, JASPER), false, false, ""},
        {"an unrelated class from bytes", cls("z/Helper", "java/lang/Object", {}, "z/AesLoader"), false, false, ""},
        {"an interface from bytes", cls("z/Iface", "java/lang/Object", {"jakarta/servlet/Filter"}, "z/L", true),
         false, false, ""},
    };
    for (const shell_case &c : cases) {
        SCOPED_TRACE(c.what);
        clean_server s;
        md_jvm_class k = c.added;
        k.hidden = c.hidden;
        s.inv.classes.push_back(k);
        if (c.page_kept)
            s.files.pages.insert(md_jvm_jsp_page(k.name));
        std::vector<std::string> want;
        if (*c.expected)
            want.push_back(c.expected);
        EXPECT_EQ(s.decide(), want);
    }
}

TEST(JvmDecide, LoaderOfItsOwnAndWhatItDefined)
{
    /* A valve defined from bytes by a ClassLoader subclass a deleted JSP
     * declared; the loader also defined a payload that is no component. */
    clean_server s;
    s.inv.classes.push_back(cls("java/lang/ClassLoader", "java/lang/Object", {}, ""));
    s.inv.classes.push_back(cls("org/apache/jsp/b_jsp$U", "java/lang/ClassLoader", {}, JASPER));
    s.inv.classes.push_back(cls("AccessValve", "org/apache/catalina/valves/ValveBase", {}, "org/apache/jsp/b_jsp$U"));
    s.inv.classes.push_back(cls("Payload", "java/lang/Object", {}, "org/apache/jsp/b_jsp$U"));
    EXPECT_EQ(s.decide(), (std::vector<std::string>{"KVO-JVM-0004 AccessValve", "KVO-JVM-0008 org/apache/jsp/b_jsp$U"}));
    /* While its page exists, the JSP's loader is the page's. */
    s.files.pages.insert("/b.jsp");
    s.files.class_files.insert("AccessValve");
    EXPECT_EQ(s.decide(), std::vector<std::string>{});
}

TEST(JvmDecide, ControllersRegisteredAtRunTimeNameTheMapping)
{
    clean_server s;
    /* A controller from bytes that registers itself by reflection, and the
     * deleted JSP page that registered another. */
    s.inv.classes.push_back(cls("ControllerShell", "java/lang/Object", {}, WEBAPP));
    s.files.pools["ControllerShell"] = "registerMapping\norg.springframework.web.servlet.mvc.method.RequestMappingInfo\n";
    s.inv.classes.push_back(cls("org/apache/jsp/reg_jsp", "org/apache/jasper/runtime/HttpJspBase", {}, JASPER));
    s.files.pools["org/apache/jsp/reg_jsp"] = "Lorg/springframework/web/bind/annotation/RequestMapping;\n";
    /* A class from bytes that names nothing of Spring is no controller. */
    s.inv.classes.push_back(cls("Helper", "java/lang/Object", {}, WEBAPP));
    s.files.pools["Helper"] = "java/util/List\n";
    EXPECT_EQ(s.decide(), (std::vector<std::string>{"KVO-JVM-0005 ControllerShell", "KVO-JVM-0005 org/apache/jsp/reg_jsp"}));
    s.files.class_files.insert("ControllerShell");
    s.files.pages.insert("/reg.jsp");
    EXPECT_EQ(s.decide(), std::vector<std::string>{});
}

TEST(JvmDecide, RewrittenRequestPathAndLateAgent)
{
    clean_server s;
    for (md_jvm_class &c : s.inv.classes)
        if (c.name == "org/apache/catalina/core/ApplicationFilterChain" || c.name == "examples/ExampleFilter")
            c.redefined = true;
    s.origin.late_agent = true;
    EXPECT_EQ(s.decide(), (std::vector<std::string>{"KVO-JVM-0006 org/apache/catalina/core/ApplicationFilterChain",
                                                    "KVO-JVM-0006 examples/ExampleFilter", "KVO-JVM-0007 -"}));
}

TEST(JvmDecide, LoopsInTheInventoryEnd)
{
    clean_server s;
    /* Garbage a racing walk could leave: super classes that loop. */
    s.inv.classes.push_back(cls("q/A", "q/B", {"jakarta/servlet/Filter"}, "q/L"));
    s.inv.classes.push_back(cls("q/B", "q/A", {}, "q/L"));
    s.inv.classes.push_back(cls("q/C$$Lambda$1+0x1", "q/C$$Lambda$1+0x1", {}, WEBAPP));
    /* It ends, and what implements a component's type itself is still found
     * (what a loop hides behind it is not promised). */
    std::vector<std::string> got = s.decide();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "KVO-JVM-0001 q/A");
}

TEST(JvmDecide, JspPagesFromClassNames)
{
    const std::pair<const char *, const char *> cases[] = {
        {"org/apache/jsp/index_jsp", "/index.jsp"},
        {"org/apache/jsp/admin/a_002db_jsp$1", "/admin/a-b.jsp"},
        {"org/apache/jsp/x_005fy_jsp", "/x_y.jsp"},
        {"org/apache/jsp/_1_jsp", "/1.jsp"},
        {"org/apache/jsp/WEB_002dINF/jsp/view_jsp$Inner$2", "/WEB-INF/jsp/view.jsp"},
        {"org/apache/jsp/class_/x_jsp", "/class/x.jsp"},
        {"org/apache/jsp/tag/web/ex_tag", ""},
        {"org/apache/jsp/", ""},
        {"com/example/index_jsp", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md_jvm_jsp_page(c.first), c.second) << c.first;
}

/* The zip reader on jars the JDK's jar tool writes, and on files that are
 * not zips. */
TEST(JvmZip, ClassNamesOfJarsAndRefusals)
{
    const char *jar = getenv("JAR");
    std::string tool = jar != nullptr ? jar : "/usr/lib/jvm/java-17-openjdk-amd64/bin/jar";
    if (access(tool.c_str(), X_OK) != 0)
        GTEST_FAIL() << "no jar tool at " << tool << " (Debian package openjdk-17-jdk-headless)";
    tmp_dir dir("kvo_jvm_zip");
    std::string root = dir.path;
    std::string cmd = "mkdir -p " + root + "/in/a/b " + root + "/in/WEB-INF/classes/c " + root +
                      "/in/META-INF/versions/11/d && touch " + root + "/in/a/b/C.class " + root + "/in/a/b/'C$1.class' " +
                      root + "/in/WEB-INF/classes/c/W.class " + root + "/in/META-INF/versions/11/d/V.class " + root +
                      "/in/a/readme.txt && cd " + root + "/in && " + tool + " cf ../t.jar . >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    int fd = open((root + "/t.jar").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> names;
    EXPECT_EQ(md_jvm_zip_classes(fd, &names), 0);
    close(fd);
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{"a/b/C", "a/b/C$1", "c/W", "d/V"}));

    /* A Spring Boot jar: its own classes under BOOT-INF/classes/, its
     * libraries as jars stored uncompressed under BOOT-INF/lib/. */
    cmd = "mkdir -p " + root + "/lib/e " + root + "/boot/BOOT-INF/lib " + root + "/boot/BOOT-INF/classes/f && touch " +
          root + "/lib/e/Lib.class " + root + "/boot/BOOT-INF/classes/f/App.class && cd " + root + "/lib && " + tool +
          " cf ../boot/BOOT-INF/lib/inner.jar . && cd " + root + "/boot && " + tool + " cf0 ../boot.jar . >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    fd = open((root + "/boot.jar").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    names.clear();
    EXPECT_EQ(md_jvm_zip_classes(fd, &names), 0);
    close(fd);
    got = std::set<std::string>(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{"e/Lib", "f/App"}));

    const std::pair<const char *, std::string> refused[] = {
        {"empty", ""},
        {"text", std::string(100, 'x')},
        {"end record only, directory past the end",
         std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\xff\xff\0\0\0\0", 22)},
    };
    for (const auto &r : refused) {
        fd = open(dir.write("bad.zip", r.second).c_str(), O_RDONLY);
        names.clear();
        EXPECT_EQ(md_jvm_zip_classes(fd, &names), -1) << r.first;
        close(fd);
    }
}

} // namespace
