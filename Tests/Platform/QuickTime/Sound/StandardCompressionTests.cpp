// Standard Compression over the machine's codecs: image settings as atom containers, the audio formats
// with their names and options, the CoreFoundation strings that carry the names, and sound format names.
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/QuickTimeComponents.h"
#include "QuickTime/Sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Drives Standard Compression components through their public calls and compares what they hand
// back. The image tests pass settings along as byte vectors: a scripted dialog produces codec
// settings, a second component wraps them in an atom container, and the fixture's component reads
// that container, intact or altered. The audio tests query format lists, names and options through
// component properties, and the last test looks up sound format names directly. Each fixture opens
// its component before a test and closes it afterwards, so settings made in one test do not reach
// the next through it.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

// Copies the contents so that callers can dispose the handle at once and compare plain vectors.
// The handle must not be null, as it is dereferenced.
std::vector<char> Bytes(Handle h)
{
    return std::vector<char>(*h, *h + GetHandleSize(h));
}

// The settings of a compressor of the codec after the dialog confirmed these options.
std::vector<char> CompressorSettings(OSType codec, const QTLayer::CodecOptions& options)
{
    // The script has to be in place before settings are requested, because it answers the dialog
    // in the user's stead. It captures the options by value, so it does not depend on the caller's
    // object.
    QTLayer::SetSettingsDialogScript(
        [options](const QTLayer::SettingsDialogRequest&) {
            return QTLayer::SettingsDialogOutcome{QTLayer::SettingsDialogAnswer::ConfirmWith, options, noErr};
        });
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, codec);
    // Starts empty; the component fills it with settings of whatever length its codec needs.
    Handle settings = NewHandle(0);
    EXPECT_EQ(ImageCodecRequestSettings(compressor, settings, nullptr, nullptr), noErr);
    std::vector<char> bytes = Bytes(settings);
    DisposeHandle(settings);
    CloseComponent(compressor);
    // The script is not tied to this compressor, so it is removed here to keep it from answering
    // dialogs opened later.
    QTLayer::ClearSettingsDialogScript();
    return bytes;
}

// Holds the component that reads containers. Container uses a separate one for writing, so
// whatever `standard` reports after Read can only have come through the container bytes.
class ImageSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        standard = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
        ASSERT_NE(standard, nullptr);
    }
    void TearDown() override { CloseComponent(standard); }

    // A container written by a settings component told these settings.
    std::vector<char> Container(OSType codec, const std::vector<char>& codecSettings)
    {
        ComponentInstance writer = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
        SCSpatialSettings spatial;
        spatial.codecType = codec;
        spatial.depth = 24;
        spatial.spatialQuality = 0x300;
        EXPECT_EQ(SCSetInfo(writer, scSpatialSettingsType, &spatial), noErr);
        // The frame rate is 16.16 fixed point: 25 << 16 is 25 frames per second. The last value is
        // the key frame rate.
        SCTemporalSettings temporal{0x200, 25 << 16, 12};
        EXPECT_EQ(SCSetInfo(writer, scTemporalSettingsType, &temporal), noErr);
        // Empty settings are not set at all, which is how a test gets a container without codec
        // settings.
        if (!codecSettings.empty())
        {
            Handle h = nullptr;
            PtrToHand(codecSettings.data(), &h, Size(codecSettings.size()));
            EXPECT_EQ(SCSetInfo(writer, scCodecSettingsType, &h), noErr);
            // The local handle goes away before the container is requested, so the settings have
            // to survive inside the writer.
            DisposeHandle(h);
        }
        QTAtomContainer container = nullptr;
        EXPECT_EQ(SCGetSettingsAsAtomContainer(writer, &container), noErr);
        std::vector<char> bytes = Bytes(container);
        QTDisposeAtomContainer(container);
        CloseComponent(writer);
        return bytes;
    }
    // The container with its codec settings atom's data replaced, as no settings component would write it.
    static std::vector<char> Replaced(std::vector<char> bytes, const std::vector<char>& codecSettings)
    {
        Handle h = nullptr;
        PtrToHand(bytes.data(), &h, Size(bytes.size()));
        // Child indexes start at 1, so this finds the first codec settings atom. The result is 0
        // if there is none, which is why the input must come from Container with non-empty
        // settings.
        QTAtom atom = QTFindChildByIndex(h, kParentAtomIsContainer, scCodecSettingsType, 1, nullptr);
        EXPECT_NE(atom, 0);
        EXPECT_EQ(QTSetAtomData(h, atom, long(codecSettings.size()), codecSettings.data()), noErr);
        // Fetched again from the handle, because the new data may have another length and change
        // the size of the container.
        bytes = Bytes(h);
        DisposeHandle(h);
        return bytes;
    }
    // Returns the result unchecked so that the same helper serves both accepted and refused
    // containers.
    ComponentResult Read(const std::vector<char>& bytes)
    {
        Handle h = nullptr;
        PtrToHand(bytes.data(), &h, Size(bytes.size()));
        ComponentResult result = SCSetSettingsFromAtomContainer(standard, h);
        DisposeHandle(h);
        return result;
    }
    // Returns the codec settings `standard` holds now. Pass a pointer to check the result code as
    // well; without it a failure shows only as an empty vector, since the handle starts at size
    // zero.
    std::vector<char> CodecSettingsHeld(ComponentResult* result = nullptr)
    {
        Handle h = NewHandle(0);
        ComponentResult got = SCGetInfo(standard, scCodecSettingsType, &h);
        if (result)
            *result = got;
        std::vector<char> bytes = Bytes(h);
        DisposeHandle(h);
        return bytes;
    }

    ComponentInstance standard = nullptr;
};

TEST_F(ImageSettings, AContainerCarriesTheSettingsWholeFromOneComponentToAnother)
{
    std::vector<char> h264 = CompressorSettings(C("avc1"), {{"crf", "18"}});
    ASSERT_EQ(Read(Container(C("avc1"), h264)), noErr);
    EXPECT_EQ(CodecSettingsHeld(), h264);
    SCSpatialSettings spatial;
    SCTemporalSettings temporal;
    ASSERT_EQ(SCGetInfo(standard, scSpatialSettingsType, &spatial), noErr);
    ASSERT_EQ(SCGetInfo(standard, scTemporalSettingsType, &temporal), noErr);
    EXPECT_EQ(spatial.codecType, C("avc1"));
    EXPECT_EQ(spatial.depth, 24);
    EXPECT_EQ(spatial.spatialQuality, 0x300u);
    // Container sets only the codec type, so this checks that a codec was found for it too.
    EXPECT_NE(spatial.codec, nullptr);
    EXPECT_EQ(temporal.frameRate, 25 << 16);
    EXPECT_EQ(temporal.keyFrameRate, 12);
}

TEST_F(ImageSettings, DamagedOrForeignContainersAreRefusedAndChangeNothing)
{
    std::vector<char> h264 = CompressorSettings(C("avc1"), {{"crf", "18"}});
    // Loads good settings first, so that every refusal below has a state it could wrongly change.
    ASSERT_EQ(Read(Container(C("avc1"), h264)), noErr);

    std::vector<char> good = Container(C("avc1"), h264);
    std::vector<char> truncated(good.begin(), good.end() - 3);
    std::vector<char> oversized = good;
    oversized[12 + 3] = char(0x7f); // the root atom claims more than the container holds
    // Both halves are well formed by themselves: the container names 'avc1' but carries settings
    // made by an 'mp4v' compressor. Only comparing the two reveals the mismatch.
    std::vector<char> otherCodec = Replaced(good, CompressorSettings(C("mp4v"), {}));
    std::vector<char> damagedSettings = h264;
    // Flips a single bit and keeps the length, so the container structure stays valid and the
    // refusal must come from the check of the settings themselves.
    damagedSettings[8] ^= 0x40;
    struct RefusedCase
    {
        const char* what;
        std::vector<char> bytes;
        ComponentResult expected;
    };
    // The expected code tells where the refusal happens: invalidAtomContainerErr for a broken
    // structure, codecBadDataErr for a readable container whose codec settings do not fit.
    const RefusedCase cases[] = {
        {"cut short", truncated, invalidAtomContainerErr},
        {"sizes beyond the end", oversized, invalidAtomContainerErr},
        {"not a container", std::vector<char>(40, 'z'), invalidAtomContainerErr},
        {"empty", {}, invalidAtomContainerErr},
        {"settings of another codec", otherCodec, codecBadDataErr},
        {"damaged codec settings", Replaced(good, damagedSettings), codecBadDataErr},
    };
    for (const RefusedCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.bytes), c.expected);
        // Checked after each case, as they share one component, so the trace names the container
        // that changed something.
        EXPECT_EQ(CodecSettingsHeld(), h264);
    }
}

TEST_F(ImageSettings, AContainerWithoutCodecSettingsGivesNone)
{
    ASSERT_EQ(Read(Container(C("mp4v"), {})), noErr);
    // Preset to success, so the error expected below must really have been stored by the helper.
    ComponentResult result = noErr;
    EXPECT_TRUE(CodecSettingsHeld(&result).empty());
    EXPECT_EQ(result, scTypeNotFoundErr);
    SCSpatialSettings unknown;
    unknown.codecType = C("zzzz");
    EXPECT_EQ(SCSetInfo(standard, scSpatialSettingsType, &unknown), noCodecErr);
}

class AudioCompression : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &audio),
                  noErr);
    }
    void TearDown() override { CloseComponent(audio); }

    // Asks for the size first and then reads the list, whose entries are 4 bytes each. The length
    // reported by the read must match the announced size, or the vector would end in entries that
    // were never filled.
    std::vector<UInt32> Formats()
    {
        ByteCount size = 0;
        EXPECT_EQ(QTGetComponentPropertyInfo(audio, kQTPropertyClass_SCAudio,
                                             kQTSCAudioPropertyID_AvailableCompressionFormatList, nullptr,
                                             &size, nullptr),
                  noErr);
        std::vector<UInt32> formats(size / 4);
        ByteCount used = 0;
        EXPECT_EQ(QTGetComponentProperty(audio, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_AvailableCompressionFormatList, size,
                                         formats.data(), &used),
                  noErr);
        EXPECT_EQ(used, size);
        return formats;
    }
    // Makes the format the component's current one and then asks about options, since the option
    // property refers to the current description and takes no format. The component keeps that
    // format afterwards.
    UInt32 HasOptions(OSType format)
    {
        AudioStreamBasicDescription description;
        description.mSampleRate = 32000;
        description.mFormatID = format;
        description.mChannelsPerFrame = 1;
        EXPECT_EQ(QTSetComponentProperty(audio, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_BasicDescription, sizeof(description),
                                         &description),
                  noErr);
        // Neither 0 nor 1, so a call that succeeds without writing an answer is noticed.
        UInt32 has = 99;
        EXPECT_EQ(QTGetComponentProperty(audio, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_HasCodecSpecificSettings, sizeof(has), &has,
                                         nullptr),
                  noErr);
        return has;
    }

    ComponentInstance audio = nullptr;
};

TEST_F(AudioCompression, OffersTheFormatsWithARealEncoderAndLinearPcmOnce)
{
    std::vector<UInt32> formats = Formats();
    for (OSType expected : {C("lpcm"), C("ulaw"), C("alaw"), C("ima4"), C("aac "), C("alac")})
        EXPECT_NE(std::find(formats.begin(), formats.end(), expected), formats.end()) << expected;
    // 'sowt', 'twos' and 'fl32' are particular sample layouts of linear PCM, which the list offers
    // under 'lpcm' alone. The other two are compressed formats that must be absent as well.
    for (OSType variant : {C("sowt"), C("twos"), C("fl32"), C("ilbc"), C("samr")})
        EXPECT_EQ(std::find(formats.begin(), formats.end(), variant), formats.end()) << variant;

    CFArrayRef names = nullptr;
    ASSERT_EQ(QTGetComponentProperty(audio, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_AvailableCompressionFormatNamesList, sizeof(names),
                                     &names, nullptr),
              noErr);
    // Names and formats are parallel lists, so the position of a format is also that of its name.
    // Equal counts are needed before one index can serve both.
    ASSERT_EQ(CFArrayGetCount(names), CFIndex(formats.size()));
    size_t aac = size_t(std::find(formats.begin(), formats.end(), C("aac ")) - formats.begin());
    char text[255];
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(names, CFIndex(aac))),
                                   text, sizeof(text), kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(text), "AAC");
    // "AAC" needs four bytes with its terminator, one more than this buffer has. The filler makes
    // it visible that the failed call wrote to the buffer.
    char tiny[3] = {'x', 'x', 'x'};
    EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(names, CFIndex(aac))),
                                    tiny, 3, kCFStringEncodingUTF8));
    EXPECT_EQ(tiny[0], '\0') << "a string that does not fit leaves an empty buffer";
    EXPECT_EQ(CFArrayGetValueAtIndex(names, CFIndex(formats.size())), nullptr);
    CFRelease(names);
    EXPECT_EQ(CFArrayGetCount(names), 0) << "a released array is no longer used";
}

TEST_F(AudioCompression, SaysWhichFormatsHaveEncoderOptions)
{
    EXPECT_EQ(HasOptions(C("aac ")), 1u);
    EXPECT_EQ(HasOptions(C("lpcm")), 0u);
    AudioStreamBasicDescription unknown;
    unknown.mFormatID = C("zzzz");
    EXPECT_EQ(QTSetComponentProperty(audio, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                     sizeof(unknown), &unknown),
              paramErr);
    // The format is still the unknown one, yet the error is about the size, so the size has to be
    // checked before the contents.
    EXPECT_EQ(QTSetComponentProperty(audio, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                     8, &unknown),
              kQTPropertyBadValueSizeErr);
    EXPECT_EQ(
        QTGetComponentPropertyInfo(audio, kQTPropertyClass_SCAudio, C("what"), nullptr, nullptr, nullptr),
        kQTPropertyNotSupportedErr);
}

TEST(SoundFormatNames, KnownFormatsHaveTheirNamesAndOthersAnError)
{
    struct NameCase
    {
        OSType format;
        OSErr result;
        std::string name;
    };
    // The names are UTF-8: the micro sign takes two bytes, so the mu-law name has a length of 9
    // bytes for 8 characters.
    const NameCase cases[] = {
        {C("aac "), noErr, "AAC"},
        {C("ima4"), noErr, "IMA 4:1"},
        {C("ulaw"), noErr, "\xC2\xB5Law 2:1"},
        {C("zzzz"), siInvalidCompression, ""},
        {0, siInvalidCompression, ""},
    };
    for (const NameCase& c : cases)
    {
        // The length byte starts at 7, so an unknown format must set it to 0. Left alone, it would
        // produce a string of seven zero bytes, which is not equal to the empty name.
        unsigned char buffer[256] = {7};
        EXPECT_EQ(GetCompressionName(c.format, buffer), c.result);
        // The result is a Pascal string: the first byte is the length and the text follows without
        // relying on a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), c.name);
    }
}
} // namespace
