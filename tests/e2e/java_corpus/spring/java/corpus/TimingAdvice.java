package corpus;

import org.aopalliance.intercept.MethodInterceptor;
import org.aopalliance.intercept.MethodInvocation;

/* Advice around the interceptor's methods (dispatcher-servlet.xml proxies
 * the interceptor bean by its interfaces), so the interceptor the handler
 * mapping calls is a JDK proxy class defined at run time. */
public class TimingAdvice implements MethodInterceptor {
    static volatile long last;

    public Object invoke(MethodInvocation call) throws Throwable {
        long start = System.nanoTime();
        try {
            return call.proceed();
        } finally {
            last = System.nanoTime() - start;
        }
    }
}
