package org.apache.tomcat.util.descriptor.web;
public class FilterMap {
    private String filterName; private final java.util.List<String> patterns = new java.util.ArrayList<>();
    private String dispatcher;
    public void setFilterName(String n) { filterName = n; }
    public void addURLPattern(String p) { patterns.add(p); }
    public void setDispatcher(String d) { dispatcher = d; }
}
