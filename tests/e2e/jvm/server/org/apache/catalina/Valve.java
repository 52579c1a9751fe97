package org.apache.catalina;
public interface Valve { void invoke(javax.servlet.ServletRequest req, javax.servlet.ServletResponse resp) throws Exception; }
