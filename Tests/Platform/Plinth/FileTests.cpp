// Files by path and the 8-bit text form of the foundation library, on real files in a scratch folder.
#include "Plinth/File.h"
#include "Plinth/Plinth.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
class ScratchFolder : public kestreltest::TempDir
{
public:
    ScratchFolder() : kestreltest::TempDir("kestrel-plinth") {}
};

std::u16string U16(const std::string& utf8)
{
    return Plinth::MakeString(utf8);
}

TEST(PlinthFile, DeleteRemovesAFileAndNothingElse)
{
    ScratchFolder folder;
    const std::string file = folder.File("movie \xC3\xA9t\xC3\xA9.mov");
    std::ofstream(file) << "data";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(Plinth::File::Delete(U16(file)));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Gone already, never there, or a folder: nothing is removed.
    EXPECT_FALSE(Plinth::File::Delete(U16(file)));
    EXPECT_FALSE(Plinth::File::Delete(U16(folder.File("missing/x.mov"))));
    EXPECT_FALSE(Plinth::File::Delete(std::u16string()));
    std::filesystem::create_directory(folder.File("empty"));
    EXPECT_FALSE(Plinth::File::Delete(U16(folder.File("empty"))));
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("empty")));
}

TEST(PlinthStrings, MakeStdStringGivesUTF8)
{
    EXPECT_EQ(Plinth::MakeStdString(u"Chapter 1"), "Chapter 1");
    EXPECT_EQ(Plinth::MakeStdString(u"\u00E9t\u00E9 \u65E5"), "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5");
    EXPECT_EQ(Plinth::MakeStdString(std::u16string()), "");
}
} // namespace
