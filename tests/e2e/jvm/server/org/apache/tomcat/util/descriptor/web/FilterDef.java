package org.apache.tomcat.util.descriptor.web;
public class FilterDef {
    private String filterName, filterClass; private javax.servlet.Filter filter;
    public void setFilterName(String n) { filterName = n; }
    public String getFilterName() { return filterName; }
    public void setFilterClass(String c) { filterClass = c; }
    public void setFilter(javax.servlet.Filter f) { filter = f; }
}
