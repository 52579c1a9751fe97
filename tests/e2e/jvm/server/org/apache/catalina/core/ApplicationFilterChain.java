package org.apache.catalina.core;
/* The class whose per-request method an agent memory shell rewrites. */
public final class ApplicationFilterChain implements javax.servlet.FilterChain {
    public void doFilter(javax.servlet.ServletRequest req, javax.servlet.ServletResponse resp) throws Exception {
        internalDoFilter(req, resp);
    }
    private void internalDoFilter(javax.servlet.ServletRequest req, javax.servlet.ServletResponse resp) { }
}
