/* A temporary directory removed with everything in it at the end of a test,
 * the whole-file read the tests compare files with, and its text as lines. */
#ifndef KVO_TEST_COMMON_TMP_DIR_H
#define KVO_TEST_COMMON_TMP_DIR_H

#include <stdlib.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct tmp_dir {
    std::string path;
#ifdef _WIN32
    /* <temp>\<name>.<pid>.<tick>.<n>, the first such name that is new. */
    explicit tmp_dir(const char *name = "kvo_test")
    {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (unsigned i = 0; path.empty() && i < 100000; i++) {
            std::filesystem::path p = base / (std::string(name) + "." + std::to_string(GetCurrentProcessId()) +
                                              "." + std::to_string(GetTickCount64()) + "." + std::to_string(i));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec))
                path = p.string();
        }
    }
#else
    /* /tmp/<name>.XXXXXX, made with mkdtemp (mode 0700). */
    explicit tmp_dir(const char *name = "kvo_test")
    {
        std::string t = std::string("/tmp/") + name + ".XXXXXX";
        path = mkdtemp(t.data());
    }
#endif
    ~tmp_dir() { std::filesystem::remove_all(path); }
    tmp_dir(const tmp_dir &) = delete;
    tmp_dir &operator=(const tmp_dir &) = delete;

    std::string operator/(const std::string &name) const { return path + "/" + name; }
    /* Writes the file name; mode, when given, is set after. Its path. */
    std::string write(const std::string &name, const std::string &text, int mode = -1) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
#ifndef _WIN32
        if (mode >= 0)
            chmod(p.c_str(), (mode_t)mode);
#endif
        return p;
    }
};

/* The whole file; empty when it cannot be read. */
inline std::string read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

/* The lines of text, without their newlines. */
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

#endif
