package org.apache.catalina.core;
import java.util.*;
import org.apache.catalina.*;
import org.apache.tomcat.util.descriptor.web.*;
/* The parts of a web application context that injected components reach. */
public class StandardContext implements Context {
    private final Map<String, ApplicationFilterConfig> filterConfigs = new HashMap<>();
    private final Map<String, FilterDef> filterDefs = new HashMap<>();
    private final List<FilterMap> filterMaps = new ArrayList<>();
    private final Map<String, Wrapper> children = new HashMap<>();
    private final Map<String, String> servletMappings = new HashMap<>();
    private final List<Object> applicationEventListeners = new ArrayList<>();
    private final Pipeline pipeline = new Pipeline();
    public void addFilterDef(FilterDef d) { filterDefs.put(d.getFilterName(), d); }
    public void addFilterMapBefore(FilterMap m) { filterMaps.add(0, m); }
    public void addFilterMap(FilterMap m) { filterMaps.add(m); }
    public Wrapper createWrapper() { return new Wrapper(); }
    public void addChild(Wrapper w) { children.put(String.valueOf(children.size()), w); }
    public void addServletMappingDecoded(String pattern, String name) { servletMappings.put(pattern, name); }
    public void addApplicationEventListener(Object l) { applicationEventListeners.add(l); }
    public Pipeline getPipeline() { return pipeline; }
}
