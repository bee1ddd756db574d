// docs/records.md lists every record's keys; its key tables are made from the records' own key tables,
// so the document cannot drift from the code. Run with KESTREL_UPDATE_DOCS=1 to rewrite them.
#include "protocol/Records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using namespace KestrelServer;

namespace
{
const char* const kBegin = "<!-- BEGIN generated key tables -->\n";
const char* const kEnd = "<!-- END generated key tables -->\n";

std::string RenderKeyTables()
{
    std::ostringstream out;
    for (const RecordDescription& record : DescribeAllRecords())
    {
        out << "\n### " << record.record
            << (record.written ? " (written into replies)" : " (read from requests)") << "\n\n";
        out << (record.written ? "| # | key | written as | written |\n"
                               : "| # | key | accepts | absent key |\n");
        out << "|---|---|---|---|\n";
        int n = 0;
        for (const KeyDescription& key : record.keys)
            out << "| " << ++n << " | \"" << key.key << "\" | " << key.kind << " | " << key.rule << " |\n";
    }
    out << "\n";
    return out.str();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

TEST(RecordKeyTables, DocumentationListsExactlyTheKeysOfTheCode)
{
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/docs/records.md";
    std::string document = ReadFile(path);
    const size_t begin = document.find(kBegin);
    const size_t end = document.find(kEnd);
    ASSERT_NE(begin, std::string::npos) << path;
    ASSERT_NE(end, std::string::npos) << path;
    const size_t from = begin + std::string(kBegin).size();
    const std::string generated = RenderKeyTables();
    if (const char* update = std::getenv("KESTREL_UPDATE_DOCS"); update && std::string(update) == "1")
    {
        document.replace(from, end - from, generated);
        std::ofstream(path, std::ios::binary) << document;
        return;
    }
    EXPECT_EQ(document.substr(from, end - from), generated) << "regenerate with KESTREL_UPDATE_DOCS=1";
}

TEST(RecordKeyTables, KeysAreUniqueWithinEachRecordAndPrefixedAsTheirRecord)
{
    for (const RecordDescription& record : DescribeAllRecords())
    {
        std::set<std::string> keys;
        std::string prefix;
        for (const KeyDescription& key : record.keys)
        {
            EXPECT_TRUE(keys.insert(key.key).second) << record.record << ": " << key.key;
            const size_t dot = key.key.find('.');
            const std::string keyPrefix = dot == std::string::npos ? "" : key.key.substr(0, dot);
            if (&key == &record.keys.front())
                prefix = keyPrefix;
            EXPECT_EQ(keyPrefix, prefix) << record.record << ": " << key.key;
        }
    }
    EXPECT_EQ(DescribeAllRecords().size(), 22u);
}
