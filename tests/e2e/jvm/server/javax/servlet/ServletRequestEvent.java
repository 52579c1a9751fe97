package javax.servlet;
public class ServletRequestEvent {
    private final ServletRequest request;
    public ServletRequestEvent(ServletRequest request) { this.request = request; }
    public ServletRequest getServletRequest() { return request; }
}
