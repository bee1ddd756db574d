// docs/records.md lists every record's keys; its key tables are made from the records' own key tables,
// so the document cannot drift from the code. Run with KESTREL_UPDATE_DOCS=1 to rewrite them: the
// hand-written meaning of each key is kept, and a key without one fails the test.
#include "protocol/Records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace KestrelServer;

namespace
{
// Both markers include their line break, so the text between them starts at the beginning of a
// line. They have to match the document byte for byte.
const char* const kBegin = "<!-- BEGIN generated key tables -->\n";
const char* const kEnd = "<!-- END generated key tables -->\n";

// Serves both as the printed heading and as half of the lookup key for meanings. Renaming a
// record, or turning it from read to written, therefore detaches its hand-written meanings, and
// they must be moved to the new heading by hand.
std::string Heading(const RecordDescription& record)
{
    return "### " + record.record + (record.written ? " (written into replies)" : " (read from requests)");
}

// The meaning column is written by hand: the document's own text, kept by record heading and key.
using Meanings = std::map<std::pair<std::string, std::string>, std::string>;

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Walks the tables line by line and remembers the last heading seen. Rows are recognised by a
// quoted key, which skips the column titles and the dashed separator. Should a key appear twice
// under one heading, the later row wins.
Meanings ReadMeanings(const std::string& tables)
{
    Meanings meanings;
    std::istringstream in(tables);
    std::string line, heading;
    while (std::getline(in, line))
    {
        if (line.rfind("### ", 0) == 0)
            heading = line;
        const size_t open = line.find("| \"");
        if (line.rfind("| ", 0) != 0 || open == std::string::npos)
            continue;
        // open points at the bar before the key, so open + 3 steps over the bar, the space and the
        // opening quote.
        const size_t close = line.find("\" |", open + 3);
        if (close == std::string::npos)
            continue;
        // | # | "key" | kind | rule | meaning |: the meaning lies between the fifth and the last bar.
        size_t bar = 0;
        // Finds the fifth bar: the first search starts at 0, each later one just past the previous
        // hit. In | 1 | "a.b" | text | optional | note | the fifth bar stands before note. Kind
        // and rule must not contain a bar themselves, but a meaning may, since its end is searched
        // from the right.
        for (int i = 0; i < 5 && bar != std::string::npos; ++i)
            bar = line.find('|', bar + (i == 0 ? 0 : 1));
        const size_t last = line.rfind('|');
        if (bar == std::string::npos || last <= bar)
            continue;
        meanings[{heading, line.substr(open + 3, close - open - 3)}] =
            Trim(line.substr(bar + 1, last - bar - 1));
    }
    return meanings;
}

// Produces the whole text between the markers, including the blank lines at both ends. A key
// without a known meaning gets an empty last column, which reads back as an empty string and then
// fails EveryKeyHasItsMeaning.
std::string RenderKeyTables(const Meanings& meanings)
{
    std::ostringstream out;
    for (const RecordDescription& record : DescribeAllRecords())
    {
        const std::string heading = Heading(record);
        out << "\n" << heading << "\n\n";
        out << (record.written ? "| # | key | written as | written | meaning |\n"
                               : "| # | key | accepts | absent key | meaning, unit, values; effect |\n");
        out << "|---|---|---|---|---|\n";
        int n = 0;
        for (const KeyDescription& key : record.keys)
        {
            auto found = meanings.find({heading, key.key});
            out << "| " << ++n << " | \"" << key.key << "\" | " << key.kind << " | " << key.rule << " | "
                << (found == meanings.end() ? std::string() : found->second) << " |\n";
        }
    }
    out << "\n";
    return out.str();
}

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps line ends as they are, so offsets and comparisons work on the exact bytes.
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the text between the markers and sets from and end to its offsets in document. If a
// marker is missing or they are in the wrong order, both offsets become npos and the result is
// empty.
std::string GeneratedPart(const std::string& document, size_t& from, size_t& end)
{
    const size_t begin = document.find(kBegin);
    end = document.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return from = end = std::string::npos, std::string();
    from = begin + std::string(kBegin).size();
    return document.substr(from, end - from);
}
} // namespace

TEST(RecordKeyTables, DocumentationListsExactlyTheKeysOfTheCode)
{
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/docs/records.md";
    std::string document = ReadFile(path);
    size_t from = 0, end = 0;
    const std::string tables = GeneratedPart(document, from, end);
    // Must stop the test here: replacing at npos further down would throw.
    ASSERT_NE(from, std::string::npos) << path;
    // The meanings come from the very text being compared, so a difference can only lie in
    // headings, keys, their order, kinds, rules or layout.
    const std::string generated = RenderKeyTables(ReadMeanings(tables));
    if (const char* update = std::getenv("KESTREL_UPDATE_DOCS"); update && std::string(update) == "1")
    {
        document.replace(from, end - from, generated);
        // The temporary stream is closed at the end of this statement, which flushes the file
        // before the test returns. Text outside the markers is written back unchanged.
        std::ofstream(path, std::ios::binary) << document;
        return;
    }
    EXPECT_EQ(tables, generated) << "regenerate with KESTREL_UPDATE_DOCS=1";
}

TEST(RecordKeyTables, EveryKeyHasItsMeaning)
{
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/docs/records.md";
    size_t from = 0, end = 0;
    const Meanings meanings = ReadMeanings(GeneratedPart(ReadFile(path), from, end));
    for (const RecordDescription& record : DescribeAllRecords())
        for (const KeyDescription& key : record.keys)
        {
            auto found = meanings.find({Heading(record), key.key});
            EXPECT_TRUE(found != meanings.end() && !found->second.empty())
                << Heading(record) << ": \"" << key.key << "\" has no meaning in docs/records.md";
        }
}

// A meaning that names another key (mPMPixelFormat, "inCodecData.canDelta") names one that exists, so that a
// renamed or removed key cannot leave the text pointing at nothing.
TEST(RecordKeyTables, MeaningsNameOnlyKeysThatExist)
{
    std::set<std::string> keys, fields;
    for (const RecordDescription& record : DescribeAllRecords())
        for (const KeyDescription& key : record.keys)
        {
            keys.insert(key.key);
            // Keeps the part after the last dot. Without a dot rfind gives npos, and npos + 1
            // wraps to 0, so the whole key is taken.
            fields.insert(key.key.substr(key.key.rfind('.') + 1));
        }
    const std::string path = std::string(KESTREL_SOURCE_DIR) + "/docs/records.md";
    size_t from = 0, end = 0;
    const Meanings meanings = ReadMeanings(GeneratedPart(ReadFile(path), from, end));
    // Matches bare field names such as mPMPixelFormat or m24pCompile; a capital or digit must
    // follow the m, which keeps ordinary words like "marker" out.
    const std::regex field(R"(\bm[A-Z0-9][A-Za-z0-9_]*)");
    // Matches a full key in double quotes; group 1 is the key without the quotes.
    const std::regex quoted(R"re("([A-Za-z]+\.[A-Za-z0-9_]+)")re");
    size_t named = 0;
    for (const auto& [where, text] : meanings)
    {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator();
             ++it)
        {
            ++named;
            EXPECT_TRUE(fields.count(it->str()))
                << where.first << " \"" << where.second << "\" names " << it->str();
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator();
             ++it)
        {
            ++named;
            EXPECT_TRUE(keys.count((*it)[1]))
                << where.first << " \"" << where.second << "\" names " << (*it)[1];
        }
    }
    // Guards against passing on nothing: an unreadable document or a broken pattern would leave
    // the loops above without a single check.
    EXPECT_GT(named, 50u);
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
            // The first key sets the prefix for its record. Keys without a dot have an empty
            // prefix, so a record may go entirely without one but may not mix both forms.
            if (&key == &record.keys.front())
                prefix = keyPrefix;
            EXPECT_EQ(keyPrefix, prefix) << record.record << ": " << key.key;
        }
    }
    // Adding or removing a record means changing this number as well.
    EXPECT_EQ(DescribeAllRecords().size(), 22u);
}
