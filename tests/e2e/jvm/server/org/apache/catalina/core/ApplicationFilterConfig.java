package org.apache.catalina.core;
public final class ApplicationFilterConfig {
    private final org.apache.catalina.Context context;
    private final org.apache.tomcat.util.descriptor.web.FilterDef filterDef;
    ApplicationFilterConfig(org.apache.catalina.Context context, org.apache.tomcat.util.descriptor.web.FilterDef filterDef) {
        this.context = context; this.filterDef = filterDef;
    }
}
