import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.security.ProtectionDomain;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/* A memory shell delivered as a Java agent, loaded into the running server
 * by attach: its transformer rewrites Tomcat's filter chain so that
 * doFilter(request, response) first calls ChainHook.hook(request, response),
 * and the loaded chain class is retransformed with it. The agent prints
 * "agent loaded" on the server's output when the class was changed. */
public class ChainAgent {
    static final String CHAIN = "org/apache/catalina/core/ApplicationFilterChain";
    static volatile boolean changed;

    public static void agentmain(String args, Instrumentation inst) throws Exception {
        ClassFileTransformer t = new ClassFileTransformer() {
            public byte[] transform(ClassLoader loader, String name, Class<?> redefined,
                                    ProtectionDomain pd, byte[] classfile) {
                if (!CHAIN.equals(name))
                    return null;
                try {
                    byte[] out = patch(classfile);
                    changed = true;
                    return out;
                } catch (Throwable e) {
                    e.printStackTrace();
                    return null;
                }
            }
        };
        inst.addTransformer(t, true);
        for (Class<?> c : inst.getAllLoadedClasses())
            if (c.getName().equals(CHAIN.replace('/', '.')))
                inst.retransformClasses(c);
        System.out.println(changed ? "agent loaded" : "agent found no filter chain");
        System.out.flush();
    }

    /* The chain class with the hook call at the start of doFilter. */
    static byte[] patch(byte[] classfile) {
        ClassReader r = new ClassReader(classfile);
        ClassWriter w = new ClassWriter(r, ClassWriter.COMPUTE_MAXS);
        r.accept(new ClassVisitor(Opcodes.ASM9, w) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] exc) {
                MethodVisitor mv = super.visitMethod(access, name, desc, sig, exc);
                if (!name.equals("doFilter") || (access & Opcodes.ACC_STATIC) != 0)
                    return mv;
                return new MethodVisitor(Opcodes.ASM9, mv) {
                    @Override
                    public void visitCode() {
                        super.visitCode();
                        visitVarInsn(Opcodes.ALOAD, 1);
                        visitVarInsn(Opcodes.ALOAD, 2);
                        visitMethodInsn(Opcodes.INVOKESTATIC, "ChainHook", "hook",
                                        "(Ljava/lang/Object;Ljava/lang/Object;)V", false);
                    }
                };
            }
        }, 0);
        return w.toByteArray();
    }
}
