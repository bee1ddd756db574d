/*
 * Works out how a movie's video track should be shown: its pixel aspect ratio, the frame size it
 * is drawn at and its field order. The ratio comes from a chain of sources in which the first
 * answer wins. ApplyEncodedSize then uses that ratio to decide whether the movie box can be
 * switched to the encoded size, so the ratio must be determined first. RendersAtSingleEncodedSize
 * checks the result of that step, and FixDvcproHdWidth has its own width rule for one codec. The
 * functions keep no state between calls: results go out through reference parameters and the movie
 * itself.
 */
#include "import/PixelAspectRules.h"

#include "Plinth/PathUtils.h"
#include "QuickTime/TimeCodeMedia.h"
#include "import/DVMetadata.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

namespace QTSpecific
{
using tarnmediatypes::PixelAspectRatio;

namespace
{
constexpr OSType kPixelAspectExtension = FOUR_CHAR_CODE("pasp");
constexpr OSType kFieldExtension = FOUR_CHAR_CODE("fiel");
constexpr OSType kCreatorUserDataType = FOUR_CHAR_CODE("@VTX");
// These two types differ only in letter case but are separate items with different layouts;
// ReadFieldOrderFromUserData tells them apart.
constexpr OSType kFieldUserDataType = FOUR_CHAR_CODE("FIEL");
constexpr OSType kFieldOrderUserDataType = FOUR_CHAR_CODE("Fiel");
constexpr char kSwappedAspectCreator[] = "Created with Halvex Kinora 6.0";
constexpr uint32_t kLargestTerm = 32767;

// Reads byte by byte, so neither alignment nor the machine's byte order matters. The caller must
// make sure four bytes are there.
uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A copy of an extension's bytes; false when there is none.
bool ReadExtension(ImageDescriptionHandle description, OSType type, std::string& outBytes)
{
    Handle extension = nullptr;
    // Index 1 asks for the first extension of this type. On success the handle belongs to this
    // function, so the bytes are copied out before it is disposed.
    if (GetImageDescriptionExtension(description, &extension, long(type), 1) != noErr || !extension)
        return false;
    outBytes.assign(*extension, size_t(GetHandleSize(extension)));
    DisposeHandle(extension);
    return true;
}

// A user-data item's bytes (index 1); false when absent.
bool ReadUserDataItem(Movie movie, OSType type, std::string& outBytes, bool asText)
{
    UserData userData = GetMovieUserData(movie);
    if (!userData)
        return false;
    // An empty handle is enough, because the Movie Toolbox resizes it to the item; its size
    // afterwards is the item's length.
    Handle data = NewHandle(0);
    if (!data)
        return false;
    OSErr err = asText ? GetUserDataText(userData, data, type, 1, 0) : GetUserData(userData, data, type, 1);
    bool found = err == noErr;
    if (found)
        outBytes.assign(*data, size_t(GetHandleSize(data)));
    // Reached on success and failure alike, so the handle is not leaked when the item is absent.
    DisposeHandle(data);
    return found;
}

// Converts to 16.16 fixed point, rounding to the nearest step: 1.5 becomes 98304.
Fixed ToFixed(double value)
{
    return Fixed(std::lround(value * 65536.0));
}

PixelAspectRatio Normalized(uint32_t numerator, uint32_t denominator)
{
    NormalizeAspectTerms(numerator, denominator);
    return PixelAspectRatio(numerator, denominator);
}
} // namespace

// 'dvh1' is deliberately handled elsewhere: DeterminePixelAspectRatio picks its shape by frame
// height, before this list is consulted.
bool IsDVFamilyCodec(OSType codec)
{
    static const OSType kFamily[] = {FOUR_CHAR_CODE("dvc "), FOUR_CHAR_CODE("dvcp"), FOUR_CHAR_CODE("dvpp"),
                                     FOUR_CHAR_CODE("dv5n"), FOUR_CHAR_CODE("dv5p"), FOUR_CHAR_CODE("dvh2"),
                                     FOUR_CHAR_CODE("dvh3"), FOUR_CHAR_CODE("dvh5"), FOUR_CHAR_CODE("dvh6"),
                                     FOUR_CHAR_CODE("dvhp"), FOUR_CHAR_CODE("dvhq")};
    for (OSType member : kFamily)
        if (member == codec)
            return true;
    return false;
}

// This is a substring test, not an equality test. Only the extension is lower-cased, so the needle
// must already be in lower case.
bool ExtensionContains(const tarncore::utility::UTF16String& path, const char* needle)
{
    tarncore::utility::UTF16String extension = Plinth::PathUtils::GetExtensionPart(path);
    std::string lower;
    // Characters outside ASCII become 0x7f, which keeps tolower within its valid range and stops
    // them from matching a letter or digit in the needle.
    for (char16_t c : extension)
        lower.push_back(c < 0x80 ? char(std::tolower(int(c))) : '\x7f');
    return lower.find(needle) != std::string::npos;
}

void NormalizeAspectTerms(uint32_t& inOutNumerator, uint32_t& inOutDenominator)
{
    struct Replacement
    {
        uint32_t fromN, fromD, toN, toD;
    };
    // Matched on the exact terms before any reduction, and the results are not reduced either:
    // 10:11 becomes 648:720, while 20:22 misses the table and is reduced to 10:11.
    static const Replacement kReplacements[] = {
        {10, 11, 648, 720}, {59, 54, 768, 720}, {40, 33, 6, 5}, {118, 81, 64, 45}};
    for (const Replacement& r : kReplacements)
        if (inOutNumerator == r.fromN && inOutDenominator == r.fromD)
        {
            inOutNumerator = r.toN;
            inOutDenominator = r.toD;
            return;
        }
    // Two zero terms would give a divisor of 0 below, so any ratio with a zero term leaves before
    // the division.
    if (inOutNumerator == 0 || inOutDenominator == 0)
        return;
    // Unsigned 64-bit arithmetic: the spacings are unsigned 32-bit numbers and may use the top bit.
    uint64_t n = inOutNumerator, d = inOutDenominator;
    const uint64_t divisor = std::gcd(n, d);
    n /= divisor;
    d /= divisor;
    // Only ratios still too large after reduction are approximated, so 65536:32768 is simply 2:1
    // and stays exact.
    if (n > kLargestTerm || d > kLargestTerm)
    {
        // The closest ratio with both terms in range: the last continued-fraction convergent that fits.
        uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
        uint64_t a = n, b = d;
        while (b != 0)
        {
            const uint64_t whole = a / b;
            const uint64_t p2 = whole * p1 + p0, q2 = whole * q1 + q0;
            // Stops before storing a convergent that is too large, so p1:q1 holds the last one
            // that fits. For 65536:65535 the first convergent is 1:1 and the next is 65536:65535,
            // so the result is 1:1.
            if (p2 > kLargestTerm || q2 > kLargestTerm)
                break;
            p0 = p1;
            q0 = q1;
            p1 = p2;
            q1 = q2;
            const uint64_t rest = a % b;
            a = b;
            b = rest;
        }
        // A ratio too far from 1 for any fitting convergent is pinned at the range's edge.
        if (p1 == 0 || q1 == 0)
        {
            // 100000:1 stops at once with q1 still 0 and becomes 32767:1. 1:100000 stops with p1
            // at 0 and becomes 1:32767.
            p1 = n > d ? kLargestTerm : 1;
            q1 = n > d ? 1 : kLargestTerm;
        }
        n = p1;
        d = q1;
    }
    inOutNumerator = uint32_t(n);
    inOutDenominator = uint32_t(d);
}

// Each rule runs only while the ratio is still unknown, so their order is their priority: DV data
// in the first sample, frame height for 'dvh1', the description property for the DV family, then
// the 'pasp' extension. If none applies, the ratio stays unknown.
void DeterminePixelAspectRatio(Movie movie, ImageDescriptionHandle description, int32_t scale,
                               int32_t sampleSize, PixelAspectRatio& outPAR)
{
    outPAR = tarnmediatypes::kPixelAspectRatio_Unknown;
    const OSType codec = (**description).cType;

    // The extension counts only when it holds both spacings, and neither spacing is zero.
    std::string pasp;
    bool haveExtension = ReadExtension(description, kPixelAspectExtension, pasp) && pasp.size() >= 8;
    uint32_t hSpacing = 0, vSpacing = 0;
    if (haveExtension)
    {
        hSpacing = BigEndian32(reinterpret_cast<const uint8_t*>(pasp.data()));
        vSpacing = BigEndian32(reinterpret_cast<const uint8_t*>(pasp.data()) + 4);
        haveExtension = hSpacing != 0 && vSpacing != 0;
    }

    if (codec == FOUR_CHAR_CODE("dvc ") || codec == FOUR_CHAR_CODE("dvcp") || codec == FOUR_CHAR_CODE("dvpp"))
        DVAspectFromFirstSample(movie, codec, outPAR);
    if (outPAR == tarnmediatypes::kPixelAspectRatio_Unknown && codec == FOUR_CHAR_CODE("dvh1"))
    {
        switch ((**description).height)
        {
        case 1080:
            // Integer division gives the whole frame rate: 2500/100 is 25 and selects 1920:1440,
            // while 30000/1001 gives 29 and selects 1920:1280. These terms match the widths in
            // FixDvcproHdWidth, so 1440 or 1280 stored pixels both show as 1920. The zero test
            // guards the division.
            outPAR = sampleSize != 0 && scale / sampleSize == 25 ? PixelAspectRatio(1920, 1440)
                                                                 : PixelAspectRatio(1920, 1280);
            break;
        case 720:
            outPAR = PixelAspectRatio(1280, 960);
            break;
        default:
            outPAR = PixelAspectRatio(0, 2);
            break;
        }
    }
    if (outPAR == tarnmediatypes::kPixelAspectRatio_Unknown && IsDVFamilyCodec(codec))
    {
        PixelAspectRatioImageDescriptionExtension value;
        // Equal spacings are not accepted here, so a DV file that reports square pixels still
        // falls through to the 'pasp' rule.
        if (ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_PixelAspectRatio, sizeof value,
                                           &value, nullptr) == noErr &&
            value.hSpacing != value.vSpacing && value.hSpacing != 0 && value.vSpacing != 0)
        {
            // For the HD codecs the property only decides whether this rule applies; its values
            // are replaced by fixed terms. Normalized then reduces them, so 1920:1280 becomes 3:2.
            uint32_t n = value.hSpacing, d = value.vSpacing;
            if (codec == FOUR_CHAR_CODE("dvh6") || codec == FOUR_CHAR_CODE("dvh3"))
                n = 1920, d = 1280;
            else if (codec == FOUR_CHAR_CODE("dvh5") || codec == FOUR_CHAR_CODE("dvh2"))
                n = 1920, d = 1440;
            else if (codec == FOUR_CHAR_CODE("dvhp") || codec == FOUR_CHAR_CODE("dvhq"))
                n = 1280, d = 960;
            outPAR = Normalized(n, d);
        }
    }
    if (outPAR == tarnmediatypes::kPixelAspectRatio_Unknown && haveExtension)
    {
        uint32_t n = hSpacing, d = vSpacing;
        std::string creator;
        // The item is tried as text first and as raw bytes only if that read fails. The whole
        // string must match. Such files have their spacings exchanged before normalizing, so a
        // stored 11:10 becomes 10:11 and then 648:720.
        if ((ReadUserDataItem(movie, kCreatorUserDataType, creator, true) ||
             ReadUserDataItem(movie, kCreatorUserDataType, creator, false)) &&
            creator == kSwappedAspectCreator)
            std::swap(n, d);
        outPAR = Normalized(n, d);
    }
}

// Starts from the description's own size and replaces it only when both encoded properties can be
// read, so a width from one source is not paired with a height from the other.
void ReadEncodedSize(ImageDescriptionHandle description, int32_t& outWidth, int32_t& outHeight)
{
    outWidth = (**description).width;
    outHeight = (**description).height;
    int32_t width = 0, height = 0;
    if (ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                       kICMImageDescriptionPropertyID_EncodedWidth, sizeof width, &width,
                                       nullptr) == noErr &&
        ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                       kICMImageDescriptionPropertyID_EncodedHeight, sizeof height, &height,
                                       nullptr) == noErr)
    {
        outWidth = width;
        outHeight = height;
    }
}

// Tells whether the encoded frame, stretched by the pixel aspect ratio, covers the track's size.
// It can also change the ratio, as the Windows Media branch does.
bool EncodedSizeMatchesDisplay(Track videoTrack, PixelAspectRatio& inOutPAR, int32_t encodedWidth,
                               int32_t encodedHeight, bool isWindowsMedia)
{
    Fixed trackWidth = 0, trackHeight = 0;
    GetTrackDimensions(videoTrack, &trackWidth, &trackHeight);
    if (inOutPAR == tarnmediatypes::kPixelAspectRatio_Unknown && isWindowsMedia)
    {
        // The ratio is derived from the sizes, so there is nothing left to compare. The shift
        // drops the fraction of the fixed-point width: a 640-wide track with 480 encoded pixels
        // gives 640:480.
        inOutPAR = PixelAspectRatio(uint32_t(trackWidth >> 16), uint32_t(encodedWidth));
        return true;
    }
    const uint32_t n = inOutPAR.GetNumerator(), d = inOutPAR.GetDenominator();
    // Square pixels need no stretching and count as no match; the zero test also protects the
    // division below.
    if (inOutPAR == tarnmediatypes::kPixelAspectRatio_Unknown || n == d || d == 0)
        return false;
    // With 1920:1440 and 1440 encoded pixels this gives 1920. The point then goes through the
    // track's matrix before being compared with the track's dimensions.
    const float displayWidth = float(n) / float(d) * float(encodedWidth);
    MatrixRecord matrix;
    GetTrackMatrix(videoTrack, &matrix);
    FixedPoint point;
    point.x = ToFixed(double(displayWidth));
    point.y = ToFixed(double(encodedHeight));
    if (TransformFixedPoints(&matrix, &point, 1) != noErr)
        return false;
    // Writers round the display size their own way (96 x 16/15 is 102.4): within a pixel is the same size.
    constexpr int64_t kOnePixel = 0x10000;
    // Widened to 64 bits before subtracting, because the difference of two Fixed values may not
    // fit in 32 bits.
    return std::llabs(int64_t(point.x) - int64_t(trackWidth)) <= kOnePixel &&
           std::llabs(int64_t(point.y) - int64_t(trackHeight)) <= kOnePixel;
}

// Switches the movie box and the recorded size to the encoded size where the geometry allows it.
// The ratio in inOutVideo may be filled in even when the size is then left alone.
void ApplyEncodedSize(Movie movie, const tarncore::utility::UTF16String& path, int32_t videoTrackIndex,
                      KestrelServer::MovieVideoProperties& inOutVideo, int32_t encodedWidth,
                      int32_t encodedHeight)
{
    if (encodedWidth == 0 || encodedHeight == 0 ||
        (encodedWidth == inOutVideo.Width && encodedHeight == inOutVideo.Height))
        return;
    Track track = GetMovieIndTrack(movie, videoTrackIndex);
    if (!track)
        return;
    Rect box;
    box.top = 0;
    box.left = 0;
    box.bottom = short(encodedHeight);
    box.right = short(encodedWidth);
    auto useEncodedSize = [&]()
    {
        // The size is recorded only after QuickTime accepts the box, so Width and Height keep
        // describing the box in use if the call fails.
        SetMovieBox(movie, &box);
        if (GetMoviesError() == noErr)
        {
            inOutVideo.Width = encodedWidth;
            inOutVideo.Height = encodedHeight;
        }
    };
    if (EncodedSizeMatchesDisplay(track, inOutVideo.PAR, encodedWidth, encodedHeight,
                                  ExtensionContains(path, "wmv")))
    {
        MatrixRecord display;
        GetTrackDisplayMatrix(track, &display);
        // Movement, rotation, skew or perspective in the display matrix would not fit a box placed
        // at the origin, so only identity and pure scaling go on.
        const short type = GetMatrixType(&display);
        if (type == translateMatrixType || type == scaleTranslateMatrixType || type == linearMatrixType ||
            type == linearTranslateMatrixType || type == perspectiveMatrixType)
            return;
        useEncodedSize();
        return;
    }
    MatrixRecord movieMatrix;
    GetMovieMatrix(movie, &movieMatrix);
    // Without a match, the encoded size is still used when the movie matrix does nothing but
    // scale.
    if (GetMatrixType(&movieMatrix) == scaleMatrixType)
        useEncodedSize();
}

// Sets the width by height and frame rate: 1080 lines at 2500/100 give 1440, at 30000/1001 give
// 1280, and 720 lines give 960. Other heights keep their width. Only the record changes, not the
// movie box.
void FixDvcproHdWidth(KestrelServer::MovieVideoProperties& inOutVideo)
{
    if (inOutVideo.CodecFourCC != FOUR_CHAR_CODE("dvh1"))
        return;
    if (inOutVideo.Height == 1080)
        inOutVideo.Width =
            inOutVideo.SampleSize != 0 && inOutVideo.Scale / inOutVideo.SampleSize == 25 ? 1440 : 1280;
    else if (inOutVideo.Height == 720)
        inOutVideo.Width = 960;
}

bool RendersAtSingleEncodedSize(Movie movie, int32_t videoTrackIndex,
                                const KestrelServer::MovieVideoProperties& video, int32_t encodedWidth,
                                int32_t encodedHeight)
{
    // Zero is tested separately, since an unknown encoded size of 0 would otherwise equal a
    // recorded size of 0.
    if (encodedWidth == 0 || encodedHeight == 0 || encodedWidth != video.Width ||
        encodedHeight != video.Height)
        return false;
    Track track = GetMovieIndTrack(movie, videoTrackIndex);
    Media media = track ? GetTrackMedia(track) : nullptr;
    return media && GetMediaSampleDescriptionCount(media) == 1;
}

// On success the result is 0, 1 or 2; on false outFieldType is left untouched. Each return with a
// comma assigns the value first and then returns true.
bool ReadFieldOrderFromUserData(Movie movie, int32_t& outFieldType)
{
    std::string item;
    if (ReadUserDataItem(movie, kFieldUserDataType, item, false) && item.size() == 18 &&
        BigEndian32(reinterpret_cast<const uint8_t*>(item.data())) == kFieldUserDataType)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(item.data());
        // The pair at offsets 6 and 10 maps to one code: a of 0 gives 0, 1 with 0 gives 1, and 1
        // with 1 gives 2. Any other pair returns false without trying the second item.
        const uint32_t a = BigEndian32(bytes + 6), b = BigEndian32(bytes + 10);
        if (a == 0)
            return outFieldType = 0, true;
        if (a == 1 && b == 0)
            return outFieldType = 1, true;
        if (a == 1 && b == 1)
            return outFieldType = 2, true;
        return false;
    }
    if (ReadUserDataItem(movie, kFieldOrderUserDataType, item, false) && item.size() == 6)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(item.data());
        // Six bytes hold a 16-bit version and a 32-bit order, so 00 01 00 00 00 02 gives 2. Other
        // versions and larger orders are refused.
        const uint16_t version = uint16_t(bytes[0] << 8 | bytes[1]);
        const uint32_t order = BigEndian32(bytes + 2);
        if (version == 1 && order <= 2)
            return outFieldType = int32_t(order), true;
    }
    return false;
}

// Uses the same codes as the user-data reader, with -1 for undecided: count 2 with detail 9 gives
// 1, count 2 with detail 14 gives 2, and an unlisted pair stays -1.
void ReadFieldOrderFromDescription(ImageDescriptionHandle description, int32_t& outFieldType)
{
    outFieldType = -1;
    std::string fiel;
    // Both bytes must be there: count and detail.
    if (!ReadExtension(description, kFieldExtension, fiel) || fiel.size() < 2)
        return;
    const uint8_t count = uint8_t(fiel[0]), detail = uint8_t(fiel[1]);
    if (count == 1)
        outFieldType = 0;
    else if (count == 2 && (detail == 1 || detail == 9))
        outFieldType = 1;
    else if (count == 2 && (detail == 6 || detail == 14))
        outFieldType = 2;
}
} // namespace QTSpecific
