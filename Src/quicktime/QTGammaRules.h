#pragma once
// The gamma rules of the installed image codecs: whether a codec's frames are gamma-tagged, the gamma
// value attached to buffers, and the pixel formats its frames decode into. Built from the installed
// decompressors and compressors, then adjusted by the rules file in the shared "Common" folder, which is
// written from the built-in text when it is missing or of another version.
#include "QuickTime/MacTypes.h"
#include "tarncore/Strings.h"

#include <cstdint>
#include <list>
#include <string_view>

namespace tarncore::filesupport
{
class File;
}

namespace KestrelServer
{
struct QTGammaRule
{
    OSType mCodec;
    OSType mVendor;      // '****' in a key or a rules-file row matches any vendor
    int32_t mPlatform;   // 0 windows, 1 mactel, 2 ppc
    int32_t mDirection;  // 0 decode, 1 encode
    int32_t mVersionLow; // -1 in a key means any version
    int32_t mVersionHigh;
    int32_t mGammaTag; // 0 tag gamma, 1 do not tag
    float mCVBufferTag;
    OSType mDeepDecodeFourCC; // 0 none
    OSType mDecodeFourCC;
};

constexpr OSType kAnyGammaVendor = FOUR_CHAR_CODE("****");

// The rule answered when none matches.
QTGammaRule DefaultGammaRule();

class QTGammaRules
{
public:
    QTGammaRules();
    virtual ~QTGammaRules();
    QTGammaRules(const QTGammaRules&) = delete;
    QTGammaRules& operator=(const QTGammaRules&) = delete;

    // The first rule that matches the key, or the default rule.
    QTGammaRule GetRule(const QTGammaRule& key) const;
    const std::list<QTGammaRule>& Rules() const { return mRules; }

    // Same codec, vendor (or key vendor '****'), platform and direction, and the rule's version range
    // inside the key's (or key mVersionLow -1).
    static bool Matches(const QTGammaRule& rule, const QTGammaRule& key);
    // The first four bytes of the value's UTF-8 text, the first most significant; missing bytes are 0.
    static OSType FourCCFromString(const tarncore::utility::UTF16String& text);
    static tarncore::utility::UTF16String GetRulesFileName();

    // Overwrites the versions, tagging and formats of every rule the row matches; never adds a rule.
    void ApplyRule(const QTGammaRule& row);

    class QTGammaRulesParser;

private:
    void EnumerateQuickTimeCodecs(OSType componentType);
    bool LoadRulesFile(const tarncore::filesupport::File& file);
    // The built-in rules read from memory, for when the rules file cannot be written or read.
    void ApplyBuiltInRules(const std::string& why);
    void WriteDefaultRulesIfMissing(const tarncore::filesupport::File& file);

    std::list<QTGammaRule> mRules;
};

// The importer's rule set.
QTGammaRules& GetQTGammaRules();
// The rule of the compressor (direction 1) or decompressor (0) that QuickTime picks for a codec.
QTGammaRule GetCodecGammaRule(OSType codec, int direction);

// A code as its characters, most significant byte first, ending at the first zero byte.
std::string FourCCToString(OSType code);

// The rules text written when the file is missing: UTF-8, no byte-order mark, no terminating zero.
std::string_view BuiltInGammaRulesText();
} // namespace KestrelServer
