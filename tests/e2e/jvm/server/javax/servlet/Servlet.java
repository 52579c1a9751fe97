package javax.servlet;
public interface Servlet { void service(ServletRequest req, ServletResponse resp) throws Exception; }
