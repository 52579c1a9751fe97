package org.apache.catalina;
public interface Context { Pipeline getPipeline(); }
