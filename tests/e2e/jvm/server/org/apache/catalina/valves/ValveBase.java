package org.apache.catalina.valves;
public abstract class ValveBase implements org.apache.catalina.Valve {
    protected org.apache.catalina.Valve next;
    public void setNext(org.apache.catalina.Valve v) { next = v; }
}
