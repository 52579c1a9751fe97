package org.springframework.web.servlet;
public interface HandlerInterceptor {
    boolean preHandle(javax.servlet.ServletRequest req, javax.servlet.ServletResponse resp, Object handler) throws Exception;
}
