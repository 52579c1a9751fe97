/* Windows tests: a fresh directory under the temporary directory, removed
 * with everything in it at the end of a test, and the whole-file read. */
#ifndef KVO_TEST_COMMON_TMP_DIR_WIN_H
#define KVO_TEST_COMMON_TMP_DIR_WIN_H

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* A fresh directory under the temporary directory, removed at the end. */
struct win_tmp_dir {
    std::string path;
    win_tmp_dir()
    {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (unsigned i = 0; path.empty(); i++) {
            std::filesystem::path p = base / ("kvo_test." + std::to_string(GetCurrentProcessId()) +
                                              "." + std::to_string(GetTickCount64()) + "." +
                                              std::to_string(i));
            if (std::filesystem::create_directory(p))
                path = p.string();
        }
    }
    ~win_tmp_dir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string &name) const { return path + "\\" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::ofstream(*this / name, std::ios::binary) << text;
        return *this / name;
    }
};

#endif
