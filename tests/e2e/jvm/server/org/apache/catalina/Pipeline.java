package org.apache.catalina;
public class Pipeline {
    private final java.util.List<Valve> valves = new java.util.ArrayList<>();
    public void addValve(Valve v) { valves.add(v); }
}
