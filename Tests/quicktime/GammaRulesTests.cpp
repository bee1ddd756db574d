/*
 * Checks how QTGammaRules makes rules from the installed codec components and then adjusts them
 * with the rows of an XML rules file, or of the built-in text when the file is absent, has another
 * version or cannot be used. A test replaces the component registry, may write a rules file into
 * the preferences folder, and then constructs QTGammaRules. The constructor reads both, so they
 * have to be in place before it runs. Rules are then fetched with a partly filled key and compared
 * field by field. The closing test covers the conversions between strings and four-character
 * codes.
 */
#include "QuicktimeTestSupport.h"
#include "quicktime/QTGammaRules.h"

#include <fstream>
#include <sstream>

using namespace qttest;
using KestrelServer::QTGammaRule;
using KestrelServer::QTGammaRules;

namespace
{
// Version 47 is the one accepted: a file with version 46 is replaced by the built-in text.
const std::string kRoot47 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StrandQTCodecRules version='47'>\n";
const std::string kEnd = "</StrandQTCodecRules>\n";

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps the bytes as they are on disk, which the exact comparisons need. A file
    // that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // An ofstream creates no folders, so missing parents are made first. The unnamed stream closes
    // at the end of its statement, so the text is complete before a QTGammaRules reads it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The codec is inserted as given, so a code that ends in a space, such as 'big ', must be passed
// with it.
std::string Row(const std::string& codec, const std::string& rest)
{
    return "\t<QTCodec codec='" + codec + "' " + rest + " />\n";
}

// The one rule of a codec and direction (any vendor, any version).
QTGammaRule RuleOf(const QTGammaRules& rules, OSType codec, int direction)
{
    // The default rule has vendor '****' and version -1, which match anything. If nothing matches,
    // GetRule hands back a default rule with codec 0, so a failed lookup shows up in the codec
    // comparison.
    QTGammaRule key = KestrelServer::DefaultGammaRule();
    key.mCodec = codec;
    key.mDirection = direction;
    return rules.GetRule(key);
}

// Mind the sense of gammaTag: a row with gammatag='true' gives 0 and one with 'false' gives 1,
// which is also the value of a rule that no row has changed. `what` names the case in a failure
// message, since the same checks run for many rows.
void ExpectRule(const QTGammaRule& rule, OSType codec, OSType vendor, int direction, int32_t low,
                int32_t high, int32_t gammaTag, float cv, OSType deep, OSType decode, const char* what)
{
    EXPECT_EQ(rule.mCodec, codec) << what;
    EXPECT_EQ(rule.mVendor, vendor) << what;
    EXPECT_EQ(rule.mPlatform, 0) << what;
    EXPECT_EQ(rule.mDirection, direction) << what;
    EXPECT_EQ(rule.mVersionLow, low) << what;
    EXPECT_EQ(rule.mVersionHigh, high) << what;
    EXPECT_EQ(rule.mGammaTag, gammaTag) << what;
    EXPECT_FLOAT_EQ(rule.mCVBufferTag, cv) << what;
    EXPECT_EQ(rule.mDeepDecodeFourCC, deep) << what;
    EXPECT_EQ(rule.mDecodeFourCC, decode) << what;
}

class GammaRules : public ::testing::Test
{
protected:
    // The replaced registry is shared by the whole process, so it is put back before another test
    // runs.
    void TearDown() override { QTLayer::RestoreComponentRegistry(); }
    PreferencesFolder preferences;
};

// The rows written by these tests reach this vendor through the wildcard '****'.
const OSType kVendor = C("Kstl");
} // namespace

TEST_F(GammaRules, MissingRulesFileIsWrittenWholeFromTheBuiltInText)
{
    // Without components there are no rules to adjust, yet the constructor still has to write the
    // file.
    QTLayer::ReplaceComponentRegistry({});
    {
        QTGammaRules rules;
        EXPECT_TRUE(rules.Rules().empty());
    }
    std::string text = ReadFile(preferences.RulesFile());
    std::string_view builtIn = KestrelServer::BuiltInGammaRulesText();
    // The length comes first and is fatal, so a truncated file stops the test here instead of
    // printing two long texts.
    ASSERT_EQ(text.size(), 45446u);
    EXPECT_EQ(text, std::string(builtIn));
    // A reverse search from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_NE(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), std::string::npos);
    EXPECT_NE(text.find("<StrandQTCodecRules version='47'>\n"), std::string::npos);

    size_t rows = 0, withoutDeep = 0, comments = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("\t<QTCodec ", 0) == 0)
        {
            ++rows;
            // Adds 1 for a row that names no deep format. With 248 rows and 144 of these, 104 rows
            // do name one.
            withoutDeep += line.find("deepdecodefourcc") == std::string::npos;
            // The built-in rows make no difference between codec versions: each one covers the
            // range from 0 up to '*'.
            EXPECT_NE(line.find("versionlow='0x00000' versionhigh='*'"), std::string::npos) << line;
        }
        comments += line.rfind("<!--", 0) == 0;
    }
    EXPECT_EQ(rows, 248u);
    EXPECT_EQ(withoutDeep, 144u);
    EXPECT_EQ(comments, 13u);
    for (const char* quoted :
         {"<QTCodec codec='apch' vendor='****' platform='windows' direction='decode' versionlow='0x00000' "
          "versionhigh='*' gammatag='false' cvbuffertag='2.2' deepdecodefourcc='v210' decodefourcc='2vuy' />",
          "<QTCodec codec='jpeg' vendor='****' platform='windows' direction='decode' versionlow='0x00000' "
          "versionhigh='*' gammatag='true' cvbuffertag='0' decodefourcc='2vuy' />",
          "<!-- Rules to determine if a Strand application tags gamma to QT movies or uses tagged gamma from "
          "QT "
          "movies"})
        EXPECT_NE(text.find(quoted), std::string::npos) << quoted;
    // Written under a temporary name and renamed: nothing else is left in the folder.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(preferences.Common()))
        entries += entry.is_regular_file() || entry.is_directory();
    EXPECT_EQ(entries, 1u);
}

TEST_F(GammaRules, BuiltInRowsAdjustTheInstalledCodecs)
{
    // An 'imdc' component yields a rule of direction 0, for decoding, and an 'imco' component one
    // of direction 1, for encoding. That is why 'jpeg' appears twice and gives two separate rules.
    QTLayer::ReplaceComponentRegistry(
        {FakeComponent(C("imdc"), C("apch"), kVendor, 0x10000), FakeComponent(C("imdc"), C("jpeg"), kVendor),
         FakeComponent(C("imco"), C("jpeg"), kVendor), FakeComponent(C("imdc"), C("xd59"), C("CBNx")),
         FakeComponent(C("imdc"), C("r210"), kVendor),
         FakeComponent(C("imdc"), C("zzzz"), kVendor, 0x20000)});
    QTGammaRules rules;
    // Rows change rules but add none: six components leave six rules, although the text holds 248
    // rows.
    ASSERT_EQ(rules.Rules().size(), 6u);
    struct Case
    {
        const char* what;
        OSType codec;
        OSType vendor;
        int direction;
        int32_t low, high, gammaTag;
        float cv;
        OSType deep, decode;
    };
    // For 'apch' the component version 0x10000 gives way to the row's range 0 to 0xffffff,
    // gammatag='false' becomes 1, and the formats become 'v210' and '2vuy'. No row names 'zzzz',
    // so both bounds stay at its own version 0x20000 and the other fields keep their starting
    // values 1, 0, 0 and 'argb'.
    const Case cases[] = {
        {"apch decode", C("apch"), kVendor, 0, 0, 0xffffff, 1, 2.2f, C("v210"), C("2vuy")},
        {"jpeg decode tags gamma", C("jpeg"), kVendor, 0, 0, 0xffffff, 0, 0.0f, 0, C("2vuy")},
        {"jpeg encode does not", C("jpeg"), kVendor, 1, 0, 0xffffff, 1, 0.0f, 0, C("2vuy")},
        {"the vendor row comes last and wins", C("xd59"), C("CBNx"), 0, 0, 0xffffff, 1, 2.2f, 0, C("2vuy")},
        {"r210 decode", C("r210"), kVendor, 0, 0, 0xffffff, 0, 2.2f, C("b64a"), C("argb")},
        {"a codec without rows stays as enumerated", C("zzzz"), kVendor, 0, 0x20000, 0x20000, 1, 0.0f, 0,
         C("argb")},
    };
    for (const Case& c : cases)
        ExpectRule(RuleOf(rules, c.codec, c.direction), c.codec, c.vendor, c.direction, c.low, c.high,
                   c.gammaTag, c.cv, c.deep, c.decode, c.what);
}

TEST_F(GammaRules, RulesFileOfTheRightVersionWinsAndIsKept)
{
    // Differs from the built-in 'apch' row in gamma tag, buffer tag and both formats, so each of
    // these fields shows which text was applied. Leaving out the deep format must give 0, not the
    // built-in 'v210'.
    std::string own =
        kRoot47 +
        Row("apch", "vendor='****' platform='windows' direction='decode' versionlow='0' versionhigh='*' "
                    "gammatag='true' cvbuffertag='1.8' decodefourcc='yuvs'") +
        kEnd;
    WriteFile(preferences.RulesFile(), own);
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("apch"), kVendor, 0x10000)});
    QTGammaRules rules;
    ExpectRule(RuleOf(rules, C("apch"), 0), C("apch"), kVendor, 0, 0, 0xffffff, 0, 1.8f, 0, C("yuvs"),
               "own file");
    // An accepted file must come through unchanged, byte for byte, so that a user's own rules
    // survive.
    EXPECT_EQ(ReadFile(preferences.RulesFile()), own);
}

TEST_F(GammaRules, RulesFileOfAnotherVersionIsReplacedByTheBuiltInText)
{
    // Carries the same row as an accepted file would. If it were still applied, the rule would
    // show 0, 1.8 and 'yuvs' instead of the built-in values.
    WriteFile(preferences.RulesFile(),
              "<StrandQTCodecRules version='46'>\n" +
                  Row("apch",
                      "vendor='****' platform='windows' direction='decode' versionlow='0' versionhigh='*' "
                      "gammatag='true' cvbuffertag='1.8' decodefourcc='yuvs'") +
                  kEnd);
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("apch"), kVendor, 0x10000)});
    QTGammaRules rules;
    // The replacement happens inside the constructor, so the new text is already on disk here.
    EXPECT_EQ(ReadFile(preferences.RulesFile()), std::string(KestrelServer::BuiltInGammaRulesText()));
    ASSERT_EQ(rules.Rules().size(), 1u);
    ExpectRule(RuleOf(rules, C("apch"), 0), C("apch"), kVendor, 0, 0, 0xffffff, 1, 2.2f, C("v210"), C("2vuy"),
               "built-in rows after the replacement");
}

TEST_F(GammaRules, RowsAreReadAttributeByAttributeAndBadRowsSkipped)
{
    // Lacks decodefourcc on purpose: without it a row is dropped, so the cases add it or leave it
    // out. The values 'true' and 2.5 differ from the untouched 1 and 0, which makes an applied row
    // visible.
    const std::string good =
        "vendor='****' platform='windows' direction='decode' versionlow='0x0' versionhigh='*' "
        "gammatag='true' cvbuffertag='2.5'";
    struct Case
    {
        const char* what;
        std::string row;
        // When false, the rule must keep its enumerated values, and `high` and `deep` are not
        // looked at.
        bool applies;
        int32_t high;
        OSType deep;
    };
    // One unusable attribute drops the whole row, not just that field; a missing deep format is
    // the exception and counts as 0. Numbers are read as far as they go: '0x2ffffzz' gives
    // 0x2ffff, while 'zz' has no digit to start from and fails. A well-formed row still has to fit
    // the rule's platform and vendor, so 'mactel' and 'else' change nothing.
    const Case cases[] = {
        {"a full row", Row("tst1", good + " deepdecodefourcc='v210' decodefourcc='2vuy'"), true, 0xffffff,
         C("v210")},
        {"no deep format gives 0", Row("tst1", good + " decodefourcc='2vuy'"), true, 0xffffff, 0},
        {"no decode format drops the row", Row("tst1", good + " deepdecodefourcc='v210'"), false, 0, 0},
        {"gammatag yes",
         Row("tst1", "vendor='****' platform='windows' direction='decode' versionlow='0' "
                     "versionhigh='*' gammatag='yes' cvbuffertag='2.5' decodefourcc='2vuy'"),
         false, 0, 0},
        {"unreadable versionlow",
         Row("tst1", "vendor='****' platform='windows' direction='decode' versionlow='zz' "
                     "versionhigh='*' gammatag='true' cvbuffertag='2.5' decodefourcc='2vuy'"),
         false, 0, 0},
        {"hex versionhigh with trailing text",
         Row("tst1", "vendor='****' platform='windows' direction='decode' "
                     "versionlow='0' versionhigh='0x2ffffzz' gammatag='true' "
                     "cvbuffertag='2.5' decodefourcc='2vuy'"),
         true, 0x2ffff, 0},
        {"unreadable cvbuffertag",
         Row("tst1", "vendor='****' platform='windows' direction='decode' versionlow='0' "
                     "versionhigh='*' gammatag='true' cvbuffertag='x' decodefourcc='2vuy'"),
         false, 0, 0},
        {"unknown platform",
         Row("tst1", "vendor='****' platform='linux' direction='decode' versionlow='0' "
                     "versionhigh='*' gammatag='true' cvbuffertag='1' decodefourcc='2vuy'"),
         false, 0, 0},
        {"a mactel row changes no enumerated rule",
         Row("tst1", "vendor='****' platform='mactel' direction='decode' versionlow='0' versionhigh='*' "
                     "gammatag='true' cvbuffertag='1' decodefourcc='2vuy'"),
         false, 0, 0},
        {"another vendor",
         Row("tst1", "vendor='else' platform='windows' direction='decode' versionlow='0' "
                     "versionhigh='*' gammatag='true' cvbuffertag='1' decodefourcc='2vuy'"),
         false, 0, 0},
    };
    // One registry serves all the cases; the file is rewritten and the rules are built anew for
    // each, so no row carries over into the next case.
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("tst1"), kVendor, 0x10000)});
    for (const Case& c : cases)
    {
        WriteFile(preferences.RulesFile(), kRoot47 + c.row + kEnd);
        QTGammaRules rules;
        QTGammaRule rule = RuleOf(rules, C("tst1"), 0);
        if (c.applies)
            ExpectRule(rule, C("tst1"), kVendor, 0, 0, c.high, 0, 2.5f, c.deep, C("2vuy"), c.what);
        else
            ExpectRule(rule, C("tst1"), kVendor, 0, 0x10000, 0x10000, 1, 0.0f, 0, C("argb"), c.what);
    }
}

TEST_F(GammaRules, RowsOutsideAnAcceptedRootHaveNoEffect)
{
    // Would turn the gamma tag from 1 to 0 if it were applied, so that single field is enough to
    // tell.
    const std::string row =
        Row("tst1", "vendor='****' platform='windows' direction='decode' versionlow='0' "
                    "versionhigh='*' gammatag='true' cvbuffertag='2' decodefourcc='2vuy'");
    struct Case
    {
        const char* what;
        std::string text;
    };
    // In the first case the accepted root does exist, but the row stands before it and so does not
    // count. Unlike a root with version 46, none of these makes the file be replaced.
    const Case cases[] = {
        {"a row before the root",
         "<Wrapper>" + row + "<StrandQTCodecRules version='47'></StrandQTCodecRules></Wrapper>"},
        {"a root without version", "<StrandQTCodecRules>\n" + row + kEnd},
        {"a root of another name", "<CodecRules version='47'>\n" + row + "</CodecRules>\n"},
    };
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("tst1"), kVendor, 0x10000)});
    for (const Case& c : cases)
    {
        WriteFile(preferences.RulesFile(), c.text);
        QTGammaRules rules;
        EXPECT_EQ(RuleOf(rules, C("tst1"), 0).mGammaTag, 1) << c.what;
        EXPECT_EQ(ReadFile(preferences.RulesFile()), c.text) << c.what; // kept as it is
    }
}

TEST_F(GammaRules, MalformedFileKeepsTheRowsBeforeTheFaultAndTracesTheException)
{
    // The first row is complete before the parser meets the broken one, so its effect has to
    // remain.
    WriteFile(preferences.RulesFile(),
              kRoot47 +
                  Row("tst1",
                      "vendor='****' platform='windows' direction='decode' versionlow='0' versionhigh='*' "
                      "gammatag='true' cvbuffertag='2' decodefourcc='2vuy'") +
                  "\t<QTCodec codec='tst1' <<< broken\n");
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("tst1"), kVendor, 0x10000)});
    // The rules are built inside the capture because the exception is caught and traced while the
    // constructor runs; it must not reach the caller.
    std::string trace = CaptureTrace("Halvex KestrelServer",
                                     []
                                     {
                                         QTGammaRules rules;
                                         EXPECT_EQ(RuleOf(rules, C("tst1"), 0).mGammaTag, 0);
                                     });
    EXPECT_NE(trace.find("<Halvex KestrelServer> 0 tarncore::std::exception caught\r\n"), std::string::npos)
        << trace;
}

TEST_F(GammaRules, AFolderOrFileThatCannotBeUsedLeavesTheBuiltInRulesInForce)
{
    struct Case
    {
        const char* what;
        // Puts the obstacle in place; it runs on an empty preferences root, before the rules are
        // built.
        std::function<void()> spoil;
    };
    const Case cases[] = {
        // "Halvex" is a file, so no folder can be made below it.
        {"the Common folder cannot be made", [this] { WriteFile(preferences.Root() + "/Halvex", "not a folder"); }},
        // A folder where the rules file should be: neither readable nor replaceable as a file.
        {"the rules file cannot be read",
         [this] { std::filesystem::create_directories(preferences.RulesFile()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case needs a clean root: the plain file "Halvex" left by the first would keep the
        // second from creating its folders.
        std::filesystem::remove_all(preferences.Root());
        std::filesystem::create_directories(preferences.Root());
        c.spoil();
        QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("apch"), kVendor, 0x10000)});
        std::string trace = CaptureTrace("Halvex KestrelServer",
                                         []
                                         {
                                             QTGammaRules rules;
                                             // These values can come from the built-in text alone,
                                             // as neither case leaves a readable rules file.
                                             ExpectRule(RuleOf(rules, C("apch"), 0), C("apch"), kVendor, 0, 0,
                                                        0xffffff, 1, 2.2f, C("v210"), C("2vuy"),
                                                        "as the built-in rows say");
                                         });
        // Both obstacles end in the same kind of exception, which is traced and not passed on.
        EXPECT_NE(trace.find("<Halvex KestrelServer> 0 tarncore::file_exception caught\r\n"),
                  std::string::npos)
            << trace;
    }
}

TEST_F(GammaRules, LookupsMatchByCodecVendorPlatformDirectionAndVersionRange)
{
    // The order matters, since a lookup with wildcards returns the first match. The last version,
    // 0x1000000, is one more than the 0xffffff that '*' stands for.
    QTLayer::ReplaceComponentRegistry(
        {FakeComponent(C("imdc"), C("tst1"), C("vnd1"), 0x10000),
         FakeComponent(C("imdc"), C("tst1"), C("vnd1"), 0x10000), // same: one rule
         FakeComponent(C("imdc"), C("tst1"), C("vnd1"), 0x20000),
         FakeComponent(C("imdc"), C("tst1"), C("vnd2"), 0x30000),
         FakeComponent(C("imco"), C("tst1"), C("vnd1"), 0x40000),
         FakeComponent(C("imdc"), C("big "), C("vnd1"), 0x1000000)});
    WriteFile(preferences.RulesFile(), kRoot47 +
                                           Row("big ", "vendor='****' platform='windows' direction='decode' "
                                                       "versionlow='0' versionhigh='*' gammatag='true' "
                                                       "cvbuffertag='2' decodefourcc='2vuy'") +
                                           kEnd);
    QTGammaRules rules;
    // Six components give five rules, because the two that agree in type, codec, vendor and
    // version share one.
    ASSERT_EQ(rules.Rules().size(), 5u);
    // Builds a lookup key for 'tst1'; a version bound of -1 leaves the version open.
    auto key = [](OSType vendor, int direction, int32_t low, int32_t high)
    {
        QTGammaRule k = KestrelServer::DefaultGammaRule();
        k.mCodec = C("tst1");
        k.mVendor = vendor;
        k.mDirection = direction;
        k.mVersionLow = low;
        k.mVersionHigh = high;
        return k;
    };
    struct Case
    {
        const char* what;
        QTGammaRule key;
        OSType vendor;
        int32_t version; // of the rule found; -1 for the default rule
    };
    // The range 0x18000 to 0x28000 passes over 0x10000 and takes 0x20000. The range 0x50000 to
    // 0x60000 holds neither, so the default rule comes back. With direction 1 the decoder rules
    // are skipped and 0x40000 is found, although it was enumerated late.
    const Case cases[] = {
        {"any vendor, any version: the first enumerated", key(C("****"), 0, -1, -1), C("vnd1"), 0x10000},
        {"by vendor", key(C("vnd2"), 0, -1, -1), C("vnd2"), 0x30000},
        {"a range holding only the second version", key(C("vnd1"), 0, 0x18000, 0x28000), C("vnd1"), 0x20000},
        {"a range holding no version", key(C("vnd1"), 0, 0x50000, 0x60000), C("****"), -1},
        {"the compressor", key(C("****"), 1, -1, -1), C("vnd1"), 0x40000},
        {"an unknown vendor", key(C("none"), 0, -1, -1), C("****"), -1},
    };
    for (const Case& c : cases)
    {
        QTGammaRule found = rules.GetRule(c.key);
        EXPECT_EQ(found.mVendor, c.vendor) << c.what;
        // No row in the file names 'tst1', so the lower bound is still the component's own version
        // and identifies the rule.
        EXPECT_EQ(found.mVersionLow, c.version) << c.what;
        EXPECT_EQ(found.mCodec, c.version == -1 ? 0u : C("tst1")) << c.what;
    }
    // "*" stands for 0xffffff, so a component version above it is not covered.
    EXPECT_EQ(RuleOf(rules, C("big "), 0).mGammaTag, 1);
    EXPECT_EQ(RuleOf(rules, C("big "), 0).mVersionHigh, 0x1000000);
}

TEST_F(GammaRules, CodecRuleComesFromThePickedCompressorsVendor)
{
    // Compressor and decompressor have different vendors, so a lookup that ignored the direction
    // could come back with 'othr'.
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imco"), C("apch"), kVendor, 0x10000),
                                       FakeComponent(C("imdc"), C("apch"), C("othr"), 0x10000)});
    QTGammaRule rule = KestrelServer::GetCodecGammaRule(C("apch"), 1);
    ExpectRule(rule, C("apch"), kVendor, 1, 0, 0xffffff, 1, 2.2f, C("v210"), C("2vuy"), "compressor rule");
    // With no compressor for the codec there is no vendor to look for, and the result is the
    // default rule.
    QTGammaRule none = KestrelServer::GetCodecGammaRule(C("zzzz"), 1);
    EXPECT_EQ(none.mCodec, 0u);
    EXPECT_EQ(none.mVendor, C("****"));
}

TEST(GammaRuleCodes, FourCCFromStringTakesFourBytesPaddingWithZeros)
{
    struct Case
    {
        std::u16string text;
        OSType expected;
    };
    // The four bytes are counted after conversion to UTF-8. "ab" gives 61 62 and two zero bytes;
    // the accented letter takes two bytes, c3 a9, so with 61 after it there is room for one zero.
    // Longer text is cut after the fourth byte.
    const Case cases[] = {
        {u"apch", C("apch")},      {u"abcdef", C("abcd")}, {u"ab", 0x61620000u}, {u"", 0u},
        {u"\u00e9a", 0xc3a96100u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QTGammaRules::FourCCFromString(c.text), c.expected);
    EXPECT_EQ(KestrelServer::FourCCToString(C("avc1")), "avc1");
    // The text ends at the first zero byte: 0x76 is 'v', and the 0x61 and 0x62 behind the zero are
    // dropped.
    EXPECT_EQ(KestrelServer::FourCCToString(0x76006162), "v");
    EXPECT_EQ(KestrelServer::FourCCToString(0), "");
    // The file name contains the client version, so the version is set before the name is asked
    // for.
    tarncore::config::SetClientVersion(u"11.1");
    EXPECT_EQ(QTGammaRules::GetRulesFileName(), u"StrandQTCodecRules11.1.xml");
}
