/* The JVM class inventory read from a live HotSpot JVM (Debian's OpenJDK
 * 17) and from hostile stand-ins: a garbage file named libjvm.so, a fake
 * libjvm.so whose tables point into unmapped memory or describe lists that
 * loop, and a JVM killed while it is read. */
#include "md_test_util.h"

#include "common/tmp_dir.h"
#include "jvm/md_jvm.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

/* The JDK the tests run: Debian's OpenJDK 17 (scripts/setup-deps.sh
 * installs openjdk-17-jdk-headless), named by path so that another JDK on
 * the machine (or first on PATH) is not taken instead. */
static const char JDK17[] = "/usr/lib/jvm/java-17-openjdk-amd64";

/* A child process with its stdin and stdout on pipes. */
struct child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;

    bool start(const std::vector<std::string> &argv)
    {
        int a[2], b[2];
        if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            std::vector<char *> args;
            for (const std::string &s : argv)
                args.push_back(const_cast<char *>(s.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        in = a[1];
        out = b[0];
        return true;
    }
    /* The next line it prints; "" when it ended first. The deadline only
     * ends a hung test (a JVM starting on a loaded machine can be slow). */
    std::string line()
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 300000) <= 0)
                return "";
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, (size_t)n);
        }
    }
    /* Sends a command and waits for the answer line. */
    std::string ask(const std::string &cmd)
    {
        std::string l = cmd + "\n";
        if (write(in, l.data(), l.size()) != (ssize_t)l.size())
            return "";
        return line();
    }
    void kill_and_reap()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
    }
    ~child() { kill_and_reap(); }
};

static int run(const std::string &cmd)
{
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

static const md_jvm_class *find_class(const md_jvm_inventory &inv, const std::string &name)
{
    for (const md_jvm_class &c : inv.classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

/* ---- A real JVM ---------------------------------------------------------- */

/* The program: a class defined at run time from bytes by a loader of its
 * own (its class file is not on the class path), an interface, a lambda
 * (a hidden class), and a class retransformed on command by the agent's
 * Instrumentation. */
static const char MAIN_JAVA[] = R"(
import java.io.*;
import java.nio.file.*;
public class InvMain {
    static class Loader extends ClassLoader {
        Loader(ClassLoader parent) { super(parent); }
        Class<?> define(String name, byte[] b) { return defineClass(name, b, 0, b.length); }
    }
    static Object keep;
    static Runnable lambda;
    public static void main(String[] args) throws Exception {
        byte[] b = Files.readAllBytes(Paths.get(args[0], "InvInjected.class"));
        Class<?> c = new Loader(InvMain.class.getClassLoader()).define("InvInjected", b);
        keep = c.getDeclaredConstructor().newInstance();
        lambda = () -> keep.hashCode();
        lambda.run();
        new InvTarget().touch();
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String l; (l = in.readLine()) != null;) {
            if (l.equals("retransform")) {
                InvAgent.inst.retransformClasses(InvTarget.class);
                System.out.println("retransformed");
            } else if (l.equals("churn")) {
                Thread t = new Thread(() -> {
                    try {
                        for (long i = 1;; i++) {
                            new Loader(InvMain.class.getClassLoader()).define("InvInjected", b)
                                .getDeclaredConstructor().newInstance();
                            if (i % 2000 == 0) System.gc();
                        }
                    } catch (Exception e) { e.printStackTrace(); }
                });
                t.setDaemon(true);
                t.start();
                System.out.println("churning");
            } else {
                System.out.println("?");
            }
            System.out.flush();
        }
    }
}
)";

static const char PROBE_JAVA[] = R"(
public interface InvProbe { String probe(); }
)";

static const char INJECTED_JAVA[] = R"(
public class InvInjected extends java.util.TimerTask implements InvProbe, java.io.Serializable {
    public String probe() { return "kvo-inventory-probe-text"; }
    public void run() {}
}
)";

static const char TARGET_JAVA[] = R"(
public class InvTarget { public int touch() { return 42; } }
)";

static const char AGENT_JAVA[] = R"(
import java.lang.instrument.Instrumentation;
public class InvAgent {
    static volatile Instrumentation inst;
    public static void premain(String args, Instrumentation i) { inst = i; }
}
)";

class jvm_inventory_test : public md_engine_test {
protected:
    static void SetUpTestSuite()
    {
        md_engine_test::SetUpTestSuite();
        if (access((std::string(JDK17) + "/bin/javac").c_str(), X_OK) != 0)
            return; /* each case fails with the reason */
        dir_ = new tmp_dir("kvo_jvm_test");
        tmp_dir &d = *dir_;
        d.write("InvMain.java", MAIN_JAVA);
        d.write("InvProbe.java", PROBE_JAVA);
        d.write("InvInjected.java", INJECTED_JAVA);
        d.write("InvTarget.java", TARGET_JAVA);
        d.write("InvAgent.java", AGENT_JAVA);
        d.write("agent.mf", "Premain-Class: InvAgent\nCan-Retransform-Classes: true\n");
        std::string jdk = JDK17;
        /* Classes to classes/, the injected one's bytes moved to bytes/.
         * No JVM here writes perf data to the shared temporary folder. */
        std::string cmd = "cd " + d.path + " && mkdir classes bytes && " + jdk +
                          "/bin/javac -J-XX:-UsePerfData -d classes *.java && mv classes/InvInjected.class bytes/ && " +
                          jdk + "/bin/jar -J-XX:-UsePerfData cfm agent.jar agent.mf -C classes InvAgent.class";
        built_ = run(cmd) == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
        md_engine_test::TearDownTestSuite();
    }

    void start_jvm(child *c)
    {
        ASSERT_TRUE(built_) << "javac of the test program failed, or no JDK at " << JDK17;
        tmp_dir &d = *dir_;
        ASSERT_TRUE(c->start({std::string(JDK17) + "/bin/java", "-XX:-UsePerfData", "-javaagent:" + d / "agent.jar",
                              "-cp", d / "classes", "InvMain", d / "bytes"}));
        ASSERT_EQ(c->line(), "ready");
    }

    static tmp_dir *dir_;
    static bool built_;
};

tmp_dir *jvm_inventory_test::dir_ = nullptr;
bool jvm_inventory_test::built_ = false;

TEST_F(jvm_inventory_test, lists_classes_with_loaders_supers_interfaces_and_flags)
{
    child jvm;
    ASSERT_NO_FATAL_FAILURE(start_jvm(&jvm));
    EXPECT_TRUE(md_jvm_maps_libjvm((uint32_t)jvm.pid));

    md_jvm_inventory inv;
    std::string error;
    ASSERT_EQ(md_jvm_read_inventory((uint32_t)jvm.pid, &inv, &error), MD_JVM_OK) << error;
    EXPECT_EQ(inv.major, 17) << inv.vm_release;
    EXPECT_EQ(inv.libjvm_path, std::string(JDK17) + "/lib/server/libjvm.so");
    EXPECT_GE(inv.loaders, 3u); /* boot, platform, app, and the test's own */
    EXPECT_GT(inv.bytes_read, 0u);

    const md_jvm_class *object = find_class(inv, "java/lang/Object");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->loader_class, "");
    EXPECT_EQ(object->super_name, "");
    EXPECT_EQ(object->source_file, "Object.java");

    const md_jvm_class *main = find_class(inv, "InvMain");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->loader_class, "jdk/internal/loader/ClassLoaders$AppClassLoader");
    EXPECT_EQ(main->super_name, "java/lang/Object");
    EXPECT_EQ(main->source_file, "InvMain.java");
    EXPECT_FALSE(main->hidden);
    EXPECT_FALSE(main->is_interface);

    const md_jvm_class *injected = find_class(inv, "InvInjected");
    ASSERT_NE(injected, nullptr);
    EXPECT_EQ(injected->loader_class, "InvMain$Loader");
    EXPECT_EQ(injected->super_name, "java/util/TimerTask");
    EXPECT_EQ(injected->interfaces, (std::vector<std::string>{"InvProbe", "java/io/Serializable"}));
    EXPECT_EQ(injected->source_file, "InvInjected.java");
    EXPECT_NE(injected->loader_data, main->loader_data);
    EXPECT_FALSE(injected->hidden);

    const md_jvm_class *probe = find_class(inv, "InvProbe");
    ASSERT_NE(probe, nullptr);
    EXPECT_TRUE(probe->is_interface);

    /* The lambda: a hidden class of InvMain's loader, named InvMain$$Lambda$N+0x... */
    const md_jvm_class *lambda = nullptr;
    int hidden_named_main = 0;
    for (const md_jvm_class &c : inv.classes) {
        if (c.name.rfind("InvMain$$Lambda$", 0) == 0)
            lambda = &c;
        if (c.hidden && c.name.rfind("Inv", 0) == 0)
            hidden_named_main++;
    }
    ASSERT_NE(lambda, nullptr);
    EXPECT_TRUE(lambda->hidden);
    EXPECT_EQ(lambda->interfaces, std::vector<std::string>{"java/lang/Runnable"});
    EXPECT_EQ(hidden_named_main, 1);

    /* Nothing is redefined until the agent retransforms InvTarget; then
     * InvTarget alone is. */
    for (const md_jvm_class &c : inv.classes)
        EXPECT_FALSE(c.redefined) << c.name;
    ASSERT_EQ(jvm.ask("retransform"), "retransformed");
    ASSERT_EQ(md_jvm_read_inventory((uint32_t)jvm.pid, &inv, &error), MD_JVM_OK) << error;
    const md_jvm_class *target = find_class(inv, "InvTarget");
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->redefined);
    for (const md_jvm_class &c : inv.classes)
        EXPECT_EQ(c.redefined, c.name == "InvTarget") << c.name;

    /* The analyst's text of the injected class: its facts, then its
     * constant pool's strings, cut at the size asked for. */
    injected = find_class(inv, "InvInjected");
    ASSERT_NE(injected, nullptr);
    std::string text;
    ASSERT_EQ(md_jvm_class_text((uint32_t)jvm.pid, inv, *injected, 65536, &text, &error), MD_JVM_OK) << error;
    EXPECT_NE(text.find("class: InvInjected\n"), std::string::npos) << text;
    EXPECT_NE(text.find("super: java/util/TimerTask\n"), std::string::npos) << text;
    EXPECT_NE(text.find("interfaces: InvProbe java/io/Serializable\n"), std::string::npos) << text;
    EXPECT_NE(text.find("loader: InvMain$Loader\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkvo-inventory-probe-text\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n()Ljava/lang/String;\n"), std::string::npos) << text;
    std::string cut;
    ASSERT_EQ(md_jvm_class_text((uint32_t)jvm.pid, inv, *injected, 100, &cut, &error), MD_JVM_OK) << error;
    EXPECT_LE(cut.size(), 100u);
    EXPECT_EQ(cut, text.substr(0, cut.size()));
    /* An inventory of another process instance under this pid is not read from. */
    md_jvm_inventory other = inv;
    other.starttime++;
    EXPECT_EQ(md_jvm_class_text((uint32_t)jvm.pid, other, *injected, 65536, &cut, &error), MD_JVM_ERR_GONE);
}

/* The reader as a service user with CAP_SYS_PTRACE alone (README: the
 * agent may run so): /proc/PID/map_files does not open without
 * CAP_SYS_ADMIN, so libjvm.so is opened by its path in the JVM's root. The
 * test program runs itself under setpriv, as nobody with that capability,
 * for the one case below that reads the pid it is given. */
TEST_F(jvm_inventory_test, a_reader_with_only_cap_sys_ptrace_reads_the_inventory)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to start the reader as another user";
    child jvm;
    ASSERT_NO_FATAL_FAILURE(start_jvm(&jvm));
    /* The build tree may lie under a directory nobody cannot enter (a
     * checkout in a 0700 folder): the program and the build's libraries it
     * loads are copied to a folder nobody can read, and found there. */
    tmp_dir copy("kvo_jvm_nobody");
    ASSERT_EQ(chmod(copy.path.c_str(), 0755), 0);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string self = copy / "engine_jvm_test";
    ASSERT_EQ(run("cp '" + std::string(exe) + "' " + self), 0);
    std::string maps = read_file("/proc/self/maps");
    for (const std::string &line : lines_of(maps)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string lib = line.substr(slash);
        if (lib.find(".so") == std::string::npos || lib.compare(0, 5, "/usr/") == 0 || lib.compare(0, 5, "/lib/") == 0)
            continue;
        std::string base = lib.substr(lib.rfind('/') + 1);
        if (access((copy / base).c_str(), F_OK) != 0)
            ASSERT_EQ(run("cp '" + lib + "' '" + copy.path + "/'"), 0) << lib;
    }
    ASSERT_EQ(run("chmod -R a+rX " + copy.path), 0);
    std::string cmd = "KVO_JVM_READ_PID=" + std::to_string(jvm.pid) + " LD_LIBRARY_PATH=" + copy.path +
                      " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+sys_ptrace"
                      " --ambient-caps=+sys_ptrace " + self +
                      " --gtest_filter=jvm_service_user.reads_the_pid_given 2>&1";
    EXPECT_EQ(run(cmd), 0) << cmd;
}

/* Run only by the case above, in the program started as nobody. */
TEST(jvm_service_user, reads_the_pid_given)
{
    const char *pid = getenv("KVO_JVM_READ_PID");
    if (pid == nullptr)
        GTEST_SKIP() << "started by a_reader_with_only_cap_sys_ptrace_reads_the_inventory";
    ASSERT_NE(geteuid(), 0u);
    md_jvm_inventory inv;
    std::string error;
    ASSERT_EQ(md_jvm_read_inventory((uint32_t)atoi(pid), &inv, &error), MD_JVM_OK) << error;
    EXPECT_NE(find_class(inv, "InvInjected"), nullptr);
}

/* A JVM that defines and drops a loader and a class from bytes without
 * end, and collects them: loaders are unloaded and their memory reused
 * while the graph is walked. A read is whole or refused, never partial,
 * and the walk taken again gets whole reads. */
TEST_F(jvm_inventory_test, a_graph_changing_under_the_walk_gives_whole_reads_or_refusals)
{
    child jvm;
    ASSERT_NO_FATAL_FAILURE(start_jvm(&jvm));
    ASSERT_EQ(jvm.ask("churn"), "churning");
    int whole = 0;
    for (int i = 0; i < 20; i++) {
        md_jvm_inventory inv;
        std::string error;
        int32_t rc = md_jvm_read_inventory((uint32_t)jvm.pid, &inv, &error);
        if (rc != MD_JVM_OK) {
            EXPECT_TRUE(rc == MD_JVM_ERR_READ || rc == MD_JVM_ERR_LIMIT) << rc << ": " << error;
            EXPECT_TRUE(inv.classes.empty());
            continue;
        }
        whole++;
        EXPECT_NE(find_class(inv, "java/lang/Object"), nullptr);
        EXPECT_NE(find_class(inv, "InvMain"), nullptr);
        for (const md_jvm_class &c : inv.classes) {
            if (c.name == "InvInjected") {
                EXPECT_EQ(c.loader_class, "InvMain$Loader");
            }
        }
    }
    EXPECT_GT(whole, 0);
}

/* A JVM killed while it is read again and again: each read is either a
 * whole inventory or ends as gone (or unreadable), never OK with part of
 * the classes. */
TEST_F(jvm_inventory_test, a_jvm_killed_while_read_is_gone_never_partial)
{
    child jvm;
    ASSERT_NO_FATAL_FAILURE(start_jvm(&jvm));
    md_jvm_inventory first;
    std::string error;
    ASSERT_EQ(md_jvm_read_inventory((uint32_t)jvm.pid, &first, &error), MD_JVM_OK) << error;

    std::atomic<int> reads{0};
    std::vector<std::string> partial;
    int32_t last = MD_JVM_OK;
    std::string last_error;
    std::thread reader([&] {
        /* The bound only ends a broken test: the kill ends the loop. */
        for (int i = 0; i < 1000000; i++) {
            md_jvm_inventory inv;
            std::string e;
            int32_t rc = md_jvm_read_inventory((uint32_t)jvm.pid, &inv, &e);
            reads++;
            if (rc != MD_JVM_OK) {
                last = rc;
                last_error = e;
                if (!inv.classes.empty())
                    partial.push_back("classes handed back with code " + std::to_string(rc));
                return;
            }
            if (inv.classes.size() < first.classes.size() || find_class(inv, "InvInjected") == nullptr ||
                find_class(inv, "java/lang/Object") == nullptr)
                partial.push_back("OK with " + std::to_string(inv.classes.size()) + " classes");
        }
    });
    while (reads.load() < 3)
        usleep(1000);
    kill(jvm.pid, SIGKILL); /* not reaped until the reader has seen it go */
    reader.join();
    EXPECT_TRUE(last == MD_JVM_ERR_GONE || last == MD_JVM_ERR_READ) << last << ": " << last_error;
    EXPECT_EQ(partial, std::vector<std::string>());
    EXPECT_FALSE(last_error.empty());
    EXPECT_TRUE(g_md_log.contains("JVM inventory of process " + std::to_string(jvm.pid))) << g_md_log.dump();
}

/* ---- Hostile stand-ins ------------------------------------------------- */

class jvm_hostile_test : public md_engine_test {};

TEST_F(jvm_hostile_test, a_process_without_libjvm_is_not_a_jvm)
{
    child plain;
    ASSERT_TRUE(plain.start({MD_JVM_FIXTURE, "plain"}));
    ASSERT_EQ(plain.line(), "ready");
    EXPECT_FALSE(md_jvm_maps_libjvm((uint32_t)plain.pid));
    md_jvm_inventory inv;
    std::string error;
    EXPECT_EQ(md_jvm_read_inventory((uint32_t)plain.pid, &inv, &error), MD_JVM_NOT_JVM);
    EXPECT_TRUE(inv.classes.empty());
}

TEST_F(jvm_hostile_test, a_garbage_file_named_libjvm_is_refused)
{
    tmp_dir d("kvo_jvm_garbage");
    child g;
    ASSERT_TRUE(g.start({MD_JVM_FIXTURE, "garbage", d.path}));
    ASSERT_EQ(g.line(), "ready");
    EXPECT_TRUE(md_jvm_maps_libjvm((uint32_t)g.pid));
    md_jvm_inventory inv;
    std::string error;
    EXPECT_EQ(md_jvm_read_inventory((uint32_t)g.pid, &inv, &error), MD_JVM_ERR_TABLES);
    EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
    EXPECT_TRUE(inv.classes.empty());
    EXPECT_TRUE(g_md_log.contains("not an ELF file")) << g_md_log.dump();
}

/* A libjvm.so without section headers (the loader needs none): the
 * dynamic symbols are found through PT_DYNAMIC and the GNU hash table. */
TEST_F(jvm_hostile_test, a_libjvm_without_section_headers_is_read_through_its_dynamic_segment)
{
    tmp_dir d("kvo_jvm_noshdr");
    std::string lib = read_file(MD_JVM_FAKE_LIBJVM);
    ASSERT_GT(lib.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, lib.data(), sizeof eh);
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    memcpy(&lib[0], &eh, sizeof eh);
    std::string path = d.write("libjvm.so", lib);
    child f;
    ASSERT_TRUE(f.start({MD_JVM_FIXTURE, "fake", path, "ok"}));
    ASSERT_EQ(f.line(), "ready");
    md_jvm_inventory inv;
    std::string error;
    ASSERT_EQ(md_jvm_read_inventory((uint32_t)f.pid, &inv, &error), MD_JVM_OK) << error;
    EXPECT_EQ(inv.classes.size(), 4u);
    EXPECT_NE(find_class(inv, "FakeClass"), nullptr);
}

/* The stand-in libjvm.so set up each way: the code and a word of the
 * reason. "ok" shows the stand-in is read like a JVM, so that each other
 * mode fails for its own fault. */
TEST_F(jvm_hostile_test, tables_and_graphs_that_lie_are_refused)
{
    struct hostile_case {
        const char *mode;
        int32_t code;
        const char *reason;
    };
    static const hostile_case cases[] = {
        {"ok", MD_JVM_OK, ""},
        {"structs_unmapped", MD_JVM_ERR_TABLES, "outside the process's mappings"},
        {"structs_garbage", MD_JVM_ERR_TABLES, "not readable"},
        {"stride_garbage", MD_JVM_ERR_TABLES, "not of a known shape"},
        {"name_endless", MD_JVM_ERR_LIMIT, "longer than"},
        {"no_graph_head", MD_JVM_ERR_LAYOUT, "ClassLoaderDataGraph::_head"},
        {"spread_fields", MD_JVM_ERR_LAYOUT, "fields of Klass spread over"},
        {"loader_loop", MD_JVM_ERR_LIMIT, "class loader list loops"},
        {"class_loop", MD_JVM_ERR_LIMIT, "class list loops"},
        {"loader_not_a_loader", MD_JVM_ERR_READ, "of no class loader class"},
        {"name_unmapped", MD_JVM_ERR_READ, "outside the process's mappings"},
        {"super_unmapped", MD_JVM_ERR_READ, "outside the process's mappings"},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.mode);
        g_md_log.clear();
        child f;
        ASSERT_TRUE(f.start({MD_JVM_FIXTURE, "fake", MD_JVM_FAKE_LIBJVM, c.mode}));
        ASSERT_EQ(f.line(), "ready");
        md_jvm_inventory inv;
        std::string error;
        int32_t rc = md_jvm_read_inventory((uint32_t)f.pid, &inv, &error);
        EXPECT_EQ(rc, c.code) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (c.code == MD_JVM_OK) {
            EXPECT_EQ(inv.major, 17);
            EXPECT_EQ(inv.loaders, 2u);
            ASSERT_EQ(inv.classes.size(), 4u);
            const md_jvm_class *k = find_class(inv, "FakeClass");
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->super_name, "java/lang/Object");
            EXPECT_EQ(k->loader_class, "FakeLoader");
            EXPECT_EQ(find_class(inv, "java/lang/Object")->loader_class, "");
        } else {
            EXPECT_TRUE(inv.classes.empty());
            EXPECT_TRUE(g_md_log.contains(error)) << g_md_log.dump();
        }
    }
}
