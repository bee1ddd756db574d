// The image codec calls over the machine's real libavcodec: what each codec reports, its source pixel
// formats, its settings, the headless dialog, the compressed-size bound and the preferred chunk size.
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "Windows/HeadlessWindows.h"
#include "support/Commands.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Takes a reference to an array of five chars, so the argument must be four characters and a
// terminator. A shorter code needs its trailing space, as in "png ", or it does not compile.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

// Lets a unique_ptr close the component when a test leaves its scope, also when an ASSERT returns
// early. unique_ptr does not run its deleter on null, so an open that failed is not closed.
struct InstanceCloser
{
    void operator()(ComponentInstanceRecord* ci) const { CloseComponent(ci); }
};
using Instance = std::unique_ptr<ComponentInstanceRecord, InstanceCloser>;

// Turns a null result of OpenDefaultComponent into an empty Instance, which callers test as a
// boolean before they use it.
Instance Open(OSType type, OSType codec)
{
    return Instance(OpenDefaultComponent(type, codec));
}

// A handle is a pointer to a master pointer, so the unique_ptr below is declared over char* to
// make the pointer it stores a char**.
struct HandleDisposer
{
    void operator()(char** h) const { DisposeHandle(h); }
};
using OwnedHandle = std::unique_ptr<char*, HandleDisposer>;

// Copies the block through the master pointer as it stands at the call, so the vector stays usable
// after the handle is resized or disposed of.
std::vector<char> Bytes(Handle h)
{
    return std::vector<char>(*h, *h + GetHandleSize(h));
}

// Reads the list from the component's public resource without opening an instance. An empty result
// means that the resource could not be read.
std::vector<OSType> PixelFormats(OSType codec)
{
    // The zero manufacturer matches any maker. With cmpIsMissing in the mask and zero in the
    // flags, the search takes only components whose missing bit is clear.
    ComponentDescription looking{compressorComponentType, codec, 0, 0, cmpIsMissing};
    Component component = FindNextComponent(nullptr, &looking);
    EXPECT_NE(component, nullptr);
    Handle list = nullptr;
    if (GetComponentPublicResource(component, kCodecPixelFormatListResourceType, 1, &list) != noErr)
        return {};
    // Each code takes four bytes, so a resource of 12 bytes gives three codes.
    std::vector<OSType> codes(size_t(GetHandleSize(list)) / 4);
    std::memcpy(codes.data(), *list, codes.size() * 4);
    // The handle that came back belongs to this function, so it goes once the codes are copied
    // out.
    DisposeHandle(list);
    return codes;
}

// The size of the first video packet of a one-frame movie that ffmpeg writes with these arguments.
long EncodedFrameSize(const std::string& encode)
{
    // The folder must outlive both commands below, since ffprobe reads the movie that ffmpeg
    // leaves in it. Every failure in this function answers -1, so a caller need only check for a
    // positive size.
    kestreltest::TempDir folder("kestrel-codec");
    if (folder.Path().empty())
        return -1;
    const std::string movie = folder.File("frame.mov");
    // geq fills the picture with random values, which compress badly and push the packet towards
    // the largest size the encoder writes with these settings.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=320x240,geq=random(1)*255:random(2)*255:"
        "random(3)*255\" -frames:v 1 " +
        encode + " " + kestreltest::Quoted(movie);
    if (kestreltest::RunCommand(make) != 0)
        return -1;
    std::string out;
    if (!kestreltest::Capture("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " +
                                  kestreltest::Quoted(movie),
                              out))
        return -1;
    long size = -1;
    // Only the leading number is read, so a line end or further output after it does no harm.
    if (std::sscanf(out.c_str(), "%ld", &size) != 1)
        return -1;
    return size;
}

// What one compressor must report. The three booleans are compared both ways, while a depth named
// in neither mask is left unchecked.
struct CodecInfoCase
{
    OSType codec;
    bool temporal, reorder, rateControl;
    // Every one of these bits must be set in formatFlags.
    long mustHaveDepths;
    // None of these bits may be set; zero forbids nothing.
    long mustNotHaveDepths;
};

TEST(ImageCodecInfo, CompressionFlagsAndDepthsComeFromTheEncoder)
{
    const CodecInfoCase cases[] = {
        {C("avc1"), true, true, true, codecInfoDepth24 | codecInfoDepth40, codecInfoDepth32},
        {C("mp4v"), true, true, true, codecInfoDepth24, codecInfoDepth32 | codecInfoDepth40},
        {C("apcn"), false, false, false, codecInfoDepth24, codecInfoDepth32},
        {C("ap4h"), false, false, false, codecInfoDepth24 | codecInfoDepth32, 0},
        // Palette formats are never made here, so no 8-bit (indexed) depth is offered.
        {C("png "), false, false, false, codecInfoDepth24 | codecInfoDepth32, codecInfoDepth8},
        {C("rle "), true, false, false, codecInfoDepth16 | codecInfoDepth24 | codecInfoDepth32, 0},
        {C("jpeg"), false, false, true, codecInfoDepth24, codecInfoDepth32},
        // 'Hap1' is the texture format without alpha.
        {C("Hap1"), false, false, false, codecInfoDepth24, codecInfoDepth32},
    };
    for (const CodecInfoCase& c : cases)
    {
        // All rows run through the same checks, so the trace is what tells which codec failed.
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.codec), 4));
        Instance compressor = Open(compressorComponentType, c.codec);
        // A failure here ends the whole test, not just this row, because the calls below need an
        // open instance.
        ASSERT_TRUE(compressor);
        CodecInfo info;
        ASSERT_EQ(ImageCodecGetCodecInfo(compressor.get(), &info), noErr);
        EXPECT_EQ((info.compressFlags & codecInfoDoesTemporal) != 0, c.temporal);
        EXPECT_EQ((info.compressFlags & codecInfoDoesReorder) != 0, c.reorder);
        EXPECT_EQ((info.compressFlags & codecInfoDoesRateConstrain) != 0, c.rateControl);
        // The masked value is compared with the mask itself, as a test for nonzero would pass with
        // one depth of several. For 'avc1' both the 24 and the 40 depth must be there.
        EXPECT_EQ(info.formatFlags & c.mustHaveDepths, c.mustHaveDepths);
        EXPECT_EQ(info.formatFlags & c.mustNotHaveDepths, 0);
        EXPECT_EQ(OSType(info.vendor), C("Kstl"));
        EXPECT_GE(info.minimumWidth, 1);
        // typeName is a Pascal string: its first byte is the length, so this asks for a name that
        // is not empty.
        EXPECT_GT(info.typeName[0], 0);
    }
    // With both arguments null the answer is about the instance, not about the info pointer.
    EXPECT_EQ(ImageCodecGetCodecInfo(nullptr, nullptr), badComponentInstance);
    // An encoder that takes only palette pictures cannot be fed: 'smc ' decodes but has no compressor.
    EXPECT_TRUE(Open(decompressorComponentType, C("smc ")));
    EXPECT_FALSE(Open(compressorComponentType, C("smc ")));
}

TEST(ImageCodecInfo, ChromaSubsampledEncodersReportAMinimumOfOneChromaBlock)
{
    Instance h264 = Open(compressorComponentType, C("avc1")); // 4:2:0 first
    CodecInfo info;
    ASSERT_EQ(ImageCodecGetCodecInfo(h264.get(), &info), noErr);
    // In 4:2:0 one chroma sample covers two luma samples in each direction, hence a smallest
    // picture of 2 by 2.
    EXPECT_EQ(info.minimumWidth, 2);
    EXPECT_EQ(info.minimumHeight, 2);
}

TEST(ImageCodecPixelFormats, ListTheFormatsTheLayerCanFeedInTheEncodersOrder)
{
    // The whole vector is compared, so a changed order or one extra format fails too.
    EXPECT_EQ(PixelFormats(C("apcn")), (std::vector<OSType>{C("v210"), C("2vuy"), C("yuvs")}));
    EXPECT_EQ(PixelFormats(C("mp4v")), (std::vector<OSType>{C("2vuy"), C("yuvs")}));
    std::vector<OSType> h264 = PixelFormats(C("avc1"));
    // Must stop the test when the list is short, since the next line indexes it. For H.264 only
    // the first entry and the presence of 'v210' are fixed, so other formats may join the list.
    ASSERT_GE(h264.size(), 3u);
    EXPECT_EQ(h264[0], C("2vuy"));
    EXPECT_NE(std::find(h264.begin(), h264.end(), C("v210")), h264.end());
    std::vector<OSType> png = PixelFormats(C("png "));
    EXPECT_NE(std::find(png.begin(), png.end(), C("b64a")), png.end());
    EXPECT_NE(std::find(png.begin(), png.end(), OSType(32)), png.end()); // 32-bit ARGB

    // Decompressors publish no such list.
    ComponentDescription looking{decompressorComponentType, C("apcn"), 0, 0, cmpIsMissing};
    // Starts as null so that the last check can show that the refused call stored no handle.
    Handle list = nullptr;
    EXPECT_EQ(GetComponentPublicResource(FindNextComponent(nullptr, &looking),
                                         kCodecPixelFormatListResourceType, 1, &list),
              -192);
    EXPECT_EQ(list, nullptr);
}

TEST(ImageCodecNameList, ListsEveryCompressorWithItsTypeName)
{
    CodecNameSpecListPtr all = nullptr, one = nullptr;
    // The 1 asks for every compressor; the 0 below asks for a list that may be shorter, which is
    // why that one is only held to be no longer than this.
    ASSERT_EQ(GetCodecNameList(&all, 1), noErr);
    ASSERT_EQ(GetCodecNameList(&one, 0), noErr);
    ComponentDescription looking{compressorComponentType, 0, 0, 0, cmpIsMissing};
    // The description leaves the subtype at zero, which matches any codec, so the count covers all
    // compressors and the full list must have one entry for each.
    EXPECT_EQ(all->count, CountComponents(&looking));
    EXPECT_LE(one->count, all->count);
    bool sawH264 = false;
    for (short i = 0; i < all->count; ++i)
    {
        const CodecNameSpec& entry = all->list[i];
        // A Pascal string in 32 bytes has room for 31 characters after its length byte.
        EXPECT_LE(entry.typeName[0], 31);
        if (entry.cType == C("avc1"))
        {
            sawH264 = true;
            // The text begins after the length byte and its length comes from that byte, so no
            // terminator is relied on.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.typeName + 1), entry.typeName[0]),
                      "H.264");
        }
    }
    EXPECT_TRUE(sawH264);
    EXPECT_EQ(DisposeCodecNameList(all), noErr);
    EXPECT_EQ(DisposeCodecNameList(one), noErr);
    // Only the old pointer value is passed here. The list's memory must not be read after its
    // first disposal.
    EXPECT_EQ(DisposeCodecNameList(all), paramErr) << "a disposed list is refused";
}

// Moves settings both ways: SettingsWith gets them out of a compressor as bytes by way of a
// scripted dialog, and Apply puts bytes into a fresh compressor. Each helper opens its own
// instance, so nothing but the bytes can carry an option from one to the other.
class CodecSettings : public ::testing::Test
{
protected:
    // The script is set without naming a compressor, so one left behind could answer a later
    // test's dialog. This clears it also when a test stops at an ASSERT.
    void TearDown() override { QTLayer::ClearSettingsDialogScript(); }

    // The settings of an H.264 compressor that was told these options through the dialog.
    std::vector<char> SettingsWith(const QTLayer::CodecOptions& options)
    {
        Instance compressor = Open(compressorComponentType, C("avc1"));
        // The lambda keeps its own copy of the options and answers as a user would who picked them
        // and confirmed.
        QTLayer::SetSettingsDialogScript(
            [options](const QTLayer::SettingsDialogRequest&) {
                return QTLayer::SettingsDialogOutcome{QTLayer::SettingsDialogAnswer::ConfirmWith, options,
                                                      noErr};
            });
        // An empty handle will do, as the request resizes it to fit the settings.
        OwnedHandle settings(NewHandle(0));
        EXPECT_EQ(ImageCodecRequestSettings(compressor.get(), settings.get(), nullptr, nullptr), noErr);
        QTLayer::ClearSettingsDialogScript();
        // The bytes are copied out before the OwnedHandle disposes of the block on return.
        return Bytes(settings.get());
    }
    // Whether a fresh compressor of the codec takes the bytes, and the options it then holds.
    ComponentResult Apply(OSType codec, const std::vector<char>& bytes,
                          QTLayer::CodecOptions* options = nullptr)
    {
        Instance compressor = Open(compressorComponentType, codec);
        Handle h = nullptr;
        PtrToHand(bytes.data(), &h, Size(bytes.size()));
        // Takes over the new block, so it is disposed of whether or not the compressor accepts the
        // bytes.
        OwnedHandle owned(h);
        ComponentResult result = ImageCodecSetSettings(compressor.get(), h);
        // Read after a refusal as well as after success, while the compressor is still open.
        if (options)
            *options = QTLayer::CompressorOptions(compressor.get());
        return result;
    }
};

TEST_F(CodecSettings, SettingsRoundTripThroughAFreshCompressor)
{
    QTLayer::CodecOptions chosen = {{"crf", "21"}, {"preset", "fast"}};
    std::vector<char> bytes = SettingsWith(chosen);
    QTLayer::CodecOptions applied;
    EXPECT_EQ(Apply(C("avc1"), bytes, &applied), noErr);
    // The whole option list is compared, so an option lost or added on the way would fail.
    EXPECT_EQ(applied, chosen);

    Instance compressor = Open(compressorComponentType, C("avc1"));
    OwnedHandle defaults(NewHandle(0));
    ASSERT_EQ(ImageCodecGetSettings(compressor.get(), defaults.get()), noErr);
    // A compressor without options still writes a blob with contents. An empty handle is therefore
    // not the same as default settings, and the next test has it refused.
    EXPECT_GT(GetHandleSize(defaults.get()), 0);
    EXPECT_EQ(Apply(C("avc1"), Bytes(defaults.get()), &applied), noErr);
    // applied still held crf and preset from the first half, so finding it empty shows that the
    // second call replaced them.
    EXPECT_TRUE(applied.empty());
}

TEST_F(CodecSettings, ForeignOrDamagedSettingsAreRefusedAndChangeNothing)
{
    std::vector<char> good = SettingsWith({{"crf", "30"}});
    std::vector<char> flipped = good;
    // One changed bit leaves the length as it was, so the damage can only be found from the
    // contents.
    flipped[good.size() / 2] ^= 0x01;
    // One byte too few here and one too many below: a blob is accepted only at its exact length.
    std::vector<char> truncated(good.begin(), good.end() - 1);
    std::vector<char> longer = good;
    longer.push_back(0);
    const std::vector<std::vector<char>> refused = {
        flipped, truncated, longer, {}, std::vector<char>(64, 'x')};
    for (size_t i = 0; i < refused.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(Apply(C("avc1"), refused[i]), codecBadDataErr);
    }
    // Settings of one codec are not another's.
    EXPECT_EQ(Apply(C("mp4v"), good), codecBadDataErr);

    // A refused blob leaves the compressor's settings as they were.
    Instance compressor = Open(compressorComponentType, C("avc1"));
    Handle h = nullptr;
    PtrToHand(good.data(), &h, Size(good.size()));
    OwnedHandle owned(h);
    ASSERT_EQ(ImageCodecSetSettings(compressor.get(), h), noErr);
    // h now names a second block while owned keeps the first, so each of the two is disposed of
    // once.
    PtrToHand(flipped.data(), &h, Size(flipped.size()));
    OwnedHandle bad(h);
    EXPECT_EQ(ImageCodecSetSettings(compressor.get(), h), codecBadDataErr);
    EXPECT_EQ(QTLayer::CompressorOptions(compressor.get()), (QTLayer::CodecOptions{{"crf", "30"}}));
}

TEST_F(CodecSettings, TheHeadlessDialogCancelsAtOnceUnlessScripted)
{
    Instance compressor = Open(compressorComponentType, C("avc1"));
    const char original[] = "untouched";
    Handle h = nullptr;
    // sizeof counts the terminator, so the handle holds 10 bytes, and the comparison after the
    // cancelled request covers all of them.
    PtrToHand(original, &h, sizeof(original));
    OwnedHandle settings(h);
    EXPECT_EQ(ImageCodecRequestSettings(compressor.get(), h, nullptr, nullptr), userCanceledErr);
    EXPECT_EQ(Bytes(h), std::vector<char>(original, original + sizeof(original)));
    // With no script set, the compressor says that it does not offer the dialog, although the
    // request itself answers with a cancel.
    EXPECT_EQ(CallComponentCanDo(compressor.get(), kImageCodecRequestSettingsSelect), 0);

    // Pairs a scripted answer with the result the request must give. A failure passes its own code
    // through, an unknown option or a bad value becomes paramErr, and confirming without a change
    // succeeds.
    struct ScriptCase
    {
        QTLayer::SettingsDialogOutcome outcome;
        ComponentResult expected;
    };
    const ScriptCase cases[] = {
        {{QTLayer::SettingsDialogAnswer::Fail, {}, OSErr(-108)}, -108},
        {{QTLayer::SettingsDialogAnswer::ConfirmWith, {{"no_such_option", "1"}}, noErr}, paramErr},
        {{QTLayer::SettingsDialogAnswer::ConfirmWith, {{"crf", "not a number"}}, noErr}, paramErr},
        {{QTLayer::SettingsDialogAnswer::ConfirmUnchanged, {}, noErr}, noErr},
    };
    for (const ScriptCase& c : cases)
    {
        // The script refers to a row of the local table, so it must not run once the table is
        // gone. The next pass replaces it and TearDown clears the last one.
        QTLayer::SetSettingsDialogScript([&c](const QTLayer::SettingsDialogRequest&) { return c.outcome; });
        EXPECT_EQ(ImageCodecRequestSettings(compressor.get(), h, nullptr, nullptr), c.expected);
        // One compressor serves all the rows, so an option kept from a refused answer would show
        // here.
        EXPECT_TRUE(QTLayer::CompressorOptions(compressor.get()).empty());
    }
}

// A filter that records that it ran and what the thread's windows were at the time.
int gFilterCalls = 0;
// The filter is a plain function with no parameter for the test's own data, so its results go into
// globals, which the test sets to zero first.
int gWindowsWhileFiltering = 0;
BOOL CountWindow(HWND, LPARAM count)
{
    ++*reinterpret_cast<int*>(count);
    // A nonzero result keeps the enumeration going. Zero would end it at the first window, and two
    // windows would count as one.
    return 1;
}
// The window count is added to, not set, so it equals the number of open windows only if the
// filter ran once. The test checks both numbers for that reason.
Boolean RecordingFilter(DialogRef, EventRecord*, short*)
{
    ++gFilterCalls;
    EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&gWindowsWhileFiltering));
    // False leaves the event to the dialog's own handling.
    return false;
}

TEST_F(CodecSettings, TheDialogIsAWindowOfItsThreadOnlyWhileItStandsOpen)
{
    Instance compressor = Open(compressorComponentType, C("mp4v"));
    OwnedHandle settings(NewHandle(0));
    gFilterCalls = gWindowsWhileFiltering = 0;
    Rect where;
    // SetRect takes left, top, right, bottom, so left is 10 and bottom is 40, the two fields
    // checked below. A mix-up with the order of Rect's own fields would show there.
    SetRect(&where, 10, 20, 30, 40);
    Rect seen;
    QTLayer::SetSettingsDialogScript(
        [&seen](const QTLayer::SettingsDialogRequest& request)
        {
            seen = request.where;
            // A default outcome counts as a cancel, as the expected result shows.
            return QTLayer::SettingsDialogOutcome();
        });
    EXPECT_EQ(ImageCodecRequestSettings(compressor.get(), settings.get(), &where, RecordingFilter),
              userCanceledErr);
    EXPECT_EQ(gFilterCalls, 1);
    EXPECT_EQ(gWindowsWhileFiltering, 1);
    EXPECT_EQ(seen.left, 10);
    EXPECT_EQ(seen.bottom, 40);
    int after = 0;
    EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&after));
    EXPECT_EQ(after, 0);
    EXPECT_EQ(SetForegroundWindow(nullptr), 0);
    // The error must be read straight after the failed call, before another call can replace it.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(CompressionSizeBound, ProResAnswersABoundAboveWhatItsEncoderWrites)
{
    struct BoundCase
    {
        OSType codec;
        const char* encode;
    };
    // bits_per_mb sets how many bits prores_ks may spend on a macroblock. A high value together
    // with the noise picture gives large frames, which puts the bound to a hard test; the 'ap4h'
    // row leaves it at the encoder's default.
    const BoundCase cases[] = {
        {C("apcn"), "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -bits_per_mb 8192"},
        {C("apch"), "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -bits_per_mb 8192"},
        {C("ap4h"), "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le"},
        {C("ap4x"), "-c:v prores_ks -profile:v 5 -pix_fmt yuva444p10le -bits_per_mb 8192"},
    };
    for (const BoundCase& c : cases)
    {
        SCOPED_TRACE(c.encode);
        Instance compressor = Open(compressorComponentType, c.codec);
        Rect frame;
        // Has to match the 320x240 that EncodedFrameSize encodes, or the two sizes could not be
        // compared.
        SetRect(&frame, 0, 0, 320, 240);
        long size = -1;
        EXPECT_EQ(ImageCodecGetMaxCompressionSize(compressor.get(), nullptr, &frame, 0, 0, &size),
                  codecConditionErr)
            << "no bound until the property is set";
        // A Boolean is one byte, hence the size of 1 passed along with the property.
        Boolean on = 1;
        ASSERT_EQ(QTSetComponentProperty(compressor.get(), kQTPropertyClass_ImageCompressor,
                                         kICMCompressorPropertyID_CompressionSizeBound, 1, &on),
                  noErr);
        ASSERT_EQ(ImageCodecGetMaxCompressionSize(compressor.get(), nullptr, &frame, 0, 0, &size), noErr);
        long written = EncodedFrameSize(c.encode);
        // EncodedFrameSize gives -1 when a command fails, and any bound would pass against that.
        ASSERT_GT(written, 0);
        EXPECT_GE(size, written);
    }
}

TEST(CompressionSizeBound, CodecsWithoutATrueBoundRefuseTheProperty)
{
    for (OSType codec : {C("avc1"), C("mp4v"), C("png ")})
    {
        Instance compressor = Open(compressorComponentType, codec);
        Boolean on = 1;
        // The refusal comes when the property is set, so a caller learns that there is no bound
        // before it asks for a size.
        EXPECT_EQ(QTSetComponentProperty(compressor.get(), kQTPropertyClass_ImageCompressor,
                                         kICMCompressorPropertyID_CompressionSizeBound, 1, &on),
                  kQTPropertyNotSupportedErr);
    }
}

TEST(PreferredChunkSize, BoundedCodecsAnswerAboutASecondOfFramesAndLongGopCodecsRefuse)
{
    // Asks a fresh decompressor about a 320 by 240 picture. The result code is returned and the
    // size comes back through chunk, so a refusal can be told from a size of zero.
    auto ask = [](OSType codec, Fixed rate, long& chunk)
    {
        Instance decompressor = Open(decompressorComponentType, codec);
        // Cleared memory matters here, since only four fields are filled in and the rest must read
        // as zero.
        auto description = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        (**description).idSize = kImageDescriptionStoredSize;
        (**description).cType = codec;
        (**description).width = 320;
        (**description).height = 240;
        long alignment = 0;
        ComponentResult result = ImageCodecGetPreferredChunkSizeAndAlignment(decompressor.get(), description,
                                                                             rate, 0, &chunk, &alignment);
        DisposeHandle(reinterpret_cast<Handle>(description));
        return result;
    };
    long oneFrame = 0, second = 0, h264 = 0;
    ASSERT_EQ(ask(C("apcn"), 0, oneFrame), noErr);
    // Fixed has 16 fraction bits, so 25 << 16 is a rate of 25.0 frames a second. The rate of 0
    // above gives the size of a single frame.
    ASSERT_EQ(ask(C("apcn"), 25 << 16, second), noErr);
    EXPECT_GT(oneFrame, 0);
    EXPECT_EQ(second, 25 * oneFrame);
    long uncompressed = 0;
    ASSERT_EQ(ask(C("yuvs"), 0, uncompressed), noErr);
    // 'yuvs' takes two bytes a pixel, so one frame is 320 * 240 * 2 = 153600 bytes.
    EXPECT_EQ(uncompressed, 320 * 240 * 2);
    EXPECT_EQ(ask(C("avc1"), 25 << 16, h264), badComponentSelector);
}
} // namespace
