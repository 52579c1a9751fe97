package org.springframework.web.servlet.mvc.method.annotation;
import org.springframework.web.servlet.mvc.method.RequestMappingInfo;
public class RequestMappingHandlerMapping extends org.springframework.web.servlet.handler.AbstractHandlerMapping {
    private final java.util.Map<RequestMappingInfo, Object> registry = new java.util.HashMap<>();
    public void registerMapping(RequestMappingInfo info, Object handler, java.lang.reflect.Method method) { registry.put(info, handler); }
}
