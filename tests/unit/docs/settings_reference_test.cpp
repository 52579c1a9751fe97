/* The configuration reference (docs/configuration.md) against the settings
 * table the readers take their ranges and defaults from: every file has a
 * chapter, every key is named in it, and a number key's line there gives its
 * range and default as the table has them. So a key, a bound or a default
 * changed in the table cannot leave the reference behind. */
#include "host/obx_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_reference()
{
    std::ifstream in(std::string(KVO_SOURCE_DIR) + "/docs/configuration.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

/* The lines of every "## NAME..." chapter, each with the heading it stands
 * under (the chapter's own, or the "###" one below it). */
struct chapter_line {
    std::string heading;
    std::string text;
};

std::vector<chapter_line> chapter_of(const std::vector<std::string> &reference, const char *name)
{
    std::vector<chapter_line> out;
    bool inside = false;
    std::string heading;
    for (const std::string &line : reference) {
        if (line.rfind("## ", 0) == 0) {
            inside = line.rfind(std::string("## ") + name, 0) == 0;
            heading = line;
            continue;
        }
        if (!inside)
            continue;
        if (line.rfind("### ", 0) == 0)
            heading = line;
        out.push_back({heading, line});
    }
    return out;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* A number written as a word of its own: "100" in "1 to 100000" is not one. */
bool names_number(const std::string &text, long long n)
{
    std::regex word("(^|[^0-9-])" + std::to_string(n) + "([^0-9]|$)");
    return std::regex_search(text, word);
}

/* The lines that speak of key in its section: the line names the key, and
 * the section too (a column or "[section]"), or stands under a heading that
 * names it, or the file has one section only. */
std::vector<std::string> key_lines(const std::vector<chapter_line> &chapter,
                                   const obx_settings_file &file, const obx_setting &k)
{
    int sections = 0;
    while (file.sections[sections] != nullptr)
        sections++;
    std::string name = (k.flags & OBX_SETTING_NUMBERED) ? std::string(k.key) + "0" : k.key;
    std::string quoted = "`" + name;
    std::string sec_col = std::string("`") + k.section + "`";
    std::string sec_ini = std::string("[") + k.section + "]";
    std::vector<std::string> out;
    for (const chapter_line &l : chapter) {
        if (!contains(l.text, quoted))
            continue;
        if (sections == 1 || contains(l.text, sec_col) || contains(l.text, sec_ini) ||
            contains(l.heading, sec_ini))
            out.push_back(l.text);
    }
    return out;
}

TEST(SettingsReference, EveryKeyIsInItsFilesChapterWithItsRangeAndDefault)
{
    std::vector<std::string> reference = lines_of(read_reference());
    ASSERT_FALSE(reference.empty()) << "docs/configuration.md cannot be read";
    int32_t count = 0;
    const obx_settings_file *files = obx_settings_files(&count);
    ASSERT_GT(count, 0);
    for (int32_t f = 0; f < count; f++) {
        const obx_settings_file &file = files[f];
        std::vector<chapter_line> chapter = chapter_of(reference, file.name);
        ASSERT_FALSE(chapter.empty()) << "no \"## " << file.name << "\" chapter";
        for (int32_t i = 0; i < file.key_count; i++) {
            const obx_setting &k = file.keys[i];
            SCOPED_TRACE(std::string(file.name) + " [" + k.section + "] " + k.key);
            std::vector<std::string> lines = key_lines(chapter, file, k);
            EXPECT_FALSE(lines.empty()) << "the key is not named in its chapter";
            if (lines.empty() || k.type != OBX_SETTING_NUMBER || (k.flags & OBX_SETTING_UNCHECKED))
                continue;
            /* One line gives the whole: lower bound, upper bound, default. */
            bool whole = false;
            for (const std::string &line : lines)
                whole = whole || (names_number(line, k.lo) && names_number(line, k.hi) &&
                                  names_number(line, k.def));
            EXPECT_TRUE(whole) << "no line of its chapter gives " << k.lo << " to " << k.hi
                               << ", default " << k.def << "; it says: " << lines[0];
        }
    }
}

} // namespace
