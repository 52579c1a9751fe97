import java.nio.file.*;
import java.util.*;

/* A stand-in server into which components are injected from class bytes,
 * the way a memory shell arrives: the bytes are read, defined by a throw-away
 * class loader, instantiated against the server object, then dropped and
 * collected, so only what the JVM keeps for a live class stays in memory.
 *
 * Usage: Victim SHELL_DIR NAME...   (NAME: FilterShell, ValveShell, ...;
 * "none" injects nothing; "chain" only loads the filter chain class, for an
 * agent to be attached). Prints "ready" and sleeps. */
public class Victim {
    static final List<Object> live = new ArrayList<>();

    static final class BytesLoader extends ClassLoader {
        BytesLoader() { super(Victim.class.getClassLoader()); }
        Class<?> define(String name, byte[] b) { return defineClass(name, b, 0, b.length); }
    }

    static Object serverFor(String name) {
        if (name.startsWith("Controller") || name.startsWith("Interceptor"))
            return new org.springframework.web.servlet.mvc.method.annotation.RequestMappingHandlerMapping();
        return new org.apache.catalina.core.StandardContext();
    }

    public static void main(String[] args) throws Exception {
        for (int i = 1; i < args.length; i++) {
            if (args[i].equals("none"))
                continue;
            if (args[i].equals("chain")) {
                live.add(new org.apache.catalina.core.ApplicationFilterChain());
                continue;
            }
            Object server = serverFor(args[i]);
            live.add(server);
            inject(Paths.get(args[0], args[i] + ".class"), args[i], server);
        }
        for (int i = 0; i < 3; i++)
            System.gc();
        System.out.println("ready");
        System.out.flush();
        Thread.sleep(600_000);
    }

    static void inject(Path file, String name, Object server) throws Exception {
        byte[] bytes = Files.readAllBytes(file);
        Class<?> c = new BytesLoader().define(name, bytes);
        Arrays.fill(bytes, (byte) 0);
        live.add(c.getConstructor(Object.class).newInstance(server));
    }
}
