package javax.servlet;
public interface ServletRequestListener { void requestInitialized(ServletRequestEvent sre); }
