/* A temporary directory removed with everything in it at the end of a test. */
#ifndef KVO_TEST_TMP_DIR_H
#define KVO_TEST_TMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

struct tmp_dir {
    std::string path;
    tmp_dir()
    {
        /* mkdtemp replaces the X characters in place, so the template must be a writable array and
           not a literal. */
        char t[] = "/tmp/obxbase_test.XXXXXX";
        path = mkdtemp(t);
    }
    ~tmp_dir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        /* The temporary stream is closed at the end of this statement, so the text is in the file
           when write returns. */
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
};

inline std::string read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

#endif
