// Frames of an opened movie: the pixel formats it offers, drawing a frame through an offscreen world and
// converting it into the client's format, passing stored samples through, and the frame-request body
// that publishes the frame under the client's identifier.
#include "import/FrameRendering.h"

#include "Framewell/Framewell.h"
#include "Loomcraft/PixelFormats.h"
#include "QuickTime/MovieAudioExtraction.h"
#include "QuickTime/MovieRendering.h"
#include "import/ImportResults.h"
#include "import/MovieOpening.h"
#include "import/OpenMovieTable.h"
#include "import/SimpleImporterImpl.h"
#include "server/RequestBodies.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace QTSpecific
{
namespace tmt = tarnmediatypes;

namespace
{
// The lower-case code that a gamma rule uses for 8-bit ARGB; WorldFormatFor turns it into
// k32ARGBPixelFormat before a world is made.
constexpr OSType kARGBDecodeFormat = FOUR_CHAR_CODE("argb");
// 2.5 in 16.16 fixed point, since 0x28000 / 0x10000 is 2.5.
constexpr Fixed kGamma25 = 0x28000;
// The threads a frame's conversion into the client's layout is cut across.
constexpr int32_t kConversionThreads = 8;
// Samples this large are drawn one time unit later than asked, so that the picture shown is the one
// that starts at the time rather than the one before it.
constexpr int32_t kLateDrawSampleSize = 0x8000;

// Reads a big-endian 32-bit or 16-bit value from extension bytes.
uint32_t BE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A reference that cannot be read counts as external here, so NativePassThroughFileCheck turns the
// movie down when it is in doubt.
bool HasExternalAliasReference(Media media)
{
    short count = 0;
    GetMediaDataRefCount(media, &count);
    for (short i = 1; i <= count; ++i)
    {
        OSType type = 0;
        long attributes = 0;
        if (GetMediaDataRef(media, i, nullptr, &type, &attributes) != noErr)
            return true;
        if (type == AliasDataHandlerSubType && attributes != dataRefSelfReference)
            return true;
    }
    return false;
}

// Disposes of the handle when the scope ends, which covers the early returns in the functions that
// use it. Copying is ruled out because two owners would dispose of the same handle twice.
struct HandleOwner
{
    Handle h = nullptr;
    explicit HandleOwner(Handle handle) : h(handle) {}
    ~HandleOwner()
    {
        if (h)
            DisposeHandle(h);
    }
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
};

// Requests for 16-bit RGB words are drawn through a 16-bit world, so that a deep decode keeps its depth.
bool IsDeepRGBFormat(const tmt::PixelFormat& format)
{
    // Only the four-character codes are compared, so formats that differ in their properties alone
    // are treated alike.
    return format.fourcc == tmt::kPixelFormat_ARGB_4444_15u.fourcc ||
           format.fourcc == tmt::kPixelFormat_PRGB_4444_15u.fourcc ||
           format.fourcc == LC::kPixelFormat_ARGB_4444_16u.fourcc;
}

// The world a frame in `format` can be drawn straight into, its pixels being the frame's own: the client's
// layout, top row first, whose conversion from the world `worldFormat` that would be drawn otherwise is a
// copy or a reordering of the same values (4:2:2 Y'CbCr, 'v210', 16-bit ARGB), or 8-bit RGB, which then takes
// one conversion from the decoded picture instead of two. 0 when the frame is drawn into a world of its own
// and converted.
OSType InPlaceWorldFormat(const tmt::PixelFormat& format, OSType worldFormat)
{
    // The world's rows run from the top down, so a bottom-up frame needs the flipping that the
    // conversion does.
    if (tmt::IsBottomUpPixelFormat(format.properties))
        return 0;
    const PM_PixelFormat pm = PM_CanonicalPixelFormat(FW::BEPixelFormatToPMPixelFormat(format));
    const bool yuvWorld = worldFormat == k2vuyPixelFormat || worldFormat == kYUVSPixelFormat;
    // Clearing these two bits lets one comparison with the _601 constants cover a layout's matrix
    // variants. The values are copied as they are, so the matrix makes no difference to where they
    // can be drawn.
    const PM_PixelFormat withoutMatrix = pm & ~PM_PixelFormat(0x600);
    // For 8-bit RGB the world that would otherwise be drawn into is not looked at; the cases below
    // all depend on it.
    if (pm == kPMPixelFormat_ARGB_8u)
        return k32ARGBPixelFormat;
    if (pm == kPMPixelFormat_BGRA_8u)
        return k32BGRAPixelFormat;
    // The 16-bit world's words in the client's byte order: the same values ('AR15' is brought to 15 bits
    // in place once drawn).
    if ((pm == kPMPixelFormat_ARGB_16u || pm == kPMPixelFormat_ARGB_15u) && worldFormat == k64ARGBPixelFormat)
        return k64HostARGBPixelFormat;
    if (withoutMatrix == kPMPixelFormat_UYVY_8u_601 && yuvWorld)
        return k2vuyPixelFormat;
    if (withoutMatrix == kPMPixelFormat_YUYV_8u_601 && yuvWorld)
        return kYUVSPixelFormat;
    if (withoutMatrix == kPMPixelFormat_V210_601 && worldFormat == k10BitYUV422PixelFormat)
        return k10BitYUV422PixelFormat;
    return 0;
}

// Each code must have four characters, and trailing spaces count: "dvc " and "rle " would not
// match without theirs.
bool IsOneOf(OSType codec, std::initializer_list<const char*> codes)
{
    for (const char* code : codes)
        if (codec == OSType(tmt::MakeFourCC(code[0], code[1], code[2], code[3])))
            return true;
    return false;
}
} // namespace

// ReadRawSampleFrame asks this to decide whether a stored sample goes out without its description.
bool IsProResCodec(OSType codec)
{
    return IsOneOf(codec, {"ap4h", "ap4x", "apch", "apcn", "apcs", "apco"});
}

// Being listed is not enough for native reading: BuildOutputPixelFormats also asks for a single
// sample description, a file that passes the check and a movie that is not decoded plainly.
bool IsNativePassThroughCodec(OSType codec)
{
    return IsOneOf(codec, {"dvc ", "dvcp", "dvpp", "dv5n", "dv5p", "dvh1", "dvh2", "dvh3", "dvh5", "dvh6",
                           "dvhp", "dvhq", "2vuy", "UYVY", "v210"});
}

// Samples of these codecs can be handed out still compressed. "ap4x" counts as ProRes above but is
// not offered here.
bool IsCompressedPassThroughCodec(OSType codec)
{
    return IsOneOf(codec, {"apch", "apcn", "apcs", "apco", "ap4h", "AVdn", "CFHD", "rle "});
}

// The codec's bytes are reversed and the lowest one, its first character, is replaced by 0x40:
// 'apcn' is 0x6170636E, becomes 0x6E637061 and ends as 0x6E637040. Codecs that differ in their
// first character alone would share a format; those in IsCompressedPassThroughCodec do not.
tmt::PixelFormat PassThroughPixelFormatForCodec(OSType codec)
{
    uint32_t reversed = ((codec & 0xFFu) << 24) | ((codec & 0xFF00u) << 8) | ((codec >> 8) & 0xFF00u) |
                        ((codec >> 24) & 0xFFu);
    return tmt::PixelFormat{(reversed & 0xFFFFFF00u) | 0x40u, tmt::kPixelFormatProperties_Encoded};
}

tmt::PixelFormat NativePixelFormatForCodec(OSType codec, int32_t height, int32_t scale, int32_t sampleSize)
{
    // True for exactly 25 frames per second in whatever terms it is written, such as 25/1 or
    // 800/32. A sample size of 0, as a still image has, gives false without dividing.
    const bool pal = sampleSize != 0 && scale % sampleSize == 0 && scale / sampleSize == 25;
    auto is = [codec](const char* code) { return IsOneOf(codec, {code}); };
    if (is("dvc "))
        return tmt::kPixelFormat_NTSCDV25;
    if (is("dvcp") || is("dvpp"))
        return tmt::kPixelFormat_PALDV25;
    if (is("dv5n"))
        return tmt::kPixelFormat_NTSCDV50;
    if (is("dv5p"))
        return tmt::kPixelFormat_PALDV50;
    // This code alone settles neither size nor rate, so both are taken from the movie. A height
    // other than 1080 or 720 falls back to BGRA.
    if (is("dvh1"))
    {
        if (height == 1080)
            return pal ? tmt::kPixelFormat_PAL_DV100_1080i : tmt::kPixelFormat_NTSC_DV100_1080i;
        if (height == 720)
            return pal ? tmt::kPixelFormat_PAL_DV100_720p : tmt::kPixelFormat_NTSC_DV100_720p;
        return tmt::kPixelFormat_BGRA_4444_8u;
    }
    if (is("dvh2") || is("dvh5"))
        return tmt::kPixelFormat_PAL_DV100_1080i;
    if (is("dvh3") || is("dvh6"))
        return tmt::kPixelFormat_NTSC_DV100_1080i;
    if (is("dvhp"))
        return tmt::kPixelFormat_NTSC_DV100_720p;
    if (is("dvhq"))
        return tmt::kPixelFormat_PAL_DV100_720p;
    // Up to 576 lines count as standard definition and take the plain format; taller pictures take
    // the 709 one.
    if (is("2vuy") || is("UYVY"))
        return height < 577 ? tmt::kPixelFormat_UYVY_422_8u : tmt::kPixelFormat_UYVY_422_8u_709;
    if (is("v210"))
        return height < 577 ? tmt::kPixelFormat_V210_422_10u : tmt::kPixelFormat_V210_422_10u_709;
    // Reached for a codec without a native layout above. BuildOutputPixelFormats calls this after
    // IsNativePassThroughCodec, whose codes all have a branch here.
    return tmt::kPixelFormat_BGRA_4444_8u;
}

// Decides whether stored samples may stand for the movie's frames. A path that does not end in
// ".mov" passes at once; a .mov file needs exactly one video track, its data not behind an
// external alias, and a track no longer than its media apart from rounding.
bool NativePassThroughFileCheck(const tarncore::utility::UTF16String& path, Movie movie,
                                int32_t storedMovieTimeScale)
{
    const std::string utf8 = tarncore::utility::UTF16to8(path);
    const size_t slash = utf8.find_last_of('/');
    const size_t dot = utf8.find_last_of('.');
    // The dot must come after the last slash, so that a dot in a folder name is not taken for the
    // start of an extension.
    const bool isMov = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                       utf8.compare(dot, std::string::npos, ".mov") == 0;
    if (!isMov)
        return true;
    Track video = nullptr;
    int videoTracks = 0;
    for (long i = 1; i <= GetMovieTrackCount(movie); ++i)
    {
        Track track = GetMovieIndTrack(movie, i);
        OSType type = 0;
        GetMediaHandlerDescription(GetTrackMedia(track), &type, nullptr, nullptr);
        if (type == VideoMediaType)
        {
            video = track;
            ++videoTracks;
        }
    }
    // With several video tracks the picture may be composed of more than one, and with none there
    // is nothing to read.
    if (videoTracks != 1)
        return false;
    Media media = GetTrackMedia(video);
    if (HasExternalAliasReference(media))
        return false;
    // The track's duration is in the scale the movie has now. It may end up to one tick of the scale the
    // movie was stored in past its media: writers round edit durations to that scale (29.97 media under a
    // millisecond movie scale), which does not make the track longer.
    const int64_t movieScale = GetMovieTimeScale(movie);
    if (movieScale <= 0)
        return false;
    const int64_t storedScale = storedMovieTimeScale > 0 ? storedMovieTimeScale : movieScale;
    // One tick of the stored scale expressed in the present one, rounded up: scale 30000 over a
    // stored 1000 gives 30.
    const int64_t slack = (movieScale + storedScale - 1) / storedScale;
    const int64_t trackDuration = GetTrackDuration(video);
    // Both durations are brought to a common unit by multiplying crosswise, which avoids rounding
    // in a division. With all scales at 30000 and a stored scale of 1000, media of 31031 units
    // written as 1035 ms gives a track of 31050; less the slack of 30 that is 31020, so it passes.
    return (trackDuration - slack) * int64_t(GetMediaTimeScale(media)) <=
           int64_t(GetMediaDuration(media)) * movieScale;
}

// The level comes from the description's 'gama' extension if there is one, otherwise from the
// rule, unless a 'colr' extension is present. Without a track, or with the codec at -1, the
// description is not read and outIs709 keeps the caller's value unless a later test clears it.
Fixed ComputeGammaLevel(Movie movie, int32_t videoTrackIndex, const KestrelServer::QTGammaRule& rule,
                        bool& outIs709)
{
    Fixed gamma = 0;
    bool hasColr = false;
    if (videoTrackIndex > 0 && rule.mCodec != OSType(-1))
    {
        Media media = GetTrackMedia(GetMovieIndTrack(movie, videoTrackIndex));
        HandleOwner desc(NewHandle(0));
        if (media && desc.h)
        {
            GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc.h));
            auto idh = reinterpret_cast<ImageDescriptionHandle>(desc.h);
            Handle extension = nullptr;
            if (GetImageDescriptionExtension(idh, &extension, FOUR_CHAR_CODE("gama"), 1) == noErr &&
                extension)
            {
                if (GetHandleSize(extension) >= 4)
                    gamma = Fixed(BE32(reinterpret_cast<const uint8_t*>(*extension)));
                DisposeHandle(extension);
            }
            // The handle above has been disposed of, so the pointer is cleared before the next
            // lookup can be judged by it.
            extension = nullptr;
            if (GetImageDescriptionExtension(idh, &extension, FOUR_CHAR_CODE("colr"), 1) == noErr &&
                extension)
            {
                // The presence of the extension is what counts here: even one of another type
                // keeps the default gamma from being filled in below.
                hasColr = true;
                const auto* bytes = reinterpret_cast<const uint8_t*>(*extension);
                const Size size = GetHandleSize(extension);
                // An 'nclc' record holds its type and then three 16-bit numbers, the last of
                // which, at bytes 8 and 9, is the matrix; 1 means 709. The size is tested first so
                // that those bytes exist.
                outIs709 = size >= 10 && std::memcmp(bytes, "nclc", 4) == 0 &&
                           ((uint32_t(bytes[8]) << 8) | bytes[9]) == 1;
                DisposeHandle(extension);
            }
            // Without colour information the height decides: 576 lines are not taken as 709, 720
            // are.
            if (!hasColr)
            {
                Rect box;
                GetMovieBox(movie, &box);
                outIs709 = box.bottom - box.top > 576;
            }
        }
    }
    // This overrides what 'colr' or the height said: with no level in the file and no gamma tag in
    // the rule, the formats without 709 are offered.
    if (gamma == 0 && rule.mGammaTag == 0)
        outIs709 = false;
    if (gamma == kGamma25 && rule.mCodec == FOUR_CHAR_CODE("jpeg"))
        outIs709 = false;
    if (gamma == 0 && !hasColr)
    {
        if (rule.mGammaTag != 0)
            gamma = kGamma25;
        else
        {
            // The rule's number becomes fixed point, so 2 turns into 0x20000; a rule without one
            // gets 2.5 like the tagged rules.
            gamma = Fixed(double(rule.mCVBufferTag) * 65536.0);
            if (gamma == 0)
                gamma = kGamma25;
        }
    }
    // These two codecs are drawn at their source gamma by RequestGammaLevel, so a level is not
    // reported for them. outIs709 has been settled by now and stays valid.
    if (rule.mCodec == FOUR_CHAR_CODE("ap4h") || rule.mCodec == FOUR_CHAR_CODE("ap4x"))
        return 0;
    return gamma;
}

// Adds the deep format first, if the rule has one, and then exactly one format for normal
// decoding, so the list is not left empty. A deep 4:2:2 decode is offered as 16-bit RGB words
// where v210 is not supported.
void AppendRuleOutputFormats(const KestrelServer::QTGammaRule& rule, bool is709, bool v210Supported,
                             std::vector<tmt::PixelFormat>& inOutFormats)
{
    if (rule.mDeepDecodeFourCC == k10BitYUV422PixelFormat)
        inOutFormats.push_back(
            v210Supported ? (is709 ? tmt::kPixelFormat_V210_422_10u_709 : tmt::kPixelFormat_V210_422_10u)
                          : tmt::kPixelFormat_ARGB_4444_15u);
    else if (rule.mDeepDecodeFourCC == k64ARGBPixelFormat)
        inOutFormats.push_back(tmt::kPixelFormat_ARGB_4444_15u);

    if (rule.mDecodeFourCC == k2vuyPixelFormat)
        inOutFormats.push_back(is709 ? tmt::kPixelFormat_UYVY_422_8u_709 : tmt::kPixelFormat_UYVY_422_8u);
    else if (rule.mDecodeFourCC == kYUVSPixelFormat)
        inOutFormats.push_back(is709 ? tmt::kPixelFormat_YUYV_422_8u_709 : tmt::kPixelFormat_YUYV_422_8u);
    else if (rule.mDecodeFourCC == k64ARGBPixelFormat)
        inOutFormats.push_back(tmt::kPixelFormat_ARGB_4444_15u);
    else
        inOutFormats.push_back(tmt::kPixelFormat_ARGB_4444_8u);
}

// Applies the gamma change and the reduction to 15 bits in one pass over the buffer, in place.
// When the levels are equal, missing or not to be applied, the words are just scaled.
void GammaCorrect16uTo15u(void* base, long rowBytes, int32_t width, int32_t height, bool applyGamma,
                          Fixed fromGamma, Fixed toGamma, bool bigEndianWords)
{
    const bool transfer = applyGamma && fromGamma > 0 && toGamma > 0 && fromGamma != toGamma;
    // The table takes 128 KB of stack whether or not it is filled, which matters for the thread
    // that calls this.
    uint16_t table[65536];
    if (transfer)
    {
        // Going from level 2.5 to 1.25 gives an exponent of 2, so 32768 becomes 16384. 0 and 65535
        // stay where they are at any positive exponent.
        const double exponent = (double(fromGamma) / 65536.0) / (double(toGamma) / 65536.0);
        for (uint32_t v = 0; v < 65536; ++v)
            table[v] = uint16_t(std::trunc(std::pow(double(v) / 65535.0, exponent) * 65535.0 + 0.5));
    }
    auto* bytes = static_cast<uint8_t*>(base);
    for (int32_t row = height - 1; row >= 0; --row)
    {
        uint8_t* p = bytes + ptrdiff_t(row) * rowBytes;
        for (int32_t i = 0; i < width * 4; ++i, p += 2)
        {
            uint16_t word;
            std::memcpy(&word, p, 2);
            // Input words are read in the order the caller names, but the result is stored in the
            // machine's own order, so a big-endian buffer leaves with its byte order changed too.
            uint32_t v = bigEndianWords ? (uint32_t(p[0]) << 8) | p[1] : word;
            // The first of every four words is alpha, which the gamma change must not touch; it is
            // still scaled below.
            if (transfer && (i & 3) != 0)
                v = table[v];
            // Maps 0 to 65535 onto 0 to 32768, so full white becomes 32768, not 32767. The largest
            // sum, 65535 x 32768 + 32767, is 2147483647 and fits in 32 bits.
            const uint16_t scaled = uint16_t((v * 32768u + 32767u) / 65535u);
            std::memcpy(p, &scaled, 2);
        }
    }
}

// Rebuilds the list from scratch, so the codec, size, rate, gamma rule and 709 flag must be
// settled before the call. GetFrame later relies on the native flag set here to choose between
// reading samples and drawing.
void SimpleImporterImpl::BuildOutputPixelFormats()
{
    KestrelServer::MovieVideoProperties& video = mInfo.mVideo;
    const OSType codec = video.CodecFourCC;
    const bool fileCheck =
        mVideoTrackIndex > 0 && NativePassThroughFileCheck(mPath, mMovie, mStoredMovieTimeScale);
    const bool native = mSingleDescription && fileCheck && !mPlainDecode && IsNativePassThroughCodec(codec);
    video.CanBeReadAsNativePixelFormat = native;
    video.SupportedPixelFormats.clear();
    // A native movie offers its stored layout in place of the drawn formats, not beside them.
    if (native)
        video.SupportedPixelFormats.push_back(
            NativePixelFormatForCodec(codec, video.Height, video.Scale, video.SampleSize));
    else
        AppendRuleOutputFormats(mGammaRule, mIs709, ProbeV210Support(), video.SupportedPixelFormats);
    // Added after either kind of list. Plain decoding does not matter here, because a compressed
    // sample is handed out without being decoded.
    if (mSingleDescription && fileCheck && IsCompressedPassThroughCodec(codec))
        video.SupportedPixelFormats.push_back(PassThroughPixelFormatForCodec(codec));
}

namespace
{
// Both limits apply: 16384 x 4096 is exactly the allowed 67108864 pixels, while 16384 x 8192 is
// refused although each side fits.
constexpr int32_t kMaxFrameSide = 16384;
constexpr int64_t kMaxFramePixels = int64_t(8192) * 8192;
} // namespace

// Gives the frame either as the stored sample, for native movies and pass-through formats, or by
// drawing the movie into a world and converting it. On failure outFrame is left empty and an
// import error code is returned.
int32_t SimpleImporterImpl::GetFrame(int32_t movieTime, tmt::PixelFormat format, int32_t width,
                                     int32_t height, FW::VideoFrameRef& outFrame)
{
    outFrame = FW::VideoFrameRef();
    if (!mMovie)
        return kImportNoMovie;
    // Half a frame is added so that the time falls inside the frame's slot even where its stored
    // start was rounded up: with a sample size of 32 the picture is asked for 16 units later.
    if (mDrawsMidFrame && mInfo.mVideo.SampleSize > 0)
        movieTime += mInfo.mVideo.SampleSize / 2;
    tmt::PixelAspectRatio par = mInfo.mVideo.PAR;
    if (par == tmt::kPixelAspectRatio_Unknown)
        par = tmt::kPixelAspectRatio_Square;
    // One frame never takes more than a frame of the largest size a client may ask for.
    if (width > kMaxFrameSide || height > kMaxFrameSide || int64_t(width) * int64_t(height) > kMaxFramePixels)
        return kImportCouldNotMake;
    const bool passThrough = tmt::IsPassThroughPixelFormat(format);
    // A format without pixel rows (a DV frame) is only ever the stored sample: a movie that cannot give
    // its samples as they are has no such frame to draw.
    if (!passThrough && !mInfo.mVideo.CanBeReadAsNativePixelFormat &&
        tmt::GetMinimumRowBytes(format, uint32_t(std::max(width, 1))) == 0)
        return kImportCouldNotMake;
    // A pass-through frame is made later by ReadRawSampleFrame, since its size in bytes is not
    // known until the sample has been looked up.
    if (!passThrough)
    {
        int r = FW::CreateVideoFrame(outFrame, format, width, height, par, false, false);
        if (r < 0 || !outFrame)
            return kImportCouldNotMake;
    }
    if (mInfo.mVideo.CanBeReadAsNativePixelFormat || passThrough)
        return ReadRawSampleFrame(movieTime, format, width, height, par, outFrame);

    const bool scaleDown = mInfo.mVideo.Width > width || mInfo.mVideo.Height > height;
    const KestrelServer::QTGammaRule rule = KestrelServer::GetQTGammaRules().GetRule(mGammaRule);
    CGrafPtr savedPort = nullptr;
    GDHandle savedDevice = nullptr;
    // Where the picture can be drawn straight into the frame, the world is made over the frame's pixels
    // for this one frame.
    const OSType inPlace = InPlaceWorldFormat(format, WorldFormatFor(format, rule));
    void* base = nullptr;
    long rowBytes = 0;
    if (inPlace)
    {
        Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(outFrame);
        Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(outFrame);
        base = buffer ? buffer->GetBuffer() : nullptr;
        rowBytes = rows ? long(rows->GetRowBytes()) : 0;
        // The world would be built over this memory, so a frame without a buffer or a usable row
        // length cannot be drawn in place.
        if (!base || rowBytes <= 0)
        {
            outFrame = FW::VideoFrameRef();
            return kImportCouldNotMake;
        }
    }
    int32_t result = SetUpOffscreenWorld(format, rule, width, height, scaleDown, savedPort, savedDevice,
                                         inPlace, base, rowBytes);
    // The saved port need not be put back here: SetUpOffscreenWorld has read the current one
    // without replacing it.
    if (result != 0)
    {
        outFrame = FW::VideoFrameRef();
        return result;
    }
    // Must follow the set-up and come before the drawing, because the level is requested on the
    // pixel map of the world just made or reused.
    RequestGammaLevel(rule);
    result =
        RenderMovieFrame(mInfo.mVideo.SampleSize > int32_t(kLateDrawSampleSize) ? movieTime + 1 : movieTime,
                         rule, outFrame, base != nullptr);
    // Done before the result is looked at, so the port is restored after a failed drawing as well.
    SetGWorld(savedPort, savedDevice);
    if (base)
    {
        // The frame's pixels leave with the frame: the movie draws into no world until the next request.
        SetMovieGWorld(mMovie, nullptr, nullptr);
        // This frees the world but not the pixels, which belong to the frame. Clearing the pointer
        // and the format keeps the next request from reusing a world whose memory has gone.
        DisposeGWorld(mWorld);
        mWorld = nullptr;
        mWorldPixelFormat = 0;
    }
    if (result != 0)
        outFrame = FW::VideoFrameRef();
    return result;
}

// The requested format comes first: deep RGB and v210 have worlds of their own, and anything else
// is drawn in the format the rule decodes to.
OSType SimpleImporterImpl::WorldFormatFor(const tmt::PixelFormat& format,
                                          const KestrelServer::QTGammaRule& rule)
{
    if (IsDeepRGBFormat(format))
        return k64ARGBPixelFormat;
    if (format == tmt::kPixelFormat_V210_422_10u || format == tmt::kPixelFormat_V210_422_10u_709)
        return k10BitYUV422PixelFormat;
    return rule.mDecodeFourCC == kARGBDecodeFormat ? k32ARGBPixelFormat : rule.mDecodeFourCC;
}

// Leaves mWorld as a world of the wanted format and size and the movie pointed at it. A world over
// a frame's pixels is made anew each time; one of our own is reused while format and bounds match.
// If making a world fails, the earlier one and its recorded format stay in place.
int32_t SimpleImporterImpl::SetUpOffscreenWorld(const tmt::PixelFormat& format,
                                                const KestrelServer::QTGammaRule& rule, int32_t width,
                                                int32_t height, bool scaleDown, CGrafPtr& outPort,
                                                GDHandle& outDevice, OSType directFormat, void* directBase,
                                                long directRowBytes)
{
    GetGWorld(&outPort, &outDevice);
    const OSType worldFormat = directBase ? directFormat : WorldFormatFor(format, rule);
    // A 16-bit world whose words were brought to 15 bits in place is made anew.
    if (!directBase && mWorld && mWorldPixelFormat == worldFormat && !mWorldScaledInPlace)
    {
        Rect bounds;
        GetPixBounds(GetGWorldPixMap(mWorld), &bounds);
        if (bounds.right - bounds.left == width && bounds.bottom - bounds.top == height)
            return 0;
    }
    // Rect holds its sides as short, so a larger number would be cut off by the casts below.
    if (width > 0x7FFF || height > 0x7FFF)
        return kImportCouldNotMake;
    Rect bounds;
    bounds.top = 0;
    bounds.left = 0;
    bounds.bottom = short(height);
    bounds.right = short(width);
    GWorldPtr world = nullptr;
    const OSErr made = directBase ? QTNewGWorldFromPtr(&world, worldFormat, &bounds, nullptr, nullptr, 0,
                                                       directBase, directRowBytes)
                                  : QTNewGWorld(&world, worldFormat, &bounds, nullptr, nullptr, 0);
    if (made != noErr || !world)
        return kImportCouldNotMake;
    mWorldPixelFormat = worldFormat;
    mWorldScaledInPlace = false;
    // The movie is pointed at the new world before the old one is disposed of further down; the
    // other order would leave it drawing into freed memory for a while.
    SetMovieGWorld(mMovie, world, GetGWorldDevice(world));
    if (mNotMpeg4Family)
    {
        // When scaling down the value is 0 under the same mask, which switches the high-quality
        // hint off instead of leaving it as an earlier request set it.
        SetMoviePlayHints(mMovie, scaleDown ? 0L : long(hintsHighQuality), hintsHighQuality);
        SetMoviePlayHints(mMovie, hintsNoRenderingTimeOut, hintsNoRenderingTimeOut);
    }
    if (mWorld)
        DisposeGWorld(mWorld);
    mWorld = world;
    return 0;
}

// Source gamma is asked for when the movie is set to it or the codec is one of the two for which
// ComputeGammaLevel gives 0. Otherwise the computed level is requested, unless decoding is plain,
// the level is 0 or the rule has a gamma tag; then the pixel map is left as it is.
void SimpleImporterImpl::RequestGammaLevel(const KestrelServer::QTGammaRule& rule)
{
    PixMapHandle pixMap = GetGWorldPixMap(mWorld);
    const OSType codec = mGammaRule.mCodec;
    if (mSourceGamma || codec == FOUR_CHAR_CODE("ap4h") || codec == FOUR_CHAR_CODE("ap4x"))
        QTSetPixMapHandleRequestedGammaLevel(pixMap, kQTUseSourceGammaLevel);
    else if (!mPlainDecode && mGammaLevel != 0 && rule.mGammaTag == 0)
        QTSetPixMapHandleRequestedGammaLevel(pixMap, mGammaLevel);
}

// Needs the world from SetUpOffscreenWorld and the level from RequestGammaLevel. It draws the
// movie once at the given time, then either finishes the words where they lie or converts the
// world's pixels into the frame's buffer.
int32_t SimpleImporterImpl::RenderMovieFrame(int32_t time, const KestrelServer::QTGammaRule& rule,
                                             FW::VideoFrameRef& frame, bool drawnInPlace)
{
    const LC::FrameBounds frameBounds = frame->GetBounds();
    const int32_t w = frameBounds.right - frameBounds.left;
    const int32_t h = frameBounds.bottom - frameBounds.top;
    if (!GetMovieActive(mMovie))
        SetMovieActive(mMovie, true);
    Rect box;
    GetMovieBox(mMovie, &box);
    // The movie is scaled by giving it a box of the frame's size at the origin. The box is touched
    // only when it differs from the last one used.
    if (box.top != 0 || box.left != 0 || box.bottom != h || box.right != w)
    {
        Rect wanted;
        wanted.top = 0;
        wanted.left = 0;
        wanted.bottom = short(h);
        wanted.right = short(w);
        SetMovieBox(mMovie, &wanted);
    }
    // A running movie would move on from the time set next, so it is stopped first; the task call
    // then draws that one moment.
    if (GetMovieRate(mMovie) != 0)
        StopMovie(mMovie);
    SetMovieTimeValue(mMovie, time);
    MoviesTask(mMovie, 0);
    // A picture that could not be drawn is not handed out as a frame.
    if (GetMoviesError() != noErr)
        return kImportCouldNotMake;
    const tmt::PixelFormat format = frame->GetPixelFormat();
    PixMapHandle pixMap = GetGWorldPixMap(mWorld);
    // The level a 15-bit frame is brought to from the 16-bit world's, or 0 for none.
    auto fifteenBitGamma = [&]() -> Fixed
    {
        if (format != tmt::kPixelFormat_ARGB_4444_15u)
            return 0;
        const Fixed worldGamma = QTGetPixMapHandleGammaLevel(pixMap);
        const Fixed wanted = mGammaLevel != 0 ? mGammaLevel : worldGamma;
        // Without a gamma to bring it to (or from: a world at an unknown level stays as it is), the words
        // are only taken to 15 bits, as the correction would.
        return wanted != worldGamma && !mPlainDecode && rule.mGammaTag == 0 && worldGamma > 0 && wanted > 0
                   ? wanted
                   : 0;
    };
    if (drawnInPlace)
    {
        // Everything else drawn in place is finished already. Only 15-bit frames remain, because
        // their world holds 16-bit words that must still be scaled.
        if (mWorldPixelFormat != k64HostARGBPixelFormat ||
            PM_CanonicalPixelFormat(FW::BEPixelFormatToPMPixelFormat(format)) != kPMPixelFormat_ARGB_15u)
            return 0;
        void* pixels = GetPixBaseAddr(pixMap);
        const long rowBytes = QTGetPixMapHandleRowBytes(pixMap);
        if (const Fixed wanted = fifteenBitGamma())
        {
            // The in-place world holds words in the machine's order, hence the false at the end.
            GammaCorrect16uTo15u(pixels, rowBytes, w, h, true, QTGetPixMapHandleGammaLevel(pixMap), wanted,
                                 false);
            return 0;
        }
        // No gamma change is needed here, so the words are only scaled from 16 to 15 bits.
        return PM_Scale16uBufferTo15uSIMD(pixels, rowBytes, w, h, 0) == kPM_NoError ? 0 : kImportCouldNotMake;
    }

    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(frame);
    // The pixels must stay locked while their address is in use. There is no return between here
    // and the unlocking, and a new one would have to unlock first.
    LockPixels(pixMap);
    void* source = GetPixBaseAddr(pixMap);
    const long sourceRowBytes = QTGetPixMapHandleRowBytes(pixMap);
    uint8_t* destination = buffer->GetBuffer();
    ptrdiff_t destinationRowBytes = ptrdiff_t(rows->GetRowBytes());
    if (tmt::IsBottomUpPixelFormat(format.properties))
    {
        // Writing starts at the last row and moves backwards through a negative row length: with
        // 1080 lines, the first source row goes to row 1079.
        destination += ptrdiff_t(h - 1) * destinationRowBytes;
        destinationRowBytes = -destinationRowBytes;
    }

    // The world's format code is passed on by a plain cast, except for the 8-bit ARGB world and
    // one already brought to 15 bits, which get their named constants below.
    PM_PixelFormat sourceFormat = PM_PixelFormat(mWorldPixelFormat);
    if (mWorldPixelFormat == k32ARGBPixelFormat)
        sourceFormat = kPMPixelFormat_ARGB_8u;
    if (mWorldPixelFormat == k64ARGBPixelFormat)
        if (const Fixed wanted = fifteenBitGamma())
        {
            GammaCorrect16uTo15u(source, sourceRowBytes, w, h, true, QTGetPixMapHandleGammaLevel(pixMap),
                                 wanted);
            // The world now holds 15-bit words. Running the correction over them again would scale
            // them twice, so SetUpOffscreenWorld must not reuse this world.
            mWorldScaledInPlace = true;
            sourceFormat = kPMPixelFormat_ARGB_15u;
        }
    const PM_Result converted =
        PM_Convert(source, sourceRowBytes, sourceFormat, destination, destinationRowBytes,
                   FW::BEPixelFormatToPMPixelFormat(format), w, h, kConversionThreads);
    UnlockPixels(pixMap);
    return converted == kPM_NoError ? 0 : kImportCouldNotMake;
}

// Copies one stored sample into a frame without decoding it. For a pass-through format the frame
// is made here; for a native one it comes in from GetFrame and must have exactly the sample's
// size.
int32_t SimpleImporterImpl::ReadRawSampleFrame(int32_t movieTime, const tmt::PixelFormat& format,
                                               int32_t width, int32_t height,
                                               const tmt::PixelAspectRatio& par, FW::VideoFrameRef& frame)
{
    Track track = GetMovieIndTrack(mMovie, mVideoTrackIndex);
    Media media = GetTrackMedia(track);
    if (!media)
        return kImportSampleUnreadable;
    TimeValue mediaTime = TrackTimeToMediaTime(movieTime, track);
    const long samples = GetMediaSampleCount(media);
    if (samples < 1)
        return kImportSampleUnreadable;
    TimeValue lastTime = 0, duration = 0;
    // Sample numbers count from 1, so this gives the start of the last sample.
    SampleNumToMediaTime(media, samples, &lastTime, &duration);
    // A single sample is used for any requested time. With several, a time that maps to nothing or
    // lies beyond the last start gives the last sample.
    if (samples == 1)
        SampleNumToMediaTime(media, 1, &mediaTime, &duration);
    else if (mediaTime < 0 || mediaTime > lastTime)
        mediaTime = lastTime;

    // The sample's size and description first; its bytes are then read straight into the frame.
    HandleOwner desc(NewHandle(0));
    if (!desc.h)
        return kImportSampleUnreadable;
    ByteCount size = 0;
    // With no buffer and a size of 0 this call delivers the sample's size and its description, not
    // its bytes.
    if (GetMediaSample2(media, nullptr, 0, &size, mediaTime, nullptr, nullptr,
                        reinterpret_cast<SampleDescriptionHandle>(desc.h), nullptr, 1, nullptr,
                        nullptr) != noErr ||
        GetMoviesError() != noErr)
        return kImportSampleUnreadable;
    const size_t sampleSize = size_t(size);
    // The description states its own length. Limiting that to the handle's real size, and a
    // negative one to 0, keeps the copy below inside the handle.
    const size_t descSize = std::min<size_t>(
        size_t(std::max<int32_t>((*reinterpret_cast<SampleDescriptionHandle>(desc.h))[0].descSize, 0)),
        size_t(GetHandleSize(desc.h)));
    const OSType codec = mInfo.mVideo.CodecFourCC;
    // ProRes samples go out alone; other codecs need their description to be decoded.
    const bool withDescription = tmt::IsPassThroughPixelFormat(format) && !IsProResCodec(codec);
    // With a description of 86 bytes and a sample of 1000, the frame needs 1086 bytes.
    const size_t total = withDescription ? descSize + sampleSize : sampleSize;
    if (tmt::IsPassThroughPixelFormat(format))
    {
        // The frame's size is passed as 32 bits and its block has a header as well, so both
        // together must fit.
        if (total > 0xFFFFFFFFu - FW::kVideoFrameBlockHeaderSize)
            return kImportSampleUnreadable;
        if (FW::CreateCustomVideoFrame(frame, format, width, height, uint32_t(total), par) < 0 || !frame)
            return kImportCouldNotMake;
    }
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    // This is also where a native frame of the wrong size is caught: the sample has to fill the
    // buffer exactly, with nothing left over or cut off.
    if (!buffer || !buffer->GetBuffer() || buffer->GetBufferSize() != total)
    {
        frame = FW::VideoFrameRef();
        return kImportSampleUnreadable;
    }
    uint8_t* out = buffer->GetBuffer();
    if (withDescription)
    {
        // The description goes first and the sample follows directly, so a reader finds the sample
        // through the length stored in the description.
        std::memcpy(out, *desc.h, descSize);
        out += descSize;
    }
    // The second read must deliver as many bytes as the first one announced; otherwise part of the
    // frame would be undefined, and it is dropped.
    if (GetMediaSample2(media, out, sampleSize, &size, mediaTime, nullptr, nullptr, nullptr, nullptr, 1,
                        nullptr, nullptr) != noErr ||
        GetMoviesError() != noErr || size_t(size) != sampleSize)
    {
        frame = FW::VideoFrameRef();
        return kImportSampleUnreadable;
    }
    return 0;
}
} // namespace QTSpecific

namespace KestrelServer
{
// Finds the open movie, gets the frame from it and publishes it under frameId. A failure to make
// the frame is answered from this thread, a finished frame from the publishing callback, so each
// request that found its movie takes one of the two ways.
void ProcessVideoRequest(Responder responder, Guid movie, Guid frameId, int32_t movieTime,
                         tarnmediatypes::PixelFormat format, int32_t width, int32_t height)
{
    QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
    if (!importer)
        return;
    FW::VideoFrameRef frame;
    int32_t result = importer->GetFrame(movieTime, format, width, height, frame);
    // A success without a frame would leave nothing to publish, so it is turned into an error.
    if (result == 0 && !frame)
        result = QTSpecific::kImportCouldNotMake;
    if (result != 0)
    {
        SendReplyValue<int32_t>(responder, result);
        return;
    }
    // The frame's bytes are written out on a publishing thread while this thread draws the next one; the
    // answer is sent from there once the block is named. A frame the client cannot fetch is not a frame made.
    FW::PublishVideoFrameInTurn(
        frame, frameId,
        [responder](int published) mutable
        { SendReplyValue<int32_t>(responder, published < 0 ? QTSpecific::kImportCouldNotMake : 0); });
    // The callback holds its own copy of the responder, so the answer can still be sent after this
    // function has returned.
    responder.HandOver();
}
} // namespace KestrelServer
