package org.springframework.web.servlet.handler;
public abstract class AbstractHandlerMapping {
    private final java.util.List<Object> adaptedInterceptors = new java.util.ArrayList<>();
}
