// The export's image descriptions, checked byte for byte: built-in descriptions by codec, the hand-made
// DNxHD description, the extensions each codec's encoded description receives, and when two descriptions
// count as the same.
#include "QuickTime/ICMCompression.h"
#include "QuickTime/MacMemory.h"
#include "export/ImageDescriptions.h"
#include "export/KestrelExport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace KestrelServer::Export
{
// Gives the tests a way to the settings inside a KestrelExport. It stands in the named namespace
// because a class inside this file's anonymous namespace could not be named by a declaration
// elsewhere. It holds only a reference, so the session must outlive it.
class KestrelExportTestAccess
{
public:
    explicit KestrelExportTestAccess(KestrelExport& session) : s(session) {}
    // Hands out a reference into the session, not a copy: what a test writes is what
    // MakeNativeImageDescription later reads. The reference stays good after the access object is
    // gone, so the tests call this on a temporary.
    QTStartExportData& Params() { return s.mParams; }

private:
    KestrelExport& s;
};
} // namespace KestrelServer::Export

namespace
{
using namespace KestrelServer::Export;
using KestrelServer::QTStartExportData;
using Bytes = std::vector<uint8_t>;

// Taking a reference to an array of five chars makes the compiler refuse a literal that is not
// four characters plus its terminator. Codes padded with a space, such as "dvc ", must therefore
// be written with the space.
constexpr OSType C(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

// Lays out each number as four bytes, high byte first, as the extensions store them. The elements
// are 64 bits wide so that signed and unsigned 32-bit values both fit without narrowing; only the
// low 32 bits are kept. BE32({1416}) gives 00 00 05 88.
Bytes BE32(std::initializer_list<int64_t> values)
{
    Bytes out;
    for (int64_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(uint32_t(v) >> shift));
    return out;
}

// The characters alone, with neither a length byte nor a terminator, so "ACLR0001" adds exactly
// eight bytes to an expected extension.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Joins two byte runs. The left side is taken by value and grown, so a chain such as Text + BE32 +
// zeros builds up from left to right and leaves its operands as they were.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The extensions in order, as (type, data).
std::vector<std::pair<OSType, Bytes>> Extensions(ImageDescriptionHandle desc)
{
    std::vector<std::pair<OSType, Bytes>> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*desc);
    // The walk ends where idSize says, so idSize is first compared with the real size of the
    // handle. A writer that grew the handle without updating idSize, or the reverse, fails in each
    // test that lists extensions.
    size_t end = size_t((*desc)->idSize);
    EXPECT_EQ(Size(end), GetHandleSize(reinterpret_cast<Handle>(desc)));
    // Extensions begin right after the 86 bytes of the fixed description. Fewer than eight bytes
    // left cannot hold another size and type, so the loop stops there.
    for (size_t at = 86; at + 8 <= end;)
    {
        // Size and type are put together byte by byte, high byte first, so the result depends
        // neither on the byte order of the machine nor on the alignment of the extension.
        uint32_t size = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) |
                        (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        OSType type = (OSType(bytes[at + 4]) << 24) | (OSType(bytes[at + 5]) << 16) |
                      (OSType(bytes[at + 6]) << 8) | bytes[at + 7];
        // The stored size counts its own 8-byte header. A 'clap' of eight numbers has size 40: its
        // data is the 32 bytes from at + 8 to at + 40, and the next extension starts at at + 40.
        out.emplace_back(type, Bytes(bytes + at + 8, bytes + at + size));
        at += size;
    }
    return out;
}

// Makes a description without extensions for the tests that add their own. The caller owns the
// handle and gives it back with Dispose.
ImageDescriptionHandle NewDescription(OSType codec, int16_t width, int16_t height, int16_t depth = 24)
{
    // The cleared handle leaves each field not set below at zero, the name and the version among
    // them. idSize gets the same constant as the allocation, which is what Extensions checks
    // before it walks.
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionStoredSize));
    (*desc)->idSize = int32_t(kImageDescriptionStoredSize);
    (*desc)->cType = codec;
    (*desc)->width = width;
    (*desc)->height = height;
    (*desc)->depth = depth;
    (*desc)->clutID = -1;
    return desc;
}

// Extensions lie in the same handle as the description, behind its fixed part, so this one call
// frees them too.
void Dispose(ImageDescriptionHandle desc)
{
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

// The name is a Pascal string: its first byte is the length and the characters follow. Reading it
// as a C string would put the length byte in front of the text.
std::string Name(const ImageDescription& d)
{
    return std::string(reinterpret_cast<const char*>(d.name) + 1, d.name[0]);
}

// What is expected of one stored description. Only the fields that differ between the entries are
// here; those that are equal for all of them are written as literals in the test.
struct BuiltIn
{
    int32_t id;
    OSType codec;
    uint32_t resvd1;
    int16_t resvd2, dataRefIndex;
    OSType vendor;
    uint32_t temporalQuality;
    int16_t width, height;
    const char* name;
};

// The ids run from 100 to 111 without a gap. The test below also expects 99 and 112 to load
// nothing, so a description added at either end needs a row here and a change to that list.
const BuiltIn kBuiltIns[] = {
    {100, C("dvc "), 0, 0, 0, C("appl"), 0x400, 720, 480, "DV/DVCPRO - NTSC"},
    {101, C("dvcp"), 0, 0, 1, C("appl"), 0, 720, 576, "DV - PAL"},
    {102, C("v210"), 0, 0, 0, C("KeyG"), 0x400, 1920, 1080, "Uncompressed 10-bit 4:2:2"},
    {103, C("2vuy"), 0, 0, 0, C("KeyG"), 0x400, 1920, 1080, "Uncompressed 8-bit 4:2:2"},
    {104, C("dvh2"), 0x19004B48, 1, 0, C("appl"), 0, 1440, 1080, "DVCPRO HD 1080p25"},
    {105, C("dvh3"), 0x0281E1B8, 1, 0, C("appl"), 0, 1280, 1080, "DVCPRO HD 1080p30"},
    {106, C("dvh5"), 0x19004384, 1, 0, C("appl"), 0, 1440, 1080, "DVCPRO HD 1080i50"},
    {107, C("dvh6"), 0x04028AAC, 1, 0, C("appl"), 0, 1280, 1080, "DVCPRO HD 1080i60"},
    {108, C("dvhq"), 0x0281E728, 1, 0, C("appl"), 0, 960, 720, "DVCPRO HD 720p50"},
    {109, C("dvhp"), 0x0281EEE8, 1, 0, C("appl"), 0, 960, 720, "DVCPRO HD 720p60"},
    {110, C("dv5n"), 0x160077B0, 1, 0, C("appl"), 0, 720, 480, "DVCPRO50 - NTSC"},
    {111, C("dv5p"), 0x16007D20, 1, 0, C("appl"), 0, 720, 576, "DVCPRO50 - PAL"},
};

// Loads each resource by its id and compares it field by field. The size of 86 shows that a
// built-in description comes without extensions; a 'clap' is added only later, by
// MakeNativeImageDescription.
TEST(BuiltInDescriptions, EachResourceLoadsAsStoredWithIdSize86)
{
    for (const BuiltIn& b : kBuiltIns)
    {
        ImageDescriptionHandle desc = nullptr;
        LoadImageDescriptionResource(desc, b.id);
        // This must stop the test on failure, since the lines after it read through the handle.
        ASSERT_NE(desc, nullptr) << b.id;
        EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(desc)), 86);
        const ImageDescription& d = **desc;
        EXPECT_EQ(d.idSize, 86);
        EXPECT_EQ(d.cType, b.codec) << b.id;
        EXPECT_EQ(uint32_t(d.resvd1), b.resvd1) << b.id;
        EXPECT_EQ(d.resvd2, b.resvd2) << b.id;
        EXPECT_EQ(d.dataRefIndex, b.dataRefIndex) << b.id;
        EXPECT_EQ(d.version, 1);
        EXPECT_EQ(d.revisionLevel, 0);
        EXPECT_EQ(OSType(d.vendor), b.vendor) << b.id;
        EXPECT_EQ(d.temporalQuality, b.temporalQuality) << b.id;
        EXPECT_EQ(d.spatialQuality, 0x400u);
        EXPECT_EQ(d.width, b.width) << b.id;
        EXPECT_EQ(d.height, b.height) << b.id;
        // Resolutions are 16.16 fixed point: 0x0048 in the high half is 72 pixels per inch, with
        // no fraction.
        EXPECT_EQ(d.hRes, 0x00480000);
        EXPECT_EQ(d.vRes, 0x00480000);
        EXPECT_EQ(d.dataSize, 0);
        EXPECT_EQ(d.frameCount, 1);
        EXPECT_EQ(Name(d), b.name);
        // The name field is 32 bytes long and must be zero behind its text. "DV - PAL" has a
        // length byte of 8, so bytes 9 to 31 are checked here.
        for (size_t i = 1 + d.name[0]; i < 32; ++i)
            EXPECT_EQ(d.name[i], 0) << b.id;
        EXPECT_EQ(d.depth, 24);
        EXPECT_EQ(d.clutID, -1);
        Dispose(desc);
    }
    // The ids just outside the stored range, then zero and a negative one.
    for (int32_t missing : {99, 112, 0, -1})
    {
        // Starts from a pointer that is not null and is never read. If the loader merely left its
        // argument alone for an unknown id, the check below would fail.
        ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(1);
        LoadImageDescriptionResource(desc, missing);
        EXPECT_EQ(desc, nullptr) << missing;
    }
}

// One export setting and the description it should lead to. Where made is false, the expected type
// and sizes are not looked at.
struct NativeCase
{
    OSType codec;
    uint32_t pmFormat;
    int32_t width, height; // the export's frame size
    bool made;
    OSType expectedType;
    int16_t expectedWidth, expectedHeight;
    Bytes clap; // empty: no extension
};

// DV and DVCPRO codecs keep the size of their built-in description whatever the export's frame
// size: 'dvc ' stays 720x480 in a 1920x1080 export. The uncompressed 'v210' and '2vuy' take the
// frame size instead, so their stored 1920x1080 becomes 1280x720 or 720x486. 'dvpp' shares the
// description of 'dvcp'.
TEST(NativeDescriptions, TheCodecPicksTheBuiltInDescriptionItsSizeAndCleanAperture)
{
    const Bytes none;
    // A 'clap' holds width, height and two offsets, each as a numerator and a denominator. 3776/3
    // is a width of about 1258.67 within 1280 coded pixels, and 41472/59 is about 702.9 within
    // 720. The frame size of 1x1 in these rows shows that nothing is taken from it.
    const NativeCase cases[] = {
        {C("dvc "), 0, 1920, 1080, true, C("dvc "), 720, 480, none},
        {C("dvpp"), 0, 1920, 1080, true, C("dvcp"), 720, 576, none},
        {C("dvcp"), 0, 1920, 1080, true, C("dvcp"), 720, 576, none},
        {C("v210"), 0, 1280, 720, true, C("v210"), 1280, 720, none},
        {C("2vuy"), 0, 720, 486, true, C("2vuy"), 720, 486, none},
        {C("dvh2"), 0, 1, 1, true, C("dvh2"), 1440, 1080, BE32({1416, 1, 1062, 1, 0, 1, 0, 1})},
        {C("dvh3"), 0, 1, 1, true, C("dvh3"), 1280, 1080, BE32({3776, 3, 1062, 1, 0, 1, 0, 1})},
        {C("dvh5"), 0, 1, 1, true, C("dvh5"), 1440, 1080, BE32({1416, 1, 1062, 1, 0, 1, 0, 1})},
        {C("dvh6"), 0, 1, 1, true, C("dvh6"), 1280, 1080, BE32({3776, 3, 1062, 1, 0, 1, 0, 1})},
        {C("dvhq"), 0, 1, 1, true, C("dvhq"), 960, 720, BE32({936, 1, 702, 1, 0, 1, 0, 1})},
        {C("dvhp"), 0, 1, 1, true, C("dvhp"), 960, 720, BE32({936, 1, 702, 1, 0, 1, 0, 1})},
        {C("dv5n"), 0, 1, 1, true, C("dv5n"), 720, 480, BE32({704, 1, 480, 1, 0, 1, 0, 1})},
        {C("dv5p"), 0, 1, 1, true, C("dv5p"), 720, 576, BE32({41472, 59, 576, 1, 0, 1, 0, 1})},
        {C("apcn"), 0, 1920, 1080, false, 0, 0, 0, none},
        {C("AVdn"), C("2vuy"), 1920, 1080, false, 0, 0, 0, none},
        {C("avc1"), 0, 1920, 1080, false, 0, 0, 0, none},
    };
    for (const NativeCase& c : cases)
    {
        // Each case has a session of its own, so no setting carries over from the case before.
        KestrelExport session;
        QTStartExportData& params = KestrelExportTestAccess(session).Params();
        params.mVideoCodecFourCC = c.codec;
        params.mPMPixelFormat = c.pmFormat;
        params.mFramewellWidth = c.width;
        params.mFramewellHeight = c.height;
        // Not null at the start, so that a codec without a native description is seen to set it to
        // null.
        ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(1);
        // Zero is expected in both outcomes: having no native description is not an error. Whether
        // one was made shows only in desc.
        EXPECT_EQ(MakeNativeImageDescription(session, desc), 0);
        if (!c.made)
        {
            EXPECT_EQ(desc, nullptr);
            // There is no handle to dispose of in this case.
            continue;
        }
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ((*desc)->cType, c.expectedType);
        EXPECT_EQ((*desc)->width, c.expectedWidth);
        EXPECT_EQ((*desc)->height, c.expectedHeight);
        auto extensions = Extensions(desc);
        if (c.clap.empty())
        {
            EXPECT_TRUE(extensions.empty());
        }
        else
        {
            ASSERT_EQ(extensions.size(), 1u);
            EXPECT_EQ(extensions[0].first, C("clap"));
            EXPECT_EQ(extensions[0].second, c.clap);
        }
        Dispose(desc);
    }
}

// The first line holds the settings; the others hold what the description should say for them.
struct DNxHDCase
{
    int32_t width, height, fieldType, depthCode;
    int32_t codedHeight, fieldCount, format;
    int16_t depth;
};

// Covers the path that starts from no stored description. Field types 1 and 2 give two fields of
// half the height, so 1080 becomes 540; type 0 gives one field of the full height. Depth code 2
// leads to a depth of 24, codes 3 and 5 to 32.
TEST(DNxHDDescription, IsMadeByHandWithTheAvidExtensionsAndCodedHeight)
{
    const DNxHDCase cases[] = {
        {1920, 1080, 1, 2, 540, 2, 4, 24},
        {1920, 1080, 2, 3, 540, 2, 4, 32},
        {1920, 1080, 0, 5, 1080, 1, 5, 32},
        {1280, 720, 0, 2, 720, 1, 6, 24},
    };
    for (const DNxHDCase& c : cases)
    {
        KestrelExport session;
        QTStartExportData& params = KestrelExportTestAccess(session).Params();
        params.mVideoCodecFourCC = C("AVdn");
        // The codec alone is not enough: with '2vuy' as the pixel format, the same 'AVdn' yields
        // no description in the test above.
        params.mPMPixelFormat = C("AVd@");
        params.mFramewellWidth = c.width;
        params.mFramewellHeight = c.height;
        params.mFieldType = c.fieldType;
        params.mVideoBitDepth = c.depthCode;
        params.mAvidDNxHD_ProfileLevel = 1237;
        ImageDescriptionHandle desc = nullptr;
        ASSERT_EQ(MakeNativeImageDescription(session, desc), 0);
        ASSERT_NE(desc, nullptr);
        const ImageDescription& d = **desc;
        // The fixed part plus three extensions. ACLR and APRG each take 8 bytes of header, 8 of
        // text and two numbers, which makes 24. ARES takes 8 + 8, six numbers and 80 zero bytes,
        // which makes 120.
        EXPECT_EQ(d.idSize, 86 + 24 + 24 + 120);
        EXPECT_EQ(d.cType, C("AVdn"));
        EXPECT_EQ(d.version, 1);
        EXPECT_EQ(d.revisionLevel, 1);
        EXPECT_EQ(OSType(d.vendor), C("AVID"));
        EXPECT_EQ(d.temporalQuality, 0u);
        EXPECT_EQ(d.spatialQuality, 0u);
        EXPECT_EQ(d.width, c.width);
        // The full frame height even for two fields; the halved height appears only inside ARES.
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.hRes, 0x00480000);
        EXPECT_EQ(d.frameCount, 1);
        EXPECT_EQ(d.name[0], 0);
        EXPECT_EQ(d.depth, c.depth);
        EXPECT_EQ(d.clutID, -1);
        auto extensions = Extensions(desc);
        ASSERT_EQ(extensions.size(), 3u);
        EXPECT_EQ(extensions[0].first, C("ACLR"));
        EXPECT_EQ(extensions[0].second, Text("ACLR0001") + BE32({1, 0}));
        EXPECT_EQ(extensions[1].first, C("APRG"));
        EXPECT_EQ(extensions[1].second, Text("APRG0001") + BE32({1, 0}));
        EXPECT_EQ(extensions[2].first, C("ARES"));
        // The first number repeats the profile level set above. Bytes(80, 0) needs its
        // parentheses: with braces it would be two bytes, 80 and 0.
        Bytes ares =
            Text("ARES0001") + BE32({1237, c.width, c.codedHeight, c.fieldCount, 0, c.format}) + Bytes(80, 0);
        EXPECT_EQ(extensions[2].second, ares) << c.height << " field type " << c.fieldType;
        Dispose(desc);
    }
}

// Arguments for ApplyCodecDescriptionExtensions and the extensions it should leave, in order. The
// depth counts only for the two ProRes 4444 codecs; for the others the test expects the depth to
// stay untouched.
struct ApplyCase
{
    const char* name;
    OSType codec;
    int16_t width, height;
    bool yuv;
    uint32_t pmFormat;
    int32_t num, den, fieldType, depthCode;
    std::vector<std::pair<OSType, Bytes>> expected;
    int16_t depth;
    int32_t pictureWidth = 0; // of the pictures given, when not the description's
};

// The 'nclc' form of a 'colr' extension: the tag, then three 16-bit codes with the high byte
// first. Colr(6, 1, 6) is "nclc" followed by 00 06 00 01 00 06.
Bytes Colr(int p, int t, int m)
{
    return Text("nclc") +
           Bytes{uint8_t(p >> 8), uint8_t(p), uint8_t(t >> 8), uint8_t(t), uint8_t(m >> 8), uint8_t(m)};
}

// Colour is expected for ProRes and for YUV output, and is absent for H.264 without YUV. 'fiel'
// appears in the ProRes rows alone: type 0 gives 1, 0, type 1 gives 2, 9 and type 2 gives 2, 14.
// In SD, 720x480 and 720x576 ProRes receive a 'clap' and 720x486 does not. The DVCPRO HD rows
// expect spacing only; their 'clap' is tested with the native descriptions.
TEST(CodecDescriptionExtensions, EachCodecGetsItsColourApertureFieldsAndSpacing)
{
    // Spacing starts as picture width times num / den, cut to a whole number, over the coded
    // width. 720 * 10 / 11 gives 654, so 654/720, which ProRes reduces to 10/11 and H.264 keeps.
    // 720 * 768 / 702 gives 787, which reduces to 59/54, yet 59/54 itself gives 786, which is not
    // a listed pair and stays. With 1280-wide pictures coded at 960, a ratio of 1/1 becomes
    // 1280/960.
    const ApplyCase cases[] = {
        {"ProRes 720x480 10/11",
         C("apcn"),
         720,
         480,
         false,
         0,
         10,
         11,
         1,
         2,
         {{C("colr"), Colr(6, 1, 6)},
          {C("clap"), BE32({704, 1, 480, 1, 0, 1, 0, 1})},
          {C("fiel"), {2, 9}},
          {C("pasp"), BE32({10, 11})}},
         24},
        {"H.264 720x480 10/11 without YUV",
         C("avc1"),
         720,
         480,
         false,
         0,
         10,
         11,
         1,
         2,
         {{C("pasp"), BE32({654, 720})}},
         24},
        {"IMX PAL 1024/702",
         C("mx5p"),
         720,
         576,
         false,
         0,
         1024,
         702,
         0,
         2,
         {{C("clap"), BE32({41472, 59, 576, 1, 0, 1, 0, 1})}, {C("pasp"), BE32({118, 81})}},
         24},
        {"IMX of another size keeps its spacing",
         C("mx5n"),
         720,
         512,
         false,
         0,
         1024,
         702,
         0,
         2,
         {{C("pasp"), BE32({1050, 720})}},
         24},
        {"ProRes 768/702 reduces",
         C("apch"),
         720,
         486,
         false,
         0,
         768,
         702,
         2,
         2,
         {{C("colr"), Colr(6, 1, 6)}, {C("fiel"), {2, 14}}, {C("pasp"), BE32({59, 54})}},
         24},
        {"ProRes 59/54 truncates and stays",
         C("apch"),
         720,
         486,
         false,
         0,
         59,
         54,
         0,
         2,
         {{C("colr"), Colr(6, 1, 6)}, {C("fiel"), {1, 0}}, {C("pasp"), BE32({786, 720})}},
         24},
        {"ProRes PAL",
         C("apcs"),
         720,
         576,
         false,
         0,
         1,
         1,
         0,
         2,
         {{C("colr"), Colr(5, 1, 6)},
          {C("clap"), BE32({41472, 59, 576, 1, 0, 1, 0, 1})},
          {C("fiel"), {1, 0}},
          {C("pasp"), BE32({720, 720})}},
         24},
        {"YUV with the BT.709 bits is HD",
         C("mp4v"),
         720,
         480,
         true,
         0x201,
         1,
         1,
         0,
         2,
         {{C("colr"), Colr(1, 1, 1)}, {C("pasp"), BE32({720, 720})}},
         24},
        {"YUV over 576 lines is HD",
         C("mp4v"),
         1280,
         720,
         true,
         0x001,
         1,
         1,
         0,
         2,
         {{C("colr"), Colr(1, 1, 1)}, {C("pasp"), BE32({1280, 1280})}},
         24},
        {"JPEG is never HD",
         C("jpeg"),
         1280,
         720,
         true,
         0x201,
         1,
         1,
         0,
         2,
         {{C("colr"), Colr(6, 1, 6)}, {C("pasp"), BE32({1280, 1280})}},
         24},
        {"ProRes 4444 with alpha",
         C("ap4h"),
         1920,
         1080,
         false,
         0,
         1,
         1,
         0,
         3,
         {{C("colr"), Colr(1, 1, 1)}, {C("fiel"), {1, 0}}, {C("pasp"), BE32({1, 1})}},
         32},
        {"ProRes 4444 XQ without alpha",
         C("ap4x"),
         1920,
         1080,
         false,
         0,
         1,
         1,
         0,
         2,
         {{C("colr"), Colr(1, 1, 1)}, {C("fiel"), {1, 0}}, {C("pasp"), BE32({1, 1})}},
         24},
        {"DVCPRO HD coded narrower than its square-pixel pictures",
         C("dvhp"),
         960,
         720,
         false,
         0,
         1,
         1,
         0,
         2,
         {{C("pasp"), BE32({1280, 960})}},
         24,
         1280},
        {"DVCPRO HD 1080i50 coded narrower",
         C("dvh5"),
         1440,
         1080,
         false,
         0,
         1,
         1,
         0,
         2,
         {{C("pasp"), BE32({1920, 1440})}},
         24,
         1920},
    };
    for (const ApplyCase& c : cases)
    {
        // A depth of 99 is no result of any row, so a function that writes the depth where it
        // should not is noticed.
        ImageDescriptionHandle desc = NewDescription(c.codec, c.width, c.height, 99);
        // Rows without a picture width of their own pass the coded width, which means the pictures
        // are not squeezed.
        ApplyCodecDescriptionExtensions(c.codec, c.depthCode, c.yuv, c.pmFormat, c.num, c.den,
                                        c.pictureWidth > 0 ? c.pictureWidth : c.width, c.fieldType, desc);
        // Compares order as well as content, so a writer that runs earlier or later than before
        // fails here.
        EXPECT_EQ(Extensions(desc), c.expected) << c.name;
        EXPECT_EQ((*desc)->depth, c.codec == C("ap4h") || c.codec == C("ap4x") ? c.depth : 99) << c.name;
        Dispose(desc);
    }
}

// Calls each writer twice with different values. For colour and gamma the first call wins and the
// second still reports success; for spacing, aperture and fields the last call wins, and no
// duplicate is left behind.
TEST(DescriptionExtensionWriters, GammaAndColourKeepTheExistingOnesTheOthersReplaceThemAll)
{
    ImageDescriptionHandle desc = NewDescription(C("apcn"), 1920, 1080);
    AddColorExtension(desc, false, true);
    EXPECT_EQ(AddGammaExtension(desc), 0);
    // The flags are the opposite of those in the first call, so the Colr(5, 1, 6) expected below
    // can only come from the first one.
    EXPECT_EQ(AddColorExtension(desc, true, false), 0);
    EXPECT_EQ(AddGammaExtension(desc), 0);
    EXPECT_EQ(AddPixelAspectExtension(desc, 4, 3), noErr);
    EXPECT_EQ(AddPixelAspectExtension(desc, 1, 1), noErr);
    EXPECT_EQ(AddCleanApertureExtension(desc, 1, 2, 3, 4, 5, 6, 7, 8), noErr);
    EXPECT_EQ(AddCleanApertureExtension(desc, 8, 7, 6, 5, 4, 3, 2, 1), noErr);
    EXPECT_EQ(AddFieldInfoExtension(desc, 2), noErr);
    EXPECT_EQ(AddFieldInfoExtension(desc, 0), noErr);
    // The gamma is 16.16 fixed point: 0x00023333 is 2.2.
    const std::vector<std::pair<OSType, Bytes>> expected = {
        {C("colr"), Colr(5, 1, 6)}, {C("gama"), {0x00, 0x02, 0x33, 0x33}},
        {C("pasp"), BE32({1, 1})},  {C("clap"), BE32({8, 7, 6, 5, 4, 3, 2, 1})},
        {C("fiel"), {1, 0}},
    };
    EXPECT_EQ(Extensions(desc), expected);
    // Removing a type that is present takes one of the five away; removing one that is absent
    // changes nothing, which leaves four.
    RemoveImageDescriptionExtensions(desc, C("gama"));
    RemoveImageDescriptionExtensions(desc, C("zzzz"));
    EXPECT_EQ(Extensions(desc).size(), 4u);
    Dispose(desc);
}

// The reduction is a lookup, not a division by the common factor. 654/720 becomes 10/11, although
// its lowest terms are 109/120. 786/720 stays although both divide by 6, 720/720 does not become
// 1/1, and a listed pair turned round is left alone.
TEST(PixelSpacing, OnlyTheListedPairsReduce)
{
    const std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>> cases[] = {
        {{654, 720}, {10, 11}}, {{872, 720}, {40, 33}},   {{787, 720}, {59, 54}},   {{1050, 720}, {118, 81}},
        {{1920, 1280}, {3, 2}}, {{1280, 960}, {4, 3}},    {{1920, 1440}, {4, 3}},   {{1280, 1280}, {1, 1}},
        {{1920, 1920}, {1, 1}}, {{720, 720}, {720, 720}}, {{786, 720}, {786, 720}}, {{720, 654}, {720, 654}},
    };
    for (const auto& [in, out] : cases)
    {
        // Copies, because the function changes its arguments in place while the message below
        // still needs the originals.
        int32_t h = in.first, v = in.second;
        ReducePixelSpacing(h, v);
        EXPECT_EQ(std::make_pair(h, v), out) << in.first << "/" << in.second;
    }
}

// The order of the extensions does not matter but their number does. Frame width, 'clap', 'fiel'
// and 'pasp' may differ; the depth and the bytes of the other extensions may not.
TEST(SameImageDescription, ComparesTheCodecFieldsAndTheExtensionsOtherThanApertureFieldsAndSpacing)
{
    auto make = [](std::initializer_list<std::pair<OSType, Bytes>> extensions, int16_t width = 1920,
                   int16_t depth = 24)
    {
        ImageDescriptionHandle desc = NewDescription(C("AVdn"), width, 1080, depth);
        for (const auto& [type, data] : extensions)
        {
            Handle h = nullptr;
            PtrToHand(data.data(), &h, Size(data.size()));
            AddImageDescriptionExtension(desc, h, long(type));
            // The handle is freed right after the call, so the description must hold its own copy
            // of the bytes by then.
            DisposeHandle(h);
        }
        return desc;
    };
    const Bytes gama = {0, 2, 0x33, 0x33}, colr = Colr(1, 1, 1), ares = Text("ARES");
    // Each case owns two handles, both made while the table is built and disposed of in the loop
    // below.
    struct Case
    {
        const char* name;
        ImageDescriptionHandle a, b;
        bool same;
    } cases[] = {
        {"same extensions in another order", make({{C("gama"), gama}, {C("ARES"), ares}}),
         make({{C("ARES"), ares}, {C("gama"), gama}}), true},
        {"one more gama", make({{C("gama"), gama}, {C("ARES"), ares}}),
         make({{C("gama"), gama}, {C("gama"), gama}, {C("ARES"), ares}}), false},
        {"other clap fiel pasp and size", make({{C("colr"), colr}, {C("pasp"), BE32({1, 1})}}),
         make({{C("clap"), BE32({1, 1, 1, 1, 0, 1, 0, 1})}, {C("colr"), colr}, {C("fiel"), {2, 9}}}, 1280),
         true},
        {"other colr bytes", make({{C("colr"), colr}}), make({{C("colr"), Colr(6, 1, 6)}}), false},
        {"other depth", make({}), make({}, 1920, 32), false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(SameImageDescription(c.a, c.b), c.same) << c.name;
        // Asked both ways round, because a comparison that only looks for the first one's
        // extensions in the second would miss the additional 'gama' in one direction.
        EXPECT_EQ(SameImageDescription(c.b, c.a), c.same) << c.name;
        Dispose(c.a);
        Dispose(c.b);
    }
    ImageDescriptionHandle one = make({});
    EXPECT_FALSE(SameImageDescription(one, nullptr));
    // Two missing descriptions do not count as the same, so a null on either side always means
    // false.
    EXPECT_FALSE(SameImageDescription(nullptr, nullptr));
    Dispose(one);
}

// The index counts within one type from zero, so the two 'colr' extensions become ('colr', 0) and
// ('colr', 1) even though a 'pasp' lies between them. That 'pasp' is left out, and four extensions
// make three entries.
TEST(CollectDescriptionExtensions, KeysEachExtensionByTypeAndIndexLeavingOutApertureFieldsAndSpacing)
{
    ImageDescriptionHandle desc = NewDescription(C("AVdn"), 1920, 1080);
    for (const auto& [type, data] : std::vector<std::pair<OSType, Bytes>>{{C("colr"), Text("one")},
                                                                          {C("pasp"), Text("p")},
                                                                          {C("colr"), Text("two")},
                                                                          {C("ARES"), Text("ares")}})
    {
        Handle h = nullptr;
        PtrToHand(data.data(), &h, Size(data.size()));
        AddImageDescriptionExtension(desc, h, long(type));
        DisposeHandle(h);
    }
    DescriptionExtensionMap map;
    CollectDescriptionExtensions(desc, map);
    ASSERT_EQ(map.size(), 3u);
    auto text = [&](OSType type, long index) {
        // The length comes from the handle, as the data has no terminator. at() throws for a
        // missing key, where operator[] would add an empty entry.
        return std::string(*map.at({type, index}), size_t(GetHandleSize(map.at({type, index}))));
    };
    EXPECT_EQ(text(C("colr"), 0), "one");
    EXPECT_EQ(text(C("colr"), 1), "two");
    EXPECT_EQ(text(C("ARES"), 0), "ares");
    // The map's handles are released through this call, which also empties the map. The
    // description is a separate handle and is disposed of on its own, and the text must be read
    // before this point.
    DisposeDescriptionExtensions(map);
    EXPECT_TRUE(map.empty());
    Dispose(desc);
}

// The two families are checked against each other, so a code that slipped into both would fail.
// The last list holds near misses such as 'dvh1' and 'apcx': a test on the first letters of a code
// would wrongly accept them.
TEST(CodecFamilies, ProResAndDVAreExactlyTheirCodes)
{
    for (OSType c : {C("ap4h"), C("ap4x"), C("apch"), C("apcn"), C("apcs"), C("apco")})
    {
        EXPECT_TRUE(IsProResCodec(c));
        EXPECT_FALSE(IsDVCodec(c));
    }
    for (OSType c : {C("dvc "), C("dvcp"), C("dvpp"), C("dv5n"), C("dv5p"), C("dvh2"), C("dvh3"), C("dvh5"),
                     C("dvh6"), C("dvhp"), C("dvhq")})
    {
        EXPECT_TRUE(IsDVCodec(c));
        EXPECT_FALSE(IsProResCodec(c));
    }
    for (OSType c : {C("dvh1"), C("avc1"), C("AVdn"), C("apcx"), OSType(0)})
    {
        EXPECT_FALSE(IsDVCodec(c));
        EXPECT_FALSE(IsProResCodec(c));
    }
}
} // namespace
