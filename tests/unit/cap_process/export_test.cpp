/* The built plugin as the memory scanner binds it: by file name and
 * symbol name, with only the five entry points visible. */
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/cap_process_utils.h"

namespace {

TEST(CapProcessModule, ExportsTheFiveEntryPointsOnly)
{
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the plugin's names out of the global scope.
    void *h = dlopen(KVO_BINARY_DIR "/bin/kvo_cap_process.4.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto get = (cap_get_process_info_fn)dlsym(h, "_get_process_info");
    auto init = (cap_init_process_info_fn)dlsym(h, "_init_process_info");
    auto query = (cap_query_process_info_fn)dlsym(h, "_query_process_info");
    auto pop = (cap_pop_process_info_fn)dlsym(h, "_pop_process_info");
    auto release = (cap_free_process_info_fn)dlsym(h, "_free_process_info");
    ASSERT_NE(nullptr, get);
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, query);
    ASSERT_NE(nullptr, pop);
    ASSERT_NE(nullptr, release);
    // An internal function is looked up under its plain C name and its mangled C++ name, so it
    // stays hidden whichever linkage it has.
    EXPECT_EQ(nullptr, dlsym(h, "cap_make_guid"));
    EXPECT_EQ(nullptr, dlsym(h, "_Z13cap_make_guidPKcjm"));

    process_info info{};
    ASSERT_EQ(0, get((uint32_t)getpid(), &info));
    EXPECT_EQ(getpid(), info.pid);

    ASSERT_EQ(0, init(16));
    ASSERT_GE(query((uint32_t)getpid(), 0), 1);
    process_info *first = pop();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(getpid(), first->pid);
    // The popped record is checked before this call and not touched afterwards; release also comes
    // before the module is unloaded.
    release();
    dlclose(h);
}

} // namespace
