// The single-codec requests over the machine's real codecs: the settings dialog and its foreground, the
// settings conversion, audio format names and chunking information.
#include "Loomcraft/BinaryData.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/QuickTimeComponents.h"
#include "QuicktimeTestSupport.h"
#include "Windows/HeadlessWindows.h"
#include "quicktime/CodecCatalogue.h"
#include "quicktime/CodecSettings.h"

#include <limits>

using namespace qttest;
using KestrelServer::KestrelConvertCodecSettingsData;
using KestrelServer::KestrelVideoCodecDialogData;
using tarncore::serialization::Object;

namespace
{
LC::BinaryData Block(const std::vector<char>& bytes)
{
    // An empty vector may have a null data pointer, so it becomes a default BinaryData and never
    // reaches the pointer and size constructor.
    return bytes.empty() ? LC::BinaryData() : LC::BinaryData(bytes.data(), bytes.size());
}
// Copies the bytes out so that a test can alter them, such as cutting a container short, without
// touching the original.
std::vector<char> BytesOf(const LC::BinaryData& data)
{
    return std::vector<char>(reinterpret_cast<const char*>(data.GetData()),
                             reinterpret_cast<const char*>(data.GetData()) + data.GetSize());
}

const Object& ObjectOf(const boost::any& value)
{
    // The reference points into the given value, so that value has to stay alive while the object
    // is read.
    return boost::any_cast<const Object&>(value);
}
int64_t Integer(const Object& o, const char* key)
{
    // The cast accepts int64_t only, so this also checks how the reply stores its integers:
    // another type throws and fails the test.
    return boost::any_cast<int64_t>(*o.at(key));
}
LC::BinaryData Binary(const Object& o, const char* key)
{
    LC::BinaryData data;
    // Binary fields travel in the reply as encoded text, and the decoder returns 0 on success.
    EXPECT_EQ(LC::DecodeBinaryDataFromUTF8String(boost::any_cast<std::string>(*o.at(key)), data), 0);
    return data;
}

// A compressor's settings holding these options.
LC::BinaryData SettingsOf(OSType codec, const QTLayer::CodecOptions& options)
{
    // The settings are obtained by scripting the dialog to confirm the given options and letting
    // the compressor write them out. The test thus gets bytes in the codec's own format without
    // knowing that format.
    QTLayer::SetSettingsDialogScript(
        [options](const QTLayer::SettingsDialogRequest&) {
            return QTLayer::SettingsDialogOutcome{QTLayer::SettingsDialogAnswer::ConfirmWith, options, noErr};
        });
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, codec);
    // Starts as an empty handle that the compressor fills, so its size is read only after the
    // call.
    Handle h = NewHandle(0);
    EXPECT_EQ(ImageCodecRequestSettings(compressor, h, nullptr, nullptr), noErr);
    // Copies the bytes while the handle still exists; it is disposed of on the next line.
    LC::BinaryData data(*h, size_t(GetHandleSize(h)));
    DisposeHandle(h);
    CloseComponent(compressor);
    // Leaves no script behind. A test must therefore make its settings before it installs a script
    // of its own, or that script would be cleared here.
    QTLayer::ClearSettingsDialogScript();
    return data;
}

// The options a fresh compressor holds after taking the settings.
QTLayer::CodecOptions OptionsIn(OSType codec, const LC::BinaryData& settings)
{
    // Loads the settings into a new compressor, so the options read back can come only from these
    // bytes or from the codec's defaults.
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, codec);
    Handle h = nullptr;
    // PtrToHand allocates a new handle and copies the bytes into it, so this function has to
    // dispose of it.
    PtrToHand(settings.GetData(), &h, Size(settings.GetSize()));
    EXPECT_EQ(ImageCodecSetSettings(compressor, h), noErr);
    QTLayer::CodecOptions options = QTLayer::CompressorOptions(compressor);
    DisposeHandle(h);
    CloseComponent(compressor);
    return options;
}

// Sends one request at a time to the codec request bodies and reads back the recorded reply. The
// script and the foreground count are process-wide, which is why TearDown clears both.
class CodecRequests : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QTLayer::ClearSettingsDialogScript();
        WinLayer::ResetForegroundForTesting();
    }
    const Object& Dialog(OSType codec, const LC::BinaryData& settings)
    {
        KestrelVideoCodecDialogData request;
        request.mVideoCodecFourCC = int32_t(codec);
        // Starts as false, so a true in the reply must have been set by the request body.
        request.mWasCancelled = false;
        request.mVideoCodecPrivateData = settings;
        // Kept in the fixture because the returned object lives inside the recorded value; the
        // next request replaces it and ends the use of earlier references.
        recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::DisplayVideoCodecPrefsDialogBody(MakeResponder(recorder), request);
        return ObjectOf(recorder->Value());
    }
    const Object& Convert(const KestrelConvertCodecSettingsData& request)
    {
        recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::ConvertQTAtomContainerSettingsToCodecSettingsBody(MakeResponder(recorder), request);
        return ObjectOf(recorder->Value());
    }
    // Returns the chunk size first and the frame size second, both copied out, so results of
    // several requests can be compared with each other.
    std::pair<int64_t, int64_t> Chunking(OSType codec, int64_t ticks, int32_t width, int32_t height)
    {
        recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::GetQuicktimeCodecChunkingInfoBody({int32_t(codec), ticks, width, height},
                                                         MakeResponder(recorder));
        const Object& o = ObjectOf(recorder->Value());
        return {Integer(o, "QTCodecChunkingInfoResponse.mOutMaximumChunkSize"),
                Integer(o, "QTCodecChunkingInfoResponse.mOutMaximumFrameSize")};
    }

    boost::shared_ptr<ReplyRecorder> recorder;
};

void Script(QTLayer::SettingsDialogAnswer answer, QTLayer::CodecOptions options = {})
{
    // The lambda holds copies, since it runs later, when this function's parameters are gone.
    QTLayer::SetSettingsDialogScript(
        [answer, options](const QTLayer::SettingsDialogRequest&) {
            return QTLayer::SettingsDialogOutcome{answer, options, noErr};
        });
}
} // namespace

TEST_F(CodecRequests, DialogOutcomes)
{
    using A = QTLayer::SettingsDialogAnswer;
    // Made before any case installs its script, because SettingsOf clears the script when it
    // finishes.
    const LC::BinaryData stored = SettingsOf(C("avc1"), {{"crf", "23"}});
    // Bytes that are not settings of the compressor, to see what happens to a request it cannot
    // load.
    const LC::BinaryData foreign = Block({'n', 'o', 't', ' ', 'o', 'u', 'r', 's'});
    struct DialogCase
    {
        const char* what;
        OSType codec;
        LC::BinaryData request;
        std::optional<A> answer;
        QTLayer::CodecOptions options;
        bool cancelled;
        std::optional<QTLayer::CodecOptions>
            returned; // the options of the returned settings, else the request's
    };
    // The reply counts as confirmed only if the settings really changed: pressing OK without a
    // change reports a cancel, as do a failure, refused options and an unknown codec. Foreign
    // settings are the exception to an unchanged OK: the codec's defaults replace them, so that
    // case is not a cancel. In "changed from stored" the script's options replace the stored crf
    // and are not merged with it.
    const DialogCase cases[] = {
        {"headless: cancels", C("avc1"), stored, std::nullopt, {}, true, std::nullopt},
        {"cancelled by script", C("avc1"), stored, A::Cancel, {}, true, std::nullopt},
        {"failed", C("avc1"), stored, A::Fail, {}, true, std::nullopt},
        {"confirmed unchanged", C("avc1"), stored, A::ConfirmUnchanged, {}, true, std::nullopt},
        {"confirmed unchanged from defaults",
         C("avc1"),
         LC::BinaryData(),
         A::ConfirmUnchanged,
         {},
         true,
         std::nullopt},
        {"changed from defaults",
         C("avc1"),
         LC::BinaryData(),
         A::ConfirmWith,
         {{"crf", "30"}},
         false,
         QTLayer::CodecOptions{{"crf", "30"}}},
        {"changed from stored",
         C("avc1"),
         stored,
         A::ConfirmWith,
         {{"preset", "slow"}},
         false,
         QTLayer::CodecOptions{{"preset", "slow"}}},
        {"refused options", C("avc1"), stored, A::ConfirmWith, {{"bogus", "1"}}, true, std::nullopt},
        {"no compressor", C("zzzz"), stored, A::ConfirmWith, {{"crf", "30"}}, true, std::nullopt},
        {"foreign settings replaced",
         C("mp4v"),
         foreign,
         A::ConfirmUnchanged,
         {},
         false,
         QTLayer::CodecOptions{}},
    };
    for (const DialogCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Without an answer no script is installed, which exercises the headless path that cancels
        // by itself.
        if (c.answer)
            Script(*c.answer, c.options);
        else
            QTLayer::ClearSettingsDialogScript();
        const Object& reply = Dialog(c.codec, c.request);
        EXPECT_EQ(reply.size(), 3u);
        // The reply carries 0 here, not the codec code that was sent.
        EXPECT_EQ(Integer(reply, "inVideoCodecDialogData.mVideoCodecFourCC"), 0);
        EXPECT_EQ(boost::any_cast<bool>(*reply.at("inVideoCodecDialogData.mWasCancelled")), c.cancelled);
        LC::BinaryData settings = Binary(reply, "inVideoCodecDialogData.mVideoCodecPrivateData");
        // Changed settings are compared by the options they load, not by bytes. In the other cases
        // the request's own bytes must come back exactly, including an empty block.
        if (c.returned)
            EXPECT_EQ(OptionsIn(c.codec, settings), *c.returned);
        else
            EXPECT_TRUE(settings == c.request);
    }
}

TEST_F(CodecRequests, TheDialogOpensAtTheDefaultPlaceWithTheStoredOptionsAndComesForwardOnce)
{
    const LC::BinaryData stored = SettingsOf(C("avc1"), {{"crf", "19"}});
    QTLayer::SettingsDialogRequest seen;
    // Starts at -1, a count that cannot occur, so a script that never ran cannot be taken for a
    // dialog that was not brought forward.
    int foregroundWhileOpen = -1;
    // Captures by reference because the script runs inside the Dialog call below, while these
    // locals are alive.
    QTLayer::SetSettingsDialogScript(
        [&](const QTLayer::SettingsDialogRequest& request)
        {
            seen = request;
            foregroundWhileOpen = WinLayer::ForegroundCountForTesting();
            // The notification arriving while the dialog stands open brings it forward again.
            KestrelServer::BringVideoCodecDialogToForegroundBody();
            return QTLayer::SettingsDialogOutcome();
        });
    Dialog(C("avc1"), stored);
    EXPECT_EQ(seen.codec, C("avc1"));
    EXPECT_EQ(seen.options, (QTLayer::CodecOptions{{"crf", "19"}}));
    EXPECT_EQ(seen.where.left, 100);
    EXPECT_EQ(seen.where.top, 100);
    EXPECT_EQ(seen.where.right, 300);
    EXPECT_EQ(seen.where.bottom, 300);
    // The count is already 1 when the script runs, and the notification sent from inside the
    // script makes it 2. The call after closing must leave it at 2.
    EXPECT_EQ(foregroundWhileOpen, 1) << "brought forward at its first event";
    EXPECT_EQ(WinLayer::ForegroundCountForTesting(), 2);
    // Once it has closed there is nothing to bring forward.
    KestrelServer::BringVideoCodecDialogToForegroundBody();
    EXPECT_EQ(WinLayer::ForegroundCountForTesting(), 2);
}

namespace
{
// A settings container for the codec, written by a standard image compression component.
LC::BinaryData ContainerWith(OSType codec, const LC::BinaryData& codecSettings)
{
    // Lets the standard compression component write the container, so the conversion is tested on
    // the layout that component really produces.
    ComponentInstance writer = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    SCSpatialSettings spatial;
    spatial.codecType = codec;
    spatial.depth = 24;
    // Names the codec before any codec settings are handed over, so that they are stored for a
    // writer already set to that codec.
    SCSetInfo(writer, scSpatialSettingsType, &spatial);
    // With empty settings this step is skipped, giving a container that names a codec but was
    // handed no settings for it.
    if (!codecSettings.IsEmpty())
    {
        Handle h = nullptr;
        PtrToHand(codecSettings.GetData(), &h, Size(codecSettings.GetSize()));
        // This selector takes the address of the handle, not the handle itself.
        EXPECT_EQ(SCSetInfo(writer, scCodecSettingsType, &h), noErr);
        DisposeHandle(h);
    }
    QTAtomContainer container = nullptr;
    EXPECT_EQ(SCGetSettingsAsAtomContainer(writer, &container), noErr);
    // An atom container is itself a handle, so one dereference reaches its bytes and GetHandleSize
    // gives their length. They are copied out before the container is disposed of.
    LC::BinaryData bytes(*container, size_t(GetHandleSize(container)));
    QTDisposeAtomContainer(container);
    CloseComponent(writer);
    return bytes;
}
} // namespace

TEST_F(CodecRequests, SettingsConversionResults)
{
    const LC::BinaryData h264 = SettingsOf(C("avc1"), {{"crf", "17"}, {"tune", "film"}});
    const LC::BinaryData container = ContainerWith(C("avc1"), h264);
    std::vector<char> cut = BytesOf(container);
    // Dropping the last five bytes leaves a container that starts correctly but ends too early.
    cut.resize(cut.size() - 5);
    // Placed in the output field of the request beforehand, to show that a failed conversion hands
    // it back unchanged.
    const LC::BinaryData carried = Block({1, 2, 3});
    struct ConvertCase
    {
        const char* what;
        bool isVideo;
        LC::BinaryData container;
        int32_t carriedCode;
        int64_t code;
        bool converted;
    };
    // Code 0 means converted, 1 not a video codec, and 2 that no settings could be taken from the
    // container. The carried code must not leak into the reply: carrying 2 still ends in 0 on
    // success, and carrying 0 still ends in 2 without a container. The non-video case uses a good
    // container, so its 1 can come only from the flag.
    const ConvertCase cases[] = {
        {"converted", true, container, 2, 0, true},
        {"converted, carrying 0", true, container, 0, 0, true},
        {"not a video codec", false, container, 0, 1, false},
        {"no container, carrying 0", true, LC::BinaryData(), 0, 2, false},
        {"no container, carrying 2", true, LC::BinaryData(), 2, 2, false},
        {"cut short", true, Block(cut), 0, 2, false},
        {"not a container", true, Block(std::vector<char>(64, '\x7f')), 0, 2, false},
        {"no codec settings inside", true, ContainerWith(C("mp4v"), LC::BinaryData()), 0, 2, false},
    };
    for (const ConvertCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        KestrelConvertCodecSettingsData request;
        request.mInIsVideoCodec = c.isVideo;
        request.mInCodecFourCC = int32_t(C("avc1"));
        request.mInQTAtomContainer = c.container;
        request.mOutCodecSettings = carried;
        request.mOutConvertSettingsResultCode = c.carriedCode;
        const Object& reply = Convert(request);
        EXPECT_EQ(Integer(reply, "inConvertSettings.mOutConvertSettingsResultCode"), c.code);
        EXPECT_EQ(boost::any_cast<bool>(*reply.at("inConvertSettings.mInIsVideoCodec")), c.isVideo);
        EXPECT_EQ(Integer(reply, "inConvertSettings.mInCodecFourCC"), int64_t(C("avc1")));
        EXPECT_TRUE(Binary(reply, "inConvertSettings.mInQTAtomContainer") == c.container);
        LC::BinaryData out = Binary(reply, "inConvertSettings.mOutCodecSettings");
        // On success the output must equal the original settings byte for byte, so the trip
        // through the container loses nothing.
        EXPECT_TRUE(out == (c.converted ? h264 : carried));
    }
}

TEST_F(CodecRequests, AudioFormatNamesKnownAndUnknown)
{
    // An unknown code and 0 both give an empty string, not an error. The reply is a bare string
    // here, not an object with named fields.
    const std::pair<OSType, std::string> cases[] = {{C("aac "), "AAC"},
                                                    {C("alac"), "Apple Lossless"},
                                                    {C("lpcm"), "Linear PCM"},
                                                    {C("zzzz"), ""},
                                                    {0, ""}};
    for (const auto& [codec, name] : cases)
    {
        recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::GetQuicktimeCodecNameBody(int32_t(codec), MakeResponder(recorder));
        EXPECT_EQ(boost::any_cast<std::string>(recorder->Value()), name);
    }
}

TEST_F(CodecRequests, FrameRateTicksAsFixedPoint)
{
    // The input is the length of a frame in ticks, 254016000000 to the second, and the result is
    // frames per second in 16.16 fixed point. 8475667200 ticks give 29.97002983, times 65536 is
    // 1964115.875, and the fraction is dropped. Zero and negative ticks give 0 without a division.
    // A rate of 40000 is more than the 32767 that Fixed can hold, so it stops at the maximum.
    const std::pair<int64_t, Fixed> cases[] = {
        {0, 0},
        {-1, 0},
        {std::numeric_limits<int64_t>::min(), 0},
        {std::numeric_limits<int64_t>::max(), 0},
        {254016000000 / 25, 25 << 16},
        {254016000000 / 60, 60 << 16},
        {8475667200, 1964115}, // 30000/1001 through a 32-bit float: 29.97002983...
        {1, std::numeric_limits<Fixed>::max()},
        {254016000000 / 40000, std::numeric_limits<Fixed>::max()},
    };
    for (const auto& [ticks, fixed] : cases)
        EXPECT_EQ(KestrelServer::FixedFrameRateFromTicks(ticks), fixed) << ticks;
}

TEST_F(CodecRequests, ChunkingForBoundedUnboundedAndMissingCodecs)
{
    // The largest tick count stands for "no frame rate"; its fixed-point rate comes out as 0, as
    // the test above shows.
    const int64_t noRate = std::numeric_limits<int64_t>::max();
    auto [proresChunk, proresFrame] = Chunking(C("apcn"), noRate, 320, 240);
    // Only the sign is checked, since the real encoder decides the bound; the later checks are
    // made relative to this value.
    EXPECT_GT(proresFrame, 0);
    EXPECT_EQ(proresChunk, proresFrame) << "without a rate the chunk is one frame";
    // Zero and negative ticks have to behave just like the missing rate, with a chunk of one
    // frame.
    for (int64_t noRateEither : {int64_t(0), int64_t(-5)})
        EXPECT_EQ(Chunking(C("apcn"), noRateEither, 320, 240), std::make_pair(proresFrame, proresFrame));
    auto [secondChunk, secondFrame] = Chunking(C("apcn"), 254016000000 / 25, 320, 240);
    EXPECT_EQ(secondFrame, proresFrame);
    // With a rate the chunk holds one second of frames: 25 ticks-derived frames per second give 25
    // times the frame bound.
    EXPECT_EQ(secondChunk, 25 * proresFrame);
    // 'avc1' gives no bound on its frame size and 'zzzz' has no codec at all; both are answered
    // with zeros, not with an error.
    EXPECT_EQ(Chunking(C("avc1"), 254016000000 / 25, 320, 240), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(Chunking(C("zzzz"), 254016000000 / 25, 320, 240), std::make_pair(int64_t(0), int64_t(0)));
    // Uncompressed frames are bounded by their raw size.
    auto [yuvsChunk, yuvsFrame] = Chunking(C("yuvs"), noRate, 320, 240);
    // Two bytes per pixel make 320 * 240 * 2 = 153600, and with no rate the chunk is that same
    // single frame.
    EXPECT_EQ(yuvsChunk, 320 * 240 * 2);
    EXPECT_EQ(yuvsFrame, 320 * 240 * 2);
}

TEST_F(CodecRequests, ChunkingOverFakeCodecs)
{
    QTLayer::ImageCodecSpec decoder;
    // A chunk size preferred by the decompressor is used as it stands. At 30 frames per second a
    // chunk worked out from the frame bound would be 30 * 77777 = 2333310, but 5000 is expected.
    decoder.preferredChunkSize = 5000;
    QTLayer::ImageCodecSpec encoder;
    encoder.maxCompressionSize = 77777;
    QTLayer::ComponentSpec decompressor = FakeComponent(C("imdc"), C("fak1"), C("test"));
    decompressor.imageCodec = decoder;
    QTLayer::ComponentSpec compressor = FakeComponent(C("imco"), C("fak1"), C("test"));
    compressor.imageCodec = encoder;
    // Has a compressor with a known frame bound but no decompressor, and even that bound is then
    // not reported.
    QTLayer::ComponentSpec onlyCompressor = FakeComponent(C("imco"), C("fak2"), C("test"));
    onlyCompressor.imageCodec = encoder;
    QTLayer::ComponentSpec unbounded = FakeComponent(C("imco"), C("fak3"), C("test"));
    unbounded.imageCodec = QTLayer::ImageCodecSpec();
    // The same decompressor under the code of the unbounded compressor, so 'fak3' keeps the
    // preferred chunk of 5000 while its frame size is 0.
    QTLayer::ComponentSpec decompressor3 = decompressor;
    decompressor3.description.componentSubType = C("fak3");
    QTLayer::ReplaceComponentRegistry(
        {GraphicsExporter(), decompressor, compressor, onlyCompressor, unbounded, decompressor3});
    EXPECT_EQ(Chunking(C("fak1"), 254016000000 / 30, 64, 64), std::make_pair(int64_t(5000), int64_t(77777)));
    EXPECT_EQ(Chunking(C("fak2"), 254016000000 / 30, 64, 64), std::make_pair(int64_t(0), int64_t(0)))
        << "no decompressor: nothing is asked";
    EXPECT_EQ(Chunking(C("fak3"), 254016000000 / 30, 64, 64), std::make_pair(int64_t(5000), int64_t(0)));
    // Gives the other tests the machine's codecs back. A failed EXPECT does not leave the test, so
    // this line is still reached after one.
    QTLayer::RestoreComponentRegistry();
}
