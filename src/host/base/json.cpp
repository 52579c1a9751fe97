/* The cJSON variants of the base library.
 *
 * Context of value items: the Debian cJSON record has no field after the
 * standard ones, so cJSON_CreateString2 keeps the context in the string
 * item's valueint, which cJSON itself neither reads nor prints for strings.
 * A number item needs valueint for its own value (cJSON keeps the number
 * there as an int), so cJSON_CreateNumber2 keeps no context. The context is
 * informational only: nothing in the printed JSON depends on it.
 *
 * cJSON_Parse2: callers never delete the parsed tree. Each thread keeps the
 * last tree it parsed and deletes it at its next cJSON_Parse2 call or when
 * the thread ends, so at most one such tree per thread is alive. A tree is
 * therefore valid only until the same thread parses again. */
#include "host/obxbase.h"

#include <string.h>

namespace {

struct parsed_tree {
    cJSON *tree = nullptr;
    ~parsed_tree()
    {
        if (tree)
            cJSON_Delete(tree);
    }
};
thread_local parsed_tree t_last_parsed;

} // namespace

extern "C" cJSON *cJSON_CreateString2(const char *text, int context)
{
    cJSON *item = cJSON_CreateString(text ? text : "");
    if (item)
        item->valueint = context;
    return item;
}

extern "C" cJSON *cJSON_CreateNumber2(double number, int context)
{
    return cJSON_CreateNumber(number);
}

extern "C" cJSON *cJSON_Parse2(const char *text, char *work, int size)
{
    if (work && size > 0)
        memset(work, 0, (size_t)size);
    if (t_last_parsed.tree) {
        cJSON_Delete(t_last_parsed.tree);
        t_last_parsed.tree = nullptr;
    }
    if (!text)
        return nullptr;
    t_last_parsed.tree = cJSON_Parse(text);
    return t_last_parsed.tree;
}
