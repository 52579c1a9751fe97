package org.springframework.web.servlet.mvc.method;
public final class RequestMappingInfo {
    private final String[] patterns;
    private RequestMappingInfo(String[] p) { patterns = p; }
    public static RequestMappingInfo paths(String... p) { return new RequestMappingInfo(p); }
}
