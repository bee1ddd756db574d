// The QuickTime layer's parts are stacked: a part includes headers of its own folder and of the parts
// below it, never of a part above it, so the tree can be read (and split further) from the bottom up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Splits the comma-separated list and keeps its order, which is the stacking order from the lowest
// part up.
std::vector<std::string> LayerParts()
{
    std::vector<std::string> parts;
    std::stringstream list(KESTREL_QUICKTIME_LAYER_PARTS);
    for (std::string part; std::getline(list, part, ',');)
        parts.push_back(part);
    return parts;
}

TEST(QuickTimeLayerIncludes, EveryPartIncludesOnlyItselfAndThePartsBelowIt)
{
    const std::filesystem::path root = KESTREL_QUICKTIME_LAYER_DIR;
    const std::vector<std::string> parts = LayerParts();
    // A list that failed to split would leave a single part and nothing to compare.
    ASSERT_GE(parts.size(), 3u);
    std::map<std::string, size_t> level;
    // The position in the list serves as the height. With parts a, b, c the heights are 0, 1, 2,
    // so a may not include from c, while c may include from a.
    for (size_t i = 0; i < parts.size(); ++i)
        level[parts[i]] = i;

    // Captures the first folder of a quoted include. Angle brackets and names without a folder do
    // not match and are passed over.
    const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]+")");
    size_t filesRead = 0;
    std::vector<std::string> faults;
    for (const std::string& part : parts)
    {
        ASSERT_TRUE(std::filesystem::is_directory(root / part)) << part;
        for (const auto& entry : std::filesystem::directory_iterator(root / part))
        {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            ++filesRead;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
            {
                std::smatch match;
                if (!std::regex_search(line, match, include))
                    continue;
                const auto target = level.find(match[1].str());
                // A folder that is not in the list is no part and is ignored; an equal height is
                // the part's own folder.
                if (target != level.end() && target->second > level[part])
                    faults.push_back(part + "/" + entry.path().filename().string() + ":" +
                                     std::to_string(number) + " includes " + match[1].str() +
                                     ", a part above it");
            }
        }
    }
    // Keeps the test from passing because it found next to nothing to read.
    EXPECT_GT(filesRead, 40u);
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault;
}

TEST(QuickTimeLayerIncludes, NoSourceLiesOutsideAPart)
{
    const std::filesystem::path root = KESTREL_QUICKTIME_LAYER_DIR;
    // The iterator does not descend, so only files lying directly in the root are judged.
    for (const auto& entry : std::filesystem::directory_iterator(root))
    {
        const std::string ext = entry.path().extension().string();
        EXPECT_FALSE(ext == ".cpp" || ext == ".h")
            << entry.path().filename() << " belongs in one of the parts";
    }
}
} // namespace
