/*
 * In-memory web shells of Java servers (Tomcat, Spring, and servers built on
 * them): components registered at run time through reflection (Filter,
 * Servlet, Listener, Valve, Spring controller or interceptor) that run
 * commands, and encrypted class loaders that define classes sent by the
 * attacker.
 *
 * Every class the server itself loads is in its memory as well, so a single
 * class or method name proves nothing. Each rule takes a rare anchor and
 * asks for the other parts within a short distance of it: the constant pool
 * of one class file, one JSP or Java source, one run of symbols that a newly
 * loaded class added. Strings are ascii and wide because a JVM keeps texts
 * as Latin-1 or UTF-16 and class files as (modified) UTF-8.
 */

/* Encrypted loader with the well-known default key of one shell family
 * (the first half of an MD5 digest); the key beside crypto or class-definition
 * names places it in a loader rather than in stray text. */
rule KVO_Java_AES_Loader_Default_Key_A
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0001"
        name = "Java AES class-loader web shell (default key A)"
        type = 1
        score = 10
        version = "1.0"
        description = "Hard-coded default AES key of a widespread encrypted Java web shell beside crypto or defineClass names"

    strings:
        $key = "e45e329feb5d925b" ascii wide
        $c1 = "SecretKeySpec" ascii wide
        $c2 = "defineClass" ascii wide
        $c3 = "javax/crypto/Cipher" ascii wide
        $c4 = "javax.crypto.Cipher" ascii wide

    condition:
        for any i in (1..#key) : ( for any of ($c*) : ($ in (@key[i] - 16384 .. @key[i] + 16384)) )
}

rule KVO_Java_AES_Loader_Default_Key_B
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0002"
        name = "Java AES class-loader web shell (default key B)"
        type = 1
        score = 10
        version = "1.0"
        description = "Hard-coded default AES key of a second widespread encrypted Java web shell beside crypto, payload or defineClass names"

    strings:
        $key = "3c6e0b8a9c15224a" ascii wide
        $c1 = "SecretKeySpec" ascii wide
        $c2 = "defineClass" ascii wide
        $c3 = "javax/crypto/Cipher" ascii wide
        $c4 = "javax.crypto.Cipher" ascii wide
        $c5 = "payload" ascii wide

    condition:
        for any i in (1..#key) : ( for any of ($c*) : ($ in (@key[i] - 16384 .. @key[i] + 16384)) )
}

/* Source form of an encrypted loader (JSP or generated servlet source): a
 * ClassLoader subclass that exposes defineClass, an AES cipher and a key, all
 * within a few kilobytes. */
rule KVO_Java_AES_ClassLoader_Source
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0003"
        name = "Java encrypted class-loader web shell (source)"
        type = 1
        score = 9
        version = "1.0"
        description = "JSP or Java source that subclasses ClassLoader, calls super.defineClass and decrypts the class bytes with AES"

    strings:
        $def = "super.defineClass(" ascii wide
        $s1 = "extends ClassLoader" ascii wide
        $s2 = /Cipher\.getInstance\(\s*"AES/ ascii wide
        $s3 = "SecretKeySpec(" ascii wide

    condition:
        for any i in (1..#def) : ( for all of ($s*) : ($ in (@def[i] - 4096 .. @def[i] + 4096)) )
}

/* A second loader family's tell-tale: one cipher routine that encrypts or
 * decrypts on a boolean, next to a class definition. */
rule KVO_Java_Toggle_Cipher_Loader_Source
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0004"
        name = "Java toggle-cipher class-loader web shell (source)"
        type = 1
        score = 9
        version = "1.0"
        description = "Source of a web shell whose cipher.init(m?1:2, SecretKeySpec) routine sits beside defineClass"

    strings:
        $tog = /\.init\(\s*\w+\s*\?\s*1\s*:\s*2\s*,\s*new\s+(javax\.crypto\.spec\.)?SecretKeySpec\(/ ascii wide
        $def = "defineClass" ascii wide

    condition:
        for any i in (1..#tog) : ( $def in (@tog[i] - 4096 .. @tog[i] + 4096) )
}

/* Filter injected into a running Tomcat context: the injector reaches the
 * private filterConfigs map by reflection, builds a FilterDef/FilterMap and
 * an ApplicationFilterConfig, and the filter itself runs commands. */
rule KVO_Java_Tomcat_Filter_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0005"
        name = "Tomcat filter memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "Reflection on StandardContext.filterConfigs with filter registration and a command executor in one class"

    strings:
        $anchor = "filterConfigs" ascii wide
        $reg1 = "addFilterMapBefore" ascii wide
        $reg2 = "addFilterMap" ascii wide
        $reg3 = "setFilterClass" ascii wide
        $cfg = "ApplicationFilterConfig" ascii wide
        $refl1 = "getDeclaredField" ascii wide
        $refl2 = "getDeclaredConstructor" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide

    condition:
        for any i in (1..#anchor) : (
            $cfg in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            for any of ($reg*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($refl*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* Servlet injected at run time: a Wrapper created on the context, the servlet
 * class set on it and a mapping added, from code that also runs commands. */
rule KVO_Java_Tomcat_Servlet_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0006"
        name = "Tomcat servlet memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "Run-time servlet registration (createWrapper, setServlet, addServletMapping) by reflection with a command executor"

    strings:
        $anchor = "createWrapper" ascii wide
        $reg1 = "addServletMappingDecoded" ascii wide
        $reg2 = "addServletMapping" ascii wide
        $set1 = "setServletClass" ascii wide
        $set2 = "setServlet" ascii wide
        $refl1 = "getDeclaredField" ascii wide
        $refl2 = "setAccessible" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide

    condition:
        for any i in (1..#anchor) : (
            for any of ($reg*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($set*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($refl*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* Listener added to the context's application event listeners; it sees every
 * request (requestInitialized) and runs commands from it. */
rule KVO_Java_Tomcat_Listener_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0007"
        name = "Tomcat listener memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "ServletRequestListener added with addApplicationEventListener from code that reads the request and runs commands"

    strings:
        $anchor = "addApplicationEventListener" ascii wide
        $lis = "ServletRequestListener" ascii wide
        $init = "requestInitialized" ascii wide
        $req1 = "getParameter" ascii wide
        $req2 = "getHeader" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide

    condition:
        for any i in (1..#anchor) : (
            $lis in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            $init in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            for any of ($req*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* Valve added to a container pipeline: a ValveBase subclass whose invoke()
 * runs commands, registered with getPipeline().addValve(). */
rule KVO_Java_Tomcat_Valve_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0008"
        name = "Tomcat valve memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "ValveBase subclass added to a pipeline with addValve from code that reads the request and runs commands"

    strings:
        $anchor = "addValve" ascii wide
        $pipe = "getPipeline" ascii wide
        $base = "ValveBase" ascii wide
        $req1 = "getParameter" ascii wide
        $req2 = "getHeader" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide
        $refl1 = "getDeclaredField" ascii wide
        $refl2 = "setAccessible" ascii wide

    condition:
        for any i in (1..#anchor) : (
            $pipe in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            $base in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            for any of ($req*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($refl*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* Spring controller registered at run time on the RequestMappingHandlerMapping
 * bean, whose handler runs commands. */
rule KVO_Java_Spring_Controller_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0009"
        name = "Spring controller memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "RequestMappingInfo registered with registerMapping on RequestMappingHandlerMapping from code that runs commands"

    strings:
        $anchor = "registerMapping" ascii wide
        $map = "RequestMappingHandlerMapping" ascii wide
        $info = "RequestMappingInfo" ascii wide
        $ctx1 = "getBean" ascii wide
        $ctx2 = "currentRequestAttributes" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide

    condition:
        for any i in (1..#anchor) : (
            $map in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            $info in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            for any of ($ctx*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* Spring interceptor slipped into the private adaptedInterceptors list of a
 * handler mapping by reflection; its preHandle runs commands. */
rule KVO_Java_Spring_Interceptor_Injection
{
    meta:
        id = "KVO-WEBSHELL-JAVA-0010"
        name = "Spring interceptor memory shell"
        type = 1
        score = 9
        version = "1.0"
        description = "Reflection on AbstractHandlerMapping.adaptedInterceptors with a HandlerInterceptor whose preHandle runs commands"

    strings:
        $anchor = "adaptedInterceptors" ascii wide
        $refl1 = "getDeclaredField" ascii wide
        $refl2 = "setAccessible" ascii wide
        $pre = "preHandle" ascii wide
        $exec1 = "getRuntime" ascii wide
        $exec2 = "ProcessBuilder" ascii wide

    condition:
        for any i in (1..#anchor) : (
            $pre in (@anchor[i] - 16384 .. @anchor[i] + 16384) and
            for any of ($refl*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384)) and
            for any of ($exec*) : ($ in (@anchor[i] - 16384 .. @anchor[i] + 16384))
        )
}

/* HTTP tunnel page (SOCKS over HTTP) of the reGeorg kind: command, status and
 * target travel in custom headers. */
rule KVO_Java_HTTP_Tunnel_Page
{
    meta:
        id = "KVO-WEBSHELL-TUNNEL-0001"
        name = "HTTP-tunnel web shell"
        type = 1
        score = 8
        version = "1.0"
        description = "Web page that relays TCP through HTTP with X-CMD, X-STATUS and X-TARGET headers and CONNECT/FORWARD/DISCONNECT commands"

    strings:
        $anchor = "X-CMD" ascii wide
        $h1 = "X-STATUS" ascii wide
        $h2 = "X-TARGET" ascii wide
        $c1 = "FORWARD" ascii wide
        $c2 = "DISCONNECT" ascii wide

    condition:
        for any i in (1..#anchor) : ( for all of ($h*, $c*) : ($ in (@anchor[i] - 8192 .. @anchor[i] + 8192)) )
}
