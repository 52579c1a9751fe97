import com.sun.tools.attach.VirtualMachine;

/* Loads an agent jar into a running JVM: Attach PID JAR. */
public class Attach {
    public static void main(String[] args) throws Exception {
        VirtualMachine vm = VirtualMachine.attach(args[0]);
        try {
            vm.loadAgent(args[1]);
        } finally {
            vm.detach();
        }
    }
}
