package corpus;

import org.springframework.stereotype.Controller;
import org.springframework.web.bind.annotation.RequestMapping;
import org.springframework.web.bind.annotation.RequestParam;
import org.springframework.web.bind.annotation.ResponseBody;

/* The application's one controller: /hello answers a plain text greeting. */
@Controller
public class HelloController {
    @RequestMapping(value = "/hello", produces = "text/plain")
    @ResponseBody
    public String hello(@RequestParam(value = "name", defaultValue = "world") String name) {
        return "hello " + name + "\n";
    }
}
