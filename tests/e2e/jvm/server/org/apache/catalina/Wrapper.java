package org.apache.catalina;
public class Wrapper {
    private String name; private javax.servlet.Servlet servlet; private String servletClass;
    public void setName(String n) { name = n; }
    public void setServlet(javax.servlet.Servlet s) { servlet = s; }
    public void setServletClass(String c) { servletClass = c; }
    public void setLoadOnStartup(int n) { }
}
