/*
 * Collects rules for the installed QuickTime codecs and answers from that list how a codec's
 * frames are tagged and decoded. Constructing a rule set first enumerates decompressors and
 * compressors, then parses the XML rules, whose rows only alter rules already in the list, so this
 * order is fixed. When the file cannot be used, the same parser runs over text compiled into the
 * program. Lookup and row application share one matching test. A process-wide count of live sets
 * decides when the qt.listgamma console command comes and goes.
 */
#include "quicktime/QTGammaRules.h"

#include "QuickTime/Components.h"
#include "QuickTime/ImageCompression.h"
#include "tarncore/Console.h"
#include "tarncore/Debug.h"
#include "tarncore/Files.h"
#include "tarncore/Preferences.h"
#include "tarncore/XmlParseHandler.h"

#include <cstdio>
#include <exception>
#include <ios>
#include <mutex>
#include <sstream>

namespace KestrelServer
{
extern const unsigned char kStrandQTCodecRules[];
extern const size_t kStrandQTCodecRulesSize;

namespace
{
using tarncore::utility::AsciiToUTF16;
using tarncore::utility::UTF16String;
using tarncore::utility::UTF16to8;

const char* const kRulesRootElement = "StrandQTCodecRules";
// Compared as text with the root element's version attribute. A file with another value is deleted
// and written anew from the built-in text, losing any edits.
const char* const kRulesVersion = "47";
const char* const kListGammaName = "qt.listgamma";
const char* const kListGammaDescription =
    "qt.listgamma - Lists the gamma rules from quicktime including our xml modifications.";
constexpr int32_t kAnyVersion = -1;
// "*" as a row's versionhigh.
constexpr int32_t kAllVersionsHigh = 0xffffff;

int gLiveRuleSets = 0;

tarncore::debug::TraceCategory& ServerTrace()
{
    static tarncore::debug::TraceCategory category("Halvex KestrelServer");
    return category;
}

// Starting rule of an installed codec: Windows platform, a version range of just the installed
// version, gamma not tagged, no deep format, argb as decode format. Rows of the rules file may
// later replace everything but codec, vendor, platform and direction.
QTGammaRule EnumeratedRule(OSType codec, OSType vendor, int32_t direction, int32_t version)
{
    return QTGammaRule{codec, vendor, 0, direction, version, version, 1, 0.0f, 0, FOUR_CHAR_CODE("argb")};
}

// A number in hexadecimal ("0x" allowed, trailing text ignored); false when the extraction fails.
bool ReadHex(const UTF16String& text, int32_t& out)
{
    // Hex extraction takes an optional 0x, so 0x10 and 10 both give 16. A value too large for
    // int32_t, such as 80000000, sets the fail bit and is refused.
    std::istringstream in(UTF16to8(text));
    in >> std::hex >> out;
    return !in.fail() && !in.bad();
}

bool ReadFloat(const UTF16String& text, float& out)
{
    std::istringstream in(UTF16to8(text));
    in >> out;
    return !in.fail() && !in.bad();
}
} // namespace

namespace qt::commands
{
namespace
{
class ListGamma : public tarncore::console::Command
{
public:
    using Command::Command;
    ~ListGamma() override = default;

    void Execute(const std::vector<UTF16String>&, std::wostream& out) override
    {
        using tarncore::console::ConsoleEndl;
        // A set of its own, so the listing shows the rules file as it is now and not as the
        // importer's set read it. The command is registered only while some set lives, so this
        // temporary one neither registers nor removes it.
        QTGammaRules fresh;
        std::list<QTGammaRule> rules = fresh.Rules();
        out << ConsoleEndl << L"------------------------" << ConsoleEndl << L"QuickTime Gamma Taggin"
            << ConsoleEndl << L"------------------------" << ConsoleEndl;
        for (const QTGammaRule& rule : rules)
        {
            out << ConsoleEndl << L"Codec =" << Wide(rule.mCodec) << L"  Vendor = " << Wide(rule.mVendor);
            switch (rule.mPlatform)
            {
            case 0:
                out << L"  Platform = Windows";
                break;
            case 1:
                out << L"  Platform = MacTel";
                break;
            case 2:
                out << L"  Platform = PPC";
                break;
            default:
                break;
            }
            out << (rule.mDirection == 0 ? L"  Direction = Decode" : L"  Direction = Encode");
            out << std::hex << L"  VersionLow = 0x" << rule.mVersionLow << L"  VersionHigh = 0x"
                << rule.mVersionHigh;
            if (rule.mGammaTag == 0)
                out << L"  Status = Tag Gamma";
            else if (rule.mGammaTag == 1)
                out << L"  Status = Don't Tag Gamma";
        }
    }

private:
    static std::wstring Wide(OSType code)
    {
        std::string text = FourCCToString(code);
        std::wstring wide;
        // The uint8_t step turns a byte such as 0xA9 into 0x00A9 instead of a sign-extended value
        // where char is signed.
        for (char c : text)
            wide.push_back(wchar_t(uint8_t(c)));
        return wide;
    }
};
} // namespace
} // namespace qt::commands

// Applies each row to the owner as its element arrives. Until a root of the right version has been
// seen, all other elements are ignored. The owner is only borrowed and must outlive the parse.
class QTGammaRules::QTGammaRulesParser : public tarncore::xml::AbstractParseHandler
{
public:
    explicit QTGammaRulesParser(QTGammaRules* owner) : mOwner(owner) {}
    ~QTGammaRulesParser() override = default;

    bool VersionMismatch() const { return mVersionMismatch; }

    void StartElement(const UTF16String& name, const tarncore::xml::AttributeMap& attributes) override
    {
        if (!mRootAccepted)
        {
            if (name != AsciiToUTF16(kRulesRootElement))
                return;
            auto version = attributes.find(u"version");
            if (version == attributes.end())
                return; // read as current, but no row applies
            if (version->second == AsciiToUTF16(kRulesVersion))
                mRootAccepted = true;
            else
                mVersionMismatch = true;
            return;
        }
        if (name != u"QTCodec")
            return;
        QTGammaRule row{};
        if (ReadRow(attributes, row))
            mOwner->ApplyRule(row);
    }

private:
    static const UTF16String* Find(const tarncore::xml::AttributeMap& attributes, const char16_t* key)
    {
        auto it = attributes.find(key);
        return it == attributes.end() ? nullptr : &it->second;
    }

    // Fills a rule from one element's attributes. It returns false at the first missing or
    // unreadable one, and the caller then drops the row whole, although row may be half filled.
    // Only deepdecodefourcc may be absent. Words are compared exactly, case included.
    static bool ReadRow(const tarncore::xml::AttributeMap& attributes, QTGammaRule& row)
    {
        const UTF16String* codec = Find(attributes, u"codec");
        const UTF16String* vendor = Find(attributes, u"vendor");
        const UTF16String* platform = Find(attributes, u"platform");
        const UTF16String* direction = Find(attributes, u"direction");
        const UTF16String* versionLow = Find(attributes, u"versionlow");
        const UTF16String* versionHigh = Find(attributes, u"versionhigh");
        const UTF16String* gammaTag = Find(attributes, u"gammatag");
        const UTF16String* cvBufferTag = Find(attributes, u"cvbuffertag");
        const UTF16String* deepDecode = Find(attributes, u"deepdecodefourcc");
        const UTF16String* decode = Find(attributes, u"decodefourcc");
        if (!decode || !codec || !vendor || !platform || !direction || !versionLow || !versionHigh ||
            !gammaTag || !cvBufferTag)
            return false;

        row.mCodec = FourCCFromString(*codec);
        row.mVendor = FourCCFromString(*vendor);
        // Enumerated rules carry platform 0 and ApplyRule does not change it, so mactel and ppc
        // rows are accepted here but match no rule.
        if (*platform == u"mactel")
            row.mPlatform = 1;
        else if (*platform == u"windows")
            row.mPlatform = 0;
        else if (*platform == u"ppc")
            row.mPlatform = 2;
        else
            return false;
        if (*direction == u"decode")
            row.mDirection = 0;
        else if (*direction == u"encode")
            row.mDirection = 1;
        else
            return false;
        if (!ReadHex(*versionLow, row.mVersionLow))
            return false;
        if (*versionHigh == u"*")
            row.mVersionHigh = kAllVersionsHigh;
        else if (!ReadHex(*versionHigh, row.mVersionHigh))
            return false;
        // The field counts the other way round from the attribute: true is stored as 0, false as
        // 1.
        if (*gammaTag == u"true")
            row.mGammaTag = 0;
        else if (*gammaTag == u"false")
            row.mGammaTag = 1;
        else
            return false;
        if (!ReadFloat(*cvBufferTag, row.mCVBufferTag))
            return false;
        row.mDeepDecodeFourCC = deepDecode ? FourCCFromString(*deepDecode) : 0;
        row.mDecodeFourCC = FourCCFromString(*decode);
        return true;
    }

    bool mRootAccepted = false;
    // Set when a root carries another version. LoadRulesFile turns it into a false result, which
    // makes the constructor replace the file.
    bool mVersionMismatch = false;
    QTGammaRules* mOwner;
};

// Also the template for lookup keys: with any vendor and version -1 already set, a caller fills in
// only codec and direction.
QTGammaRule DefaultGammaRule()
{
    return QTGammaRule{0, kAnyGammaVendor,       0, 0, kAnyVersion, kAnyVersion, 1, 0.0f,
                       0, FOUR_CHAR_CODE("argb")};
}

std::string FourCCToString(OSType code)
{
    std::string text;
    // For 0x72617700 the shifts 24, 16 and 8 give r, a and w; the zero byte then ends the text.
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        char c = char((code >> shift) & 0xff);
        if (c == '\0')
            break;
        text.push_back(c);
    }
    return text;
}

std::string_view BuiltInGammaRulesText()
{
    return std::string_view(reinterpret_cast<const char*>(kStrandQTCodecRules), kStrandQTCodecRulesSize);
}

QTGammaRules::QTGammaRules()
{
    if (gLiveRuleSets == 0)
        tarncore::console::CommandRegistry::RegisterCommand(
            AsciiToUTF16(kListGammaName), AsciiToUTF16(kListGammaDescription),
            [](const UTF16String& name, const UTF16String& description)
            { return std::make_unique<qt::commands::ListGamma>(name, description); });
    // Counted before the work that can throw. The handlers below swallow what that work throws, so
    // the object completes and its destructor lowers the count again.
    ++gLiveRuleSets;

    try
    {
        // Codecs come before the file because ApplyRule never adds a rule; on an empty list every
        // row would be lost.
        EnumerateQuickTimeCodecs(decompressorComponentType);
        EnumerateQuickTimeCodecs(compressorComponentType);

        using tarncore::filesupport::Dir;
        using tarncore::filesupport::File;
        Dir common = Dir::PrefDir().Parent().Parent().SubDir(u"Common");
        if (!common.Exists())
            common.Create();
        if (!common.Exists())
        {
            ApplyBuiltInRules("its folder " + tarncore::utility::UTF16to8(common.FullPath()) +
                              " does not exist and cannot be made");
            return;
        }

        File rulesFile(common, GetRulesFileName());
        if (!LoadRulesFile(rulesFile))
        {
            // Starts over from freshly enumerated rules. The old file has to go, since
            // WriteDefaultRulesIfMissing leaves an existing one alone; the second load then writes
            // the built-in text and reads it back. If that returns false too, the rules are parsed
            // from memory.
            mRules.clear();
            EnumerateQuickTimeCodecs(decompressorComponentType);
            EnumerateQuickTimeCodecs(compressorComponentType);
            rulesFile.Delete();
            if (!LoadRulesFile(rulesFile))
                ApplyBuiltInRules(tarncore::utility::UTF16to8(rulesFile.FullPath()) + " cannot be written");
        }
        return;
    }
    catch (const tarncore::filesupport::file_exception& e)
    {
        // File errors fall back to the built-in text, whereas the handlers below keep the list as
        // it stands.
        ServerTrace().Trace("tarncore::file_exception caught", 0);
        ApplyBuiltInRules(e.what());
    }
    catch (const std::exception&)
    {
        // A rules file that was read but is malformed keeps the rows before the fault.
        ServerTrace().Trace("tarncore::std::exception caught", 0);
    }
    catch (...)
    {
        ServerTrace().Trace("An unknown exception caught", 0);
    }
}

void QTGammaRules::ApplyBuiltInRules(const std::string& why)
{
    // The built-in rules are compiled in: a rules file that cannot be used never costs the codecs their deep
    // and Y'CbCr formats. Said once a process, whatever the trace settings.
    static std::once_flag told;
    // Only the first reason is printed. A later set that fails in the same process stays silent
    // but still gets the built-in rules.
    std::call_once(told,
                   [&why]
                   {
                       std::fprintf(stderr,
                                    "KestrelServer: the codec gamma rules file is not used (%s); the "
                                    "built-in rules apply\n",
                                    why.c_str());
                   });
    try
    {
        // An interrupted load may already have changed some rules, so the list is rebuilt before
        // the built-in rows are applied.
        mRules.clear();
        EnumerateQuickTimeCodecs(decompressorComponentType);
        EnumerateQuickTimeCodecs(compressorComponentType);
        QTGammaRulesParser handler(this);
        std::unique_ptr<tarncore::xml::DocumentParser> parser = tarncore::xml::GetParser(handler);
        parser->ParseText(std::string(BuiltInGammaRulesText()));
    }
    catch (...)
    {
        ServerTrace().Trace("An unknown exception caught", 0);
    }
}

QTGammaRules::~QTGammaRules()
{
    if (gLiveRuleSets == 1)
        tarncore::console::CommandRegistry::UnregisterCommand(AsciiToUTF16(kListGammaName));
    --gLiveRuleSets;
}

// The test is one-sided: wildcards count only in the key, so the arguments must not be swapped. A
// rule for 0x10002 to 0x10002 lies inside a key of 0x10000 to 0x1ffff, but a rule for 0x0 to
// 0xffffff does not. With a key low of -1, the key's high is not looked at.
bool QTGammaRules::Matches(const QTGammaRule& rule, const QTGammaRule& key)
{
    if (rule.mCodec != key.mCodec)
        return false;
    if (rule.mVendor != key.mVendor && key.mVendor != kAnyGammaVendor)
        return false;
    if (rule.mPlatform != key.mPlatform || rule.mDirection != key.mDirection)
        return false;
    return key.mVersionLow == kAnyVersion ||
           (rule.mVersionLow >= key.mVersionLow && rule.mVersionHigh <= key.mVersionHigh);
}

QTGammaRule QTGammaRules::GetRule(const QTGammaRule& key) const
{
    // List order decides between several matches: of two installed versions of a codec, a key with
    // version -1 gets the one enumerated first.
    for (const QTGammaRule& rule : mRules)
        if (Matches(rule, key))
            return rule;
    return DefaultGammaRule();
}

OSType QTGammaRules::FourCCFromString(const UTF16String& text)
{
    std::string bytes = UTF16to8(text);
    OSType code = 0;
    // Short text is padded at the low end, so raw becomes 0x72617700. The uint8_t cast keeps a
    // byte above 0x7f from setting the bits of those before it.
    for (size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < bytes.size() ? uint8_t(bytes[i]) : 0);
    return code;
}

UTF16String QTGammaRules::GetRulesFileName()
{
    return AsciiToUTF16("StrandQTCodecRules") + tarncore::config::GetSuiteClientVersion(true, false) +
           AsciiToUTF16(".xml");
}

void QTGammaRules::ApplyRule(const QTGammaRule& row)
{
    for (QTGammaRule& rule : mRules)
    {
        if (!Matches(rule, row))
            continue;
        // The rule takes over the row's range, so row order counts. Once a row for 0x0 to 0xffffff
        // has hit a rule for 0x10002, the rule spans that whole range, and a later row for 0x10000
        // to 0x1ffff no longer matches it. A later row of equal or wider range still does.
        rule.mVersionLow = row.mVersionLow;
        rule.mVersionHigh = row.mVersionHigh;
        rule.mGammaTag = row.mGammaTag;
        rule.mCVBufferTag = row.mCVBufferTag;
        rule.mDeepDecodeFourCC = row.mDeepDecodeFourCC;
        rule.mDecodeFourCC = row.mDecodeFourCC;
    }
}

void QTGammaRules::EnumerateQuickTimeCodecs(OSType componentType)
{
    ComponentDescription looking{componentType, 0, 0, 0, cmpIsMissing};
    for (Component component = FindNextComponent(nullptr, &looking); component;
         component = FindNextComponent(component, &looking))
    {
        ComponentDescription description{};
        if (GetComponentInfo(component, &description, nullptr, nullptr, nullptr) != noErr)
            return;
        // The version is asked of an open instance, so each component is opened briefly; one that
        // does not open gets no rule.
        ComponentInstance instance = OpenComponent(component);
        if (!instance)
            continue;
        auto version = int32_t(CallComponentVersion(instance));
        CloseComponent(instance);
        QTGammaRule rule = EnumeratedRule(description.componentSubType, description.componentManufacturer,
                                          componentType == decompressorComponentType ? 0 : 1, version);
        bool known = false;
        // The new rule serves as the key, so a component is normally dropped only if codec,
        // vendor, direction and version are all in the list already. Another version of the same
        // codec gets its own rule.
        for (const QTGammaRule& existing : mRules)
            known = known || Matches(existing, rule);
        if (!known)
            mRules.push_back(rule);
    }
}

void QTGammaRules::WriteDefaultRulesIfMissing(const tarncore::filesupport::File& file)
{
    // An existing file is left untouched, so edits made by hand last until its version no longer
    // agrees.
    if (file.Exists())
        return;
    // Written whole under a temporary name and then renamed, so no half-written file is ever kept.
    tarncore::filesupport::OPlatformByteStream stream(
        file, tarncore::filesupport::OPlatformByteStream::kReplaceAtomically);
    std::string_view text = BuiltInGammaRulesText();
    stream.WriteBlock(text.data(), text.size());
    stream.Commit();
}

// False means that no file is there even after the write attempt, or that its root has another
// version. Exceptions from writing or parsing pass through to the constructor, which treats them
// differently.
bool QTGammaRules::LoadRulesFile(const tarncore::filesupport::File& file)
{
    WriteDefaultRulesIfMissing(file);
    if (!file.Exists())
        return false;
    QTGammaRulesParser handler(this);
    std::unique_ptr<tarncore::xml::DocumentParser> parser = tarncore::xml::GetParser(handler);
    parser->ParseFile(file.FullPath());
    return !handler.VersionMismatch();
}

QTGammaRules& GetQTGammaRules()
{
    // Built at the first call, which StartUpQuicktime makes once QuickTime is running, because the
    // enumeration needs it.
    static QTGammaRules rules;
    return rules;
}

QTGammaRule GetCodecGammaRule(OSType codec, int direction)
{
    // A second set, separate from the one in GetQTGammaRules and kept after the first call, so
    // later changes to the rules file do not reach it.
    static QTGammaRules rules;
    QTGammaRule key = DefaultGammaRule();
    key.mCodec = codec;
    key.mDirection = direction;
    CodecComponent compressor = nullptr;
    ComponentDescription description{};
    // If any of these steps fails, the vendor stays the wildcard and the first rule for the codec
    // and direction is taken.
    if (FindCodec(codec, anyCodec, &compressor, nullptr) == noErr && compressor &&
        GetComponentInfo(compressor, &description, nullptr, nullptr, nullptr) == noErr)
        key.mVendor = description.componentManufacturer;
    return rules.GetRule(key);
}
} // namespace KestrelServer
