// Drawing movies into offscreen worlds: the movie's world, time, activity and play hints are kept beside
// the movie record, with one decompression session per video track, so that frames asked for in order
// are decoded once each.
#include "Movies/MovieRecords.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieRendering.h"
#include "Rendering/OffscreenWorldRecord.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace
{
// The threads a decoded picture's conversion into the world is cut across.
constexpr int32_t kDrawThreads = 8;

struct MovieRenderState
{
    GWorldPtr world = nullptr;
    TimeValue time = 0;
    long playHints = 0;
    // The time of the last picture drawn, and the world it went into: a world made since is given it
    // again at a time that shows nothing, as the world it was drawn into still holds it.
    TimeValue lastDrawnTime = -1;
    uint64_t lastDrawnWorld = 0;
    std::map<const TrackRecord*, std::unique_ptr<QTLayer::VideoDecompressionSession>> sessions;
    // Each session's last picture, at the media time and sample count it was decoded for: valid until the
    // session's next call, so the same picture asked for again (a held frame, the last picture shown past
    // the end) is drawn again without starting the decoder over from its sync sample.
    struct LastPicture
    {
        TimeValue mediaTime = -1;
        uint32_t samples = 0;
        QTLayer::DecodedVideoFrame frame;
    };
    std::map<const TrackRecord*, LastPicture> lastPictures;
    // Scratch pictures for quarter turns, kept so that each frame does not allocate them anew.
    std::vector<uint8_t> upright, turned;
    // A track's picture drawn at its place before it is laid over the tracks behind it, and the pixels
    // it is blended with.
    std::vector<uint8_t> placed, under;
};

// Where a picture is drawn: the world itself or a scratch picture of the same kind.
struct DrawTarget
{
    uint8_t* pixels = nullptr;
    ptrdiff_t rowBytes = 0;
    OSType pixelFormat = 0;
    PM_PixelFormat pmFormat = kPMPixelFormat_Invalid;
    int32_t width = 0;
    int32_t height = 0;
};

// Only the main thread draws movies; the table is touched by no other.
void ForgetMovieRendering(MovieRecord* movie);

std::map<const MovieRecord*, MovieRenderState>& RenderStates()
{
    static std::map<const MovieRecord*, MovieRenderState> states;
    // A movie's drawing state goes with the movie.
    static const bool hooked = (QTLayer::AddMovieDisposalHook(&ForgetMovieRendering), true);
    (void)hooked;
    return states;
}

MovieRenderState* StateOf(Movie theMovie)
{
    MovieRecord* movie = QTLayer::LiveMovie(theMovie);
    return movie ? &RenderStates()[movie] : nullptr;
}

CGrafPtr gCurrentPort = nullptr;
GDHandle gCurrentDevice = nullptr;

GWorldRecord* LiveWorldOf(PixMapHandle pm)
{
    if (!pm)
        return nullptr;
    // The handle is the address of the world's pixMap field.
    auto* world =
        reinterpret_cast<GWorldRecord*>(reinterpret_cast<uint8_t*>(pm) - offsetof(GWorldRecord, pixMap));
    return QTLayer::IsLiveWorld(world) ? world : nullptr;
}

// The image-conversion format of a world's pixels; invalid for one that cannot be drawn into.
PM_PixelFormat WorldPMFormat(OSType format)
{
    switch (format)
    {
    case k32ARGBPixelFormat:
        return kPMPixelFormat_ARGB_8u;
    case k32BGRAPixelFormat:
        return kPMPixelFormat_BGRA_8u;
    case k2vuyPixelFormat:
    case kYUVSPixelFormat:
    case k10BitYUV422PixelFormat:
    case k64ARGBPixelFormat:
        return PM_PixelFormat(format);
    case k64HostARGBPixelFormat:
        return kPMPixelFormat_ARGB_16u;
    default:
        return kPMPixelFormat_Invalid;
    }
}

double FixedValue(Fixed value)
{
    return double(value) / 65536.0;
}

bool IsFourComponent(PM_PixelFormat format)
{
    return format == kPMPixelFormat_ARGB_8u || format == kPMPixelFormat_BGRA_8u ||
           format == PM_PixelFormat(k64ARGBPixelFormat) || format == kPMPixelFormat_ARGB_16u;
}

// 8-bit 4:2:2 worlds turn in Y'CbCr, so that colours need not pass through RGB: luma pixel by pixel, and
// each pixel pair's chroma the mean of the two pixels it now covers.
OSErr DrawQuarterTurned422(MovieRenderState& state, const PM_Picture& picture, const DrawTarget& world,
                           PM_ScaleQuality quality, double degrees)
{
    const PM_PixelFormat worldFormat = world.pmFormat;
    const int32_t width = world.width, height = world.height;
    // The upright picture is `height` pixels wide and `width` high.
    const ptrdiff_t uprightRowBytes = ptrdiff_t(PM_MinimumRowBytes(worldFormat, uint32_t(height)));
    state.upright.resize(size_t(uprightRowBytes) * size_t(width));
    if (PM_ConvertPicture(picture, state.upright.data(), uprightRowBytes, worldFormat, height, width, quality,
                          4) != kPM_NoError)
        return codecErr;
    const int lumaAt = world.pixelFormat == k2vuyPixelFormat ? 1 : 0, chromaAt = 1 - lumaAt;
    const bool clockwise = degrees < 0;
    const uint8_t* upright = state.upright.data();
    // The upright pixel (u, v) that destination pixel (x, y) shows.
    auto source = [&](int32_t x, int32_t y, int32_t& u, int32_t& v)
    {
        u = clockwise ? y : height - 1 - y;
        v = clockwise ? width - 1 - x : x;
    };
    for (int32_t y = 0; y < height; ++y)
    {
        uint8_t* out = world.pixels + ptrdiff_t(y) * world.rowBytes;
        for (int32_t x = 0; x < width; x += 2, out += 4)
        {
            int32_t u0, v0, u1, v1;
            source(x, y, u0, v0);
            source(x + 1 < width ? x + 1 : x, y, u1, v1);
            const uint8_t* p0 = upright + ptrdiff_t(v0) * uprightRowBytes + (u0 / 2) * 4;
            const uint8_t* p1 = upright + ptrdiff_t(v1) * uprightRowBytes + (u1 / 2) * 4;
            out[lumaAt] = p0[(u0 % 2) * 2 + lumaAt];
            out[lumaAt + 2] = p1[(u1 % 2) * 2 + lumaAt];
            out[chromaAt] = uint8_t((p0[chromaAt] + p1[chromaAt] + 1) / 2);
            out[chromaAt + 2] = uint8_t((p0[chromaAt + 2] + p1[chromaAt + 2] + 1) / 2);
        }
    }
    return noErr;
}

// Draws `picture` into the world turned by a quarter turn (`degrees` counter-clockwise as seen). Pixels
// turn only in a four-component layout; a 4:2:2 world is drawn through 16-bit ARGB so that 10-bit
// components keep their precision.
OSErr DrawQuarterTurned(MovieRenderState& state, const PM_Picture& picture, const DrawTarget& world,
                        PM_ScaleQuality quality, double degrees)
{
    if (world.pixelFormat == k2vuyPixelFormat || world.pixelFormat == kYUVSPixelFormat)
        return DrawQuarterTurned422(state, picture, world, quality, degrees);
    const PM_PixelFormat worldFormat = world.pmFormat;
    const int32_t width = world.width, height = world.height;
    const bool direct = IsFourComponent(worldFormat);
    const PM_PixelFormat turnFormat = direct ? worldFormat : kPMPixelFormat_ARGB_16u;
    // The upright picture is as wide as the world is high.
    const ptrdiff_t uprightRowBytes = ptrdiff_t(PM_MinimumRowBytes(turnFormat, uint32_t(height)));
    state.upright.resize(size_t(uprightRowBytes) * size_t(width));
    if (PM_ConvertPicture(picture, state.upright.data(), uprightRowBytes, turnFormat, height, width, quality,
                          4) != kPM_NoError)
        return codecErr;
    uint8_t* target = world.pixels;
    ptrdiff_t targetRowBytes = world.rowBytes;
    if (!direct)
    {
        targetRowBytes = ptrdiff_t(PM_MinimumRowBytes(turnFormat, uint32_t(width)));
        state.turned.resize(size_t(targetRowBytes) * size_t(height));
        target = state.turned.data();
    }
    if (PM_Motion(state.upright.data(), uprightRowBytes, height, width, target, targetRowBytes, width, height,
                  turnFormat, degrees, 0.5, 0.5, 1.0) != kPM_NoError)
        return paramErr;
    if (!direct && PM_Convert(target, targetRowBytes, turnFormat, world.pixels, world.rowBytes, worldFormat,
                              width, height, 4) != kPM_NoError)
        return codecErr;
    return noErr;
}

// The gamma the track's pictures were made for, from its description; 0 when it does not say.
Fixed SourceGammaOf(const TrackRecord& track)
{
    const auto& descriptions = track.media.model->sampleTable.descriptions;
    const auto* gama = descriptions.empty() ? nullptr : descriptions[0].FindExtension(FOUR_CHAR_CODE("gama"));
    if (!gama || gama->data.size() < 4)
        return 0;
    const std::vector<uint8_t>& d = gama->data;
    return Fixed((uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]));
}

// Brings the drawn picture from one gamma to another: each colour component v of range max becomes
// max x (v / max) ^ exponent; alpha and chroma stay. Y'CbCr luma is taken over its video range (16..235).
// False for a layout it cannot do ('v210'), which is then left at the source's gamma.
bool TransferGamma(const DrawTarget& world, double exponent)
{
    const int32_t width = world.width, height = world.height;
    uint8_t table8[256];
    for (int v = 0; v < 256; ++v)
        table8[v] = uint8_t(std::trunc(std::pow(v / 255.0, exponent) * 255.0 + 0.5));
    uint8_t tableY[256];
    for (int v = 0; v < 256; ++v)
        tableY[v] = v < 16 || v > 235
                        ? uint8_t(v)
                        : uint8_t(16 + std::trunc(std::pow((v - 16) / 219.0, exponent) * 219.0 + 0.5));
    // Which bytes of each four are components to change, and through which table.
    const uint8_t* table = table8;
    bool change[4] = {false, false, false, false};
    switch (world.pixelFormat)
    {
    case k32ARGBPixelFormat:
        change[1] = change[2] = change[3] = true;
        break;
    case k32BGRAPixelFormat:
        change[0] = change[1] = change[2] = true;
        break;
    case k2vuyPixelFormat:
        change[1] = change[3] = true;
        table = tableY;
        break;
    case kYUVSPixelFormat:
        change[0] = change[2] = true;
        table = tableY;
        break;
    case k64ARGBPixelFormat:
    case k64HostARGBPixelFormat:
    {
        std::vector<uint16_t> table16(65536);
        for (uint32_t v = 0; v < 65536; ++v)
            table16[v] = uint16_t(std::trunc(std::pow(v / 65535.0, exponent) * 65535.0 + 0.5));
        // Words big-endian ('b64a') or in this machine's order, alpha first.
        const bool bigEndian = world.pixelFormat == k64ARGBPixelFormat;
        auto get = [bigEndian](const uint8_t* p)
        {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return bigEndian ? uint16_t((uint32_t(p[0]) << 8) | p[1]) : v;
        };
        auto put = [bigEndian](uint8_t* p, uint16_t v)
        {
            if (bigEndian)
                p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
            else
                std::memcpy(p, &v, 2);
        };
        for (int32_t y = 0; y < height; ++y)
        {
            uint8_t* p = world.pixels + ptrdiff_t(y) * world.rowBytes;
            for (int32_t i = 0; i < width * 4; ++i, p += 2)
                if (i % 4 != 0)
                    put(p, table16[get(p)]);
        }
        return true;
    }
    default:
        return false;
    }
    // 4:2:2 layouts hold two pixels in four bytes.
    const bool pairs = table == tableY;
    const int32_t groups = pairs ? (width + 1) / 2 : width;
    for (int32_t y = 0; y < height; ++y)
    {
        uint8_t* p = world.pixels + ptrdiff_t(y) * world.rowBytes;
        for (int32_t g = 0; g < groups; ++g, p += 4)
            for (int b = 0; b < 4; ++b)
                if (change[b])
                    p[b] = table[p[b]];
    }
    return true;
}

// Video media graphics modes ('vmhd'). Copy and dither copy draw the picture opaque; the alpha modes lay
// it over what is behind it by its alpha. Every other mode (blend, transparent, composition and the rest,
// which need an operation colour or a destination alpha we do not keep) draws as copy.
enum : uint16_t
{
    graphicsModeStraightAlpha = 0x100,
    graphicsModePreWhiteAlpha = 0x101,
    graphicsModePreBlackAlpha = 0x102,
};

bool HasAlpha(PM_PictureLayout layout)
{
    switch (layout)
    {
    case PM_PictureLayout::YUVA420P:
    case PM_PictureLayout::YUVA444P:
    case PM_PictureLayout::YUVA422P10:
    case PM_PictureLayout::YUVA444P10:
    case PM_PictureLayout::YUVA444P12:
    case PM_PictureLayout::RGBA:
    case PM_PictureLayout::BGRA:
    case PM_PictureLayout::ARGB:
    case PM_PictureLayout::ABGR:
    case PM_PictureLayout::RGBA64BE:
    case PM_PictureLayout::RGBA64LE:
    case PM_PictureLayout::ARGB64BE:
    case PM_PictureLayout::GBRAP:
    case PM_PictureLayout::GBRAP10:
    case PM_PictureLayout::GBRAP12:
    case PM_PictureLayout::GBRAP16:
        return true;
    default:
        return false;
    }
}

// Pixels per group a world's rows are cut at: a 4:2:2 pair, a 'v210' group of six.
int32_t PixelGroupOf(OSType format)
{
    switch (format)
    {
    case k2vuyPixelFormat:
    case kYUVSPixelFormat:
        return 2;
    case k10BitYUV422PixelFormat:
        return 6;
    default:
        return 1;
    }
}

// Bytes from a row's start to pixel x (x a multiple of the format's group).
ptrdiff_t RowOffsetOf(OSType format, int32_t x)
{
    switch (format)
    {
    case k2vuyPixelFormat:
    case kYUVSPixelFormat:
        return ptrdiff_t(x) * 2;
    case k10BitYUV422PixelFormat:
        return ptrdiff_t(x / 6) * 16;
    case k64ARGBPixelFormat:
    case k64HostARGBPixelFormat:
        return ptrdiff_t(x) * 8;
    default:
        return ptrdiff_t(x) * 4;
    }
}

ptrdiff_t RowBytesOf(OSType format, int32_t width)
{
    const int32_t group = PixelGroupOf(format);
    return RowOffsetOf(format, (width + group - 1) / group * group);
}

struct PixelRect
{
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool Empty() const { return right <= left || bottom <= top; }
};

// Where the track's picture lands in the world: its bounds through the track's and the movie's matrices,
// taken from the movie box to the world's bounds, cut to the world and to whole pixel groups. A track
// without dimensions covers the whole world.
PixelRect PlaceOf(const TrackRecord& track, const MatrixRecord& display, const QTFile::MovieBox& box,
                  OSType worldFormat, int32_t width, int32_t height)
{
    const double w = FixedValue(Fixed(track.model->header.width));
    const double h = FixedValue(Fixed(track.model->header.height));
    const double boxWidth = double(box.right) - box.left, boxHeight = double(box.bottom) - box.top;
    if (w <= 0 || h <= 0 || boxWidth <= 0 || boxHeight <= 0)
        return {0, 0, width, height};
    const double a = FixedValue(display.matrix[0][0]), b = FixedValue(display.matrix[0][1]);
    const double c = FixedValue(display.matrix[1][0]), d = FixedValue(display.matrix[1][1]);
    const double tx = FixedValue(display.matrix[2][0]), ty = FixedValue(display.matrix[2][1]);
    double left = 0, top = 0, right = 0, bottom = 0;
    bool first = true;
    for (const auto& corner : {std::pair<double, double>{0, 0}, {w, 0}, {0, h}, {w, h}})
    {
        const double x = a * corner.first + c * corner.second + tx;
        const double y = b * corner.first + d * corner.second + ty;
        left = first ? x : std::min(left, x);
        right = first ? x : std::max(right, x);
        top = first ? y : std::min(top, y);
        bottom = first ? y : std::max(bottom, y);
        first = false;
    }
    auto toWorld = [](double v, double origin, double extent, int32_t size)
    {
        const double scaled = std::round((v - origin) * double(size) / extent);
        return int32_t(std::clamp(scaled, 0.0, double(size)));
    };
    PixelRect place{toWorld(left, box.left, boxWidth, width), toWorld(top, box.top, boxHeight, height),
                    toWorld(right, box.left, boxWidth, width), toWorld(bottom, box.top, boxHeight, height)};
    const int32_t group = PixelGroupOf(worldFormat);
    place.left -= place.left % group;
    if (place.right % group)
        place.right = std::min(width, place.right + group - place.right % group);
    return place;
}

// Draws the track's picture into `target`, mirrored and turned by its matrices, and brings it to the
// world's requested gamma; the gamma level its pixels have.
OSErr DrawPicture(MovieRenderState& state, const TrackRecord& track, const PM_Picture& picture,
                  const MatrixRecord& display, const DrawTarget& target, Fixed wanted, Fixed& outGamma)
{
    const PM_ScaleQuality quality =
        (state.playHints & hintsHighQuality) ? kPM_ScaleHighQuality : kPM_ScaleFast;
    const double a = FixedValue(display.matrix[0][0]), b = FixedValue(display.matrix[0][1]);
    const double c = FixedValue(display.matrix[1][0]), d = FixedValue(display.matrix[1][1]);
    uint32_t flips = 0;
    if (a == 0 && d == 0 && b != 0 && c != 0)
    {
        // A quarter turn: the picture is drawn upright at the turned size, then turned into the world.
        OSErr err = DrawQuarterTurned(state, picture, target, quality, c < 0 ? -90.0 : 90.0);
        if (err != noErr)
            return err;
        // Turned and mirrored across a diagonal: the turned picture's rows run the other way.
        if ((b > 0) == (c > 0))
            flips |= kPM_FlipVertical;
    }
    else
    {
        if (PM_ConvertPicture(picture, target.pixels, target.rowBytes, target.pmFormat, target.width,
                              target.height, quality, kDrawThreads) != kPM_NoError)
            return codecErr;
        // Mirror images through the track's and the movie's matrices.
        if (a < 0)
            flips |= kPM_FlipHorizontal;
        if (d < 0)
            flips |= kPM_FlipVertical;
    }
    if (flips && PM_FlipInPlace(target.pixels, target.rowBytes, target.width, target.height, target.pmFormat,
                                flips) != kPM_NoError)
        return paramErr;

    // The world asks for a gamma level: 0 or the source's level leave the picture as decoded.
    const Fixed sourceGamma = SourceGammaOf(track);
    outGamma = sourceGamma;
    if (wanted > 0 && sourceGamma > 0 && wanted != sourceGamma &&
        TransferGamma(target, double(sourceGamma) / double(wanted)))
        outGamma = wanted;
    return noErr;
}

// Lays a picture in big-endian 16-bit ARGB over `under` (the same layout) by its alpha: straight alpha
// mixes the two; alpha premultiplied against black or white takes the picture's colour as already mixed.
void BlendOver(const uint8_t* over, uint8_t* under, size_t pixels, uint16_t mode)
{
    auto word = [](const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; };
    for (size_t i = 0; i < pixels; ++i, over += 8, under += 8)
    {
        const uint32_t alpha = word(over), rest = 65535 - alpha;
        for (int k = 2; k < 8; k += 2)
        {
            const double s = word(over + k), u = word(under + k), behind = double(rest) / 65535.0;
            double v;
            if (mode == graphicsModeStraightAlpha)
                v = s * (1.0 - behind) + u * behind;
            else if (mode == graphicsModePreBlackAlpha)
                v = s + u * behind;
            else // pre-white: the picture holds colour x alpha + white x (1 - alpha)
                v = s + (u - 65535.0) * behind;
            const uint32_t out = uint32_t(std::clamp(std::round(v), 0.0, 65535.0));
            under[k] = uint8_t(out >> 8);
            under[k + 1] = uint8_t(out);
        }
        // Where the picture is opaque the result is; elsewhere it keeps what was behind at least.
        const uint32_t a = std::max(alpha, word(under));
        under[0] = uint8_t(a >> 8);
        under[1] = uint8_t(a);
    }
}

// Fills the world with opaque black in its own layout.
OSErr ClearToBlack(MovieRenderState& state, GWorldRecord& world, PM_PixelFormat worldFormat, int32_t width,
                   int32_t height)
{
    std::vector<uint8_t>& black = state.under;
    black.assign(size_t(width) * 4, 0);
    for (int32_t x = 0; x < width; ++x)
        black[size_t(x) * 4] = 0xFF;
    if (PM_Convert(black.data(), ptrdiff_t(black.size()), kPMPixelFormat_ARGB_8u, world.base, world.rowBytes,
                   worldFormat, width, 1, 1) != kPM_NoError)
        return paramErr;
    for (int32_t y = 1; y < height; ++y)
        std::memcpy(world.base + ptrdiff_t(y) * world.rowBytes, world.base, size_t(world.rowBytes));
    return noErr;
}

struct ShownTrack
{
    TrackRecord* track;
    TimeValue mediaTime;
};
} // namespace

namespace
{
void ForgetMovieRendering(MovieRecord* movie)
{
    RenderStates().erase(movie);
}
} // namespace

void GetGWorld(CGrafPtr* port, GDHandle* gdh)
{
    if (port)
        *port = gCurrentPort;
    if (gdh)
        *gdh = gCurrentDevice;
}

void SetGWorld(CGrafPtr port, GDHandle gdh)
{
    gCurrentPort = port;
    gCurrentDevice = gdh;
}

GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld)
{
    // Offscreen worlds have no device of their own here.
    (void)offscreenGWorld;
    return nullptr;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld)
{
    if (!QTLayer::IsLiveWorld(offscreenGWorld))
        return nullptr;
    return &offscreenGWorld->pixMap;
}

Boolean LockPixels(PixMapHandle pm)
{
    return LiveWorldOf(pm) != nullptr;
}

void UnlockPixels(PixMapHandle) {}

Ptr GetPixBaseAddr(PixMapHandle pm)
{
    GWorldRecord* world = LiveWorldOf(pm);
    return world ? reinterpret_cast<Ptr>(world->base) : nullptr;
}

long QTGetPixMapHandleRowBytes(PixMapHandle pm)
{
    GWorldRecord* world = LiveWorldOf(pm);
    return world ? world->rowBytes : 0;
}

OSType QTGetPixMapHandlePixelFormat(PixMapHandle pm)
{
    GWorldRecord* world = LiveWorldOf(pm);
    return world ? world->pixelFormat : 0;
}

void GetPixBounds(PixMapHandle pm, Rect* bounds)
{
    GWorldRecord* world = LiveWorldOf(pm);
    if (bounds)
        *bounds = world ? world->bounds : Rect{};
}

OSErr QTSetPixMapHandleRequestedGammaLevel(PixMapHandle pm, Fixed level)
{
    GWorldRecord* world = LiveWorldOf(pm);
    if (!world)
        return paramErr;
    world->requestedGamma = level;
    return noErr;
}

Fixed QTGetPixMapHandleGammaLevel(PixMapHandle pm)
{
    // The gamma the pixels were last drawn at, not merely the one asked for.
    GWorldRecord* world = LiveWorldOf(pm);
    return world ? world->gammaLevel : 0;
}

void SetMovieGWorld(Movie theMovie, GWorldPtr world, GDHandle)
{
    if (MovieRenderState* state = StateOf(theMovie))
    {
        state->world = world;
        QTLayer::SetMoviesError(noErr);
    }
}

void GetMovieGWorld(Movie theMovie, GWorldPtr* world, GDHandle* gdh)
{
    MovieRenderState* state = StateOf(theMovie);
    if (world)
        *world = state ? state->world : nullptr;
    if (gdh)
        *gdh = nullptr;
    if (state)
        QTLayer::SetMoviesError(noErr);
}

Fixed GetMovieRate(Movie theMovie)
{
    // Movies are never played here, only drawn at a time.
    if (StateOf(theMovie))
        QTLayer::SetMoviesError(noErr);
    return 0;
}

void SetMovieTimeValue(Movie theMovie, TimeValue newTime)
{
    if (MovieRenderState* state = StateOf(theMovie))
    {
        state->time = newTime;
        QTLayer::SetMoviesError(noErr);
    }
}

TimeValue GetMovieTimeValue(Movie theMovie)
{
    MovieRenderState* state = StateOf(theMovie);
    if (state)
        QTLayer::SetMoviesError(noErr);
    return state ? state->time : 0;
}

void SetMoviePlayHints(Movie theMovie, long flags, long flagsMask)
{
    if (MovieRenderState* state = StateOf(theMovie))
    {
        state->playHints = (state->playHints & ~flagsMask) | (flags & flagsMask);
        QTLayer::SetMoviesError(noErr);
    }
}

long GetMoviePlayHints(Movie theMovie)
{
    MovieRenderState* state = StateOf(theMovie);
    if (state)
        QTLayer::SetMoviesError(noErr);
    return state ? state->playHints : 0;
}

void SetTrackMatrix(Track theTrack, const MatrixRecord* matrix)
{
    TrackRecord* track = QTLayer::LiveTrack(theTrack);
    if (!track)
        return;
    if (!matrix)
    {
        QTLayer::SetMoviesError(paramErr);
        return;
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            track->model->header.matrix.values[size_t(r * 3 + c)] = matrix->matrix[r][c];
    QTLayer::SetMoviesError(noErr);
}

void MoviesTask(Movie theMovie, long)
{
    MovieRecord* movie = QTLayer::LiveMovie(theMovie);
    if (!movie)
        return;
    MovieRenderState& state = RenderStates()[movie];
    if (!state.world)
    {
        QTLayer::SetMoviesError(noErr);
        return;
    }
    GWorldRecord* world = state.world;
    if (!QTLayer::IsLiveWorld(world))
    {
        state.world = nullptr;
        QTLayer::SetMoviesError(paramErr);
        return;
    }
    const PM_PixelFormat worldFormat = WorldPMFormat(world->pixelFormat);
    const int32_t width = world->bounds.right - world->bounds.left;
    const int32_t height = world->bounds.bottom - world->bounds.top;
    if (worldFormat == kPMPixelFormat_Invalid)
    {
        QTLayer::SetMoviesError(paramErr);
        return;
    }

    // Every enabled visual track with a picture at this time is drawn. A lower layer is nearer the viewer;
    // among tracks of one layer the one earlier in the movie is in front, as QuickTime draws them.
    std::vector<ShownTrack> shown;
    auto collect = [&](TimeValue time)
    {
        for (auto& track : movie->tracks)
        {
            // A muxed MPEG track draws its video like a video track.
            const OSType kind = track->media.model->handler.componentSubtype;
            if (!track->model->header.Enabled() || (kind != VideoMediaType && kind != MPEGMediaType))
                continue;
            TimeValue t = TrackTimeToMediaTime(time, track.get());
            if (t >= 0)
                shown.push_back({track.get(), t});
        }
    };
    TimeValue drawnTime = state.time;
    collect(drawnTime);
    if (shown.empty() && state.lastDrawnTime >= 0 && state.lastDrawnWorld != world->serial)
        collect(drawnTime = state.lastDrawnTime);
    if (shown.empty())
    {
        QTLayer::SetMoviesError(noErr);
        return;
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const ShownTrack& x, const ShownTrack& y)
                     { return x.track->model->header.layer < y.track->model->header.layer; });

    // Decoders of tracks not shown now let go of their buffers.
    for (auto& other : state.sessions)
        if (other.second && std::none_of(shown.begin(), shown.end(),
                                         [&](const ShownTrack& s) { return s.track == other.first; }))
        {
            other.second->Reset();
            state.lastPictures.erase(other.first);
        }

    const QTFile::MovieBox box = QTFile::ComputeMovieBox(movie->model);
    const DrawTarget whole{world->base, ptrdiff_t(world->rowBytes), world->pixelFormat, worldFormat, width,
                           height};
    const Fixed wanted = world->requestedGamma;
    Fixed drawnGamma = 0;
    bool drawnAny = false;
    // Back to front, each picture over the ones behind it.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    {
        TrackRecord* track = it->track;
        std::unique_ptr<QTLayer::VideoDecompressionSession>& session = state.sessions[track];
        if (!session)
        {
            state.lastPictures.erase(track);
            OSErr err = QTLayer::VideoDecompressionSession::Create(*track->media.model, track->media.index,
                                                                   QTLayer::MediaDataSources(track->media),
                                                                   {}, session);
            if (err != noErr)
            {
                session.reset();
                QTLayer::SetMoviesError(err);
                return;
            }
        }
        QTLayer::DecodedVideoFrame decoded;
        MovieRenderState::LastPicture& last = state.lastPictures[track];
        const uint32_t samples = track->media.index.SampleCount();
        if (last.mediaTime == it->mediaTime && last.samples == samples)
            decoded = last.frame;
        else
        {
            last = MovieRenderState::LastPicture();
            const OSErr decodeErr = session->DecodeFrameAtTime(it->mediaTime, decoded);
            if (decodeErr != noErr)
            {
                QTLayer::SetMoviesError(decodeErr);
                return;
            }
            last = {it->mediaTime, samples, decoded};
        }
        OSErr err = noErr;
        MatrixRecord display;
        GetTrackDisplayMatrix(track, &display);
        const PixelRect place = PlaceOf(*track, display, box, world->pixelFormat, width, height);
        const bool full = place.left == 0 && place.top == 0 && place.right == width && place.bottom == height;
        if (!drawnAny && full)
        {
            // The picture at the back fills the world: drawn straight into it, keeping its own alpha.
            err = DrawPicture(state, *track, decoded.picture, display, whole, wanted, drawnGamma);
            if (err != noErr)
            {
                QTLayer::SetMoviesError(err);
                return;
            }
            drawnAny = true;
            continue;
        }
        if (!drawnAny)
        {
            // Areas no track covers are black.
            if ((err = ClearToBlack(state, *world, worldFormat, width, height)) != noErr)
            {
                QTLayer::SetMoviesError(err);
                return;
            }
        }
        if (place.Empty())
            continue;
        const uint16_t mode = track->media.model->infoHeader.graphicsMode;
        // The picture at the back has nothing under it to blend with and keeps its alpha, as a movie of one
        // track does.
        const bool blend = drawnAny && HasAlpha(decoded.picture.layout) &&
                           (mode == graphicsModeStraightAlpha || mode == graphicsModePreWhiteAlpha ||
                            mode == graphicsModePreBlackAlpha);
        const int32_t placedWidth = place.right - place.left, placedHeight = place.bottom - place.top;
        const OSType placedFormat = blend ? OSType(k64ARGBPixelFormat) : world->pixelFormat;
        const ptrdiff_t copyBytes = RowBytesOf(placedFormat, placedWidth);
        const PM_PixelFormat placedPM = blend ? PM_PixelFormat(k64ARGBPixelFormat) : worldFormat;
        const ptrdiff_t placedRowBytes =
            std::max(copyBytes, ptrdiff_t(PM_MinimumRowBytes(placedPM, uint32_t(placedWidth))));
        state.placed.resize(size_t(placedRowBytes) * size_t(placedHeight));
        const DrawTarget target{state.placed.data(), placedRowBytes, placedFormat, placedPM,
                                placedWidth,         placedHeight};
        if ((err = DrawPicture(state, *track, decoded.picture, display, target, wanted, drawnGamma)) != noErr)
        {
            QTLayer::SetMoviesError(err);
            return;
        }
        uint8_t* corner = world->base + ptrdiff_t(place.top) * world->rowBytes +
                          RowOffsetOf(world->pixelFormat, place.left);
        if (blend)
        {
            // What is behind is taken to the picture's layout, mixed with it and put back.
            const ptrdiff_t underRowBytes = placedRowBytes;
            state.under.resize(state.placed.size());
            if (PM_Convert(corner, world->rowBytes, worldFormat, state.under.data(), underRowBytes,
                           target.pmFormat, placedWidth, placedHeight, 4) != kPM_NoError)
            {
                QTLayer::SetMoviesError(codecErr);
                return;
            }
            for (int32_t y = 0; y < placedHeight; ++y)
                BlendOver(state.placed.data() + ptrdiff_t(y) * placedRowBytes,
                          state.under.data() + ptrdiff_t(y) * underRowBytes, size_t(placedWidth), mode);
            if (PM_Convert(state.under.data(), underRowBytes, target.pmFormat, corner, world->rowBytes,
                           worldFormat, placedWidth, placedHeight, 4) != kPM_NoError)
            {
                QTLayer::SetMoviesError(codecErr);
                return;
            }
        }
        else
        {
            for (int32_t y = 0; y < placedHeight; ++y)
                std::memcpy(corner + ptrdiff_t(y) * world->rowBytes,
                            state.placed.data() + ptrdiff_t(y) * placedRowBytes, size_t(copyBytes));
        }
        drawnAny = true;
    }
    // The level of the picture in front, which every other one was brought to when a level was asked for.
    world->gammaLevel = drawnGamma;
    state.lastDrawnTime = drawnTime;
    state.lastDrawnWorld = world->serial;
    QTLayer::SetMoviesError(noErr);
}
