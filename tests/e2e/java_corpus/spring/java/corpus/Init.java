package corpus;

import javax.servlet.Filter;
import javax.servlet.ServletContext;
import javax.servlet.http.HttpServletResponse;
import org.springframework.web.WebApplicationInitializer;

/* Found by Spring's servlet container initializer at start-up: registers
 * the application's one filter as a lambda, a hidden class of this one. */
public class Init implements WebApplicationInitializer {
    public void onStartup(ServletContext sc) {
        Filter requestId = (req, resp, chain) -> {
            ((HttpServletResponse) resp).setHeader("X-Corpus-Filter", "seen");
            chain.doFilter(req, resp);
        };
        sc.addFilter("requestId", requestId).addMappingForUrlPatterns(null, false, "/*");
    }
}
