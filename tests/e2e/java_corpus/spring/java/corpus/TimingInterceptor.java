package corpus;

import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.springframework.web.servlet.handler.HandlerInterceptorAdapter;

/* The application's one interceptor: every request through the dispatcher
 * gets a header saying it passed here. */
public class TimingInterceptor extends HandlerInterceptorAdapter {
    @Override
    public boolean preHandle(HttpServletRequest req, HttpServletResponse resp, Object handler) {
        resp.setHeader("X-Corpus-Interceptor", "seen");
        return true;
    }
}
