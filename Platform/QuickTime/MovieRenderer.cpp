// Drawing movies into offscreen worlds: the movie's world, time, activity and play hints are kept beside
// the movie record, with one decompression session per video track, so that frames asked for in order
// are decoded once each.
#include "MovieRecords.h"
#include "OffscreenWorldRecord.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieRendering.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace
{
struct MovieRenderState
{
    GWorldPtr world = nullptr;
    TimeValue time = 0;
    long playHints = 0;
    std::map<const TrackRecord*, std::unique_ptr<QTLayer::VideoDecompressionSession>> sessions;
    // Scratch pictures for quarter turns, kept so that each frame does not allocate them anew.
    std::vector<uint8_t> upright, turned;
};

// Only the main thread draws movies; the table is touched by no other.
std::map<const MovieRecord*, MovieRenderState>& RenderStates()
{
    static std::map<const MovieRecord*, MovieRenderState> states;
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
           format == PM_PixelFormat(k64ARGBPixelFormat);
}

// 8-bit 4:2:2 worlds turn in Y'CbCr, so that colours need not pass through RGB: luma pixel by pixel, and
// each pixel pair's chroma the mean of the two pixels it now covers.
OSErr DrawQuarterTurned422(MovieRenderState& state, const PM_Picture& picture, GWorldRecord& world,
                           PM_PixelFormat worldFormat, int32_t width, int32_t height, PM_ScaleQuality quality,
                           double degrees)
{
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
        uint8_t* out = world.pixels.data() + ptrdiff_t(y) * world.rowBytes;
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
OSErr DrawQuarterTurned(MovieRenderState& state, const PM_Picture& picture, GWorldRecord& world,
                        PM_PixelFormat worldFormat, int32_t width, int32_t height, PM_ScaleQuality quality,
                        double degrees)
{
    if (world.pixelFormat == k2vuyPixelFormat || world.pixelFormat == kYUVSPixelFormat)
        return DrawQuarterTurned422(state, picture, world, worldFormat, width, height, quality, degrees);
    const bool direct = IsFourComponent(worldFormat);
    const PM_PixelFormat turnFormat = direct ? worldFormat : kPMPixelFormat_ARGB_16u;
    // The upright picture is as wide as the world is high.
    const ptrdiff_t uprightRowBytes = ptrdiff_t(PM_MinimumRowBytes(turnFormat, uint32_t(height)));
    state.upright.resize(size_t(uprightRowBytes) * size_t(width));
    if (PM_ConvertPicture(picture, state.upright.data(), uprightRowBytes, turnFormat, height, width, quality,
                          4) != kPM_NoError)
        return codecErr;
    uint8_t* target = world.pixels.data();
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
    if (!direct && PM_Convert(target, targetRowBytes, turnFormat, world.pixels.data(), world.rowBytes,
                              worldFormat, width, height, 4) != kPM_NoError)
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
bool TransferGamma(GWorldRecord& world, int32_t width, int32_t height, double exponent)
{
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
    {
        std::vector<uint16_t> table16(65536);
        for (uint32_t v = 0; v < 65536; ++v)
            table16[v] = uint16_t(std::trunc(std::pow(v / 65535.0, exponent) * 65535.0 + 0.5));
        for (int32_t y = 0; y < height; ++y)
        {
            uint8_t* p = world.pixels.data() + ptrdiff_t(y) * world.rowBytes;
            for (int32_t i = 0; i < width * 4; ++i, p += 2)
                if (i % 4 != 0) // big-endian words, alpha first
                {
                    const uint16_t v = table16[(uint32_t(p[0]) << 8) | p[1]];
                    p[0] = uint8_t(v >> 8);
                    p[1] = uint8_t(v);
                }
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
        uint8_t* p = world.pixels.data() + ptrdiff_t(y) * world.rowBytes;
        for (int32_t g = 0; g < groups; ++g, p += 4)
            for (int b = 0; b < 4; ++b)
                if (change[b])
                    p[b] = table[p[b]];
    }
    return true;
}
} // namespace

void QTLayer::ForgetMovieRendering(MovieRecord* movie)
{
    RenderStates().erase(movie);
}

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
    return world ? reinterpret_cast<Ptr>(world->pixels.data()) : nullptr;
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

    // The topmost enabled video track with a picture at this time is drawn; the others are hidden by it.
    TrackRecord* shown = nullptr;
    TimeValue mediaTime = -1;
    for (auto& track : movie->tracks)
    {
        // A muxed MPEG track draws its video like a video track.
        const OSType kind = track->media.model->handler.componentSubtype;
        if (!track->model->header.Enabled() || (kind != VideoMediaType && kind != MPEGMediaType))
            continue;
        TimeValue t = TrackTimeToMediaTime(state.time, track.get());
        if (t < 0)
            continue;
        if (!shown || track->model->header.layer < shown->model->header.layer)
        {
            shown = track.get();
            mediaTime = t;
        }
    }
    if (!shown)
    {
        QTLayer::SetMoviesError(noErr);
        return;
    }

    std::unique_ptr<QTLayer::VideoDecompressionSession>& session = state.sessions[shown];
    if (!session)
    {
        OSErr err = QTLayer::VideoDecompressionSession::Create(*shown->media.model, shown->media.index,
                                                               shown->media.dataFiles, {}, session);
        if (err != noErr)
        {
            session.reset();
            QTLayer::SetMoviesError(err);
            return;
        }
    }
    // Decoders of tracks not shown now let go of their buffers.
    for (auto& other : state.sessions)
        if (other.first != shown && other.second)
            other.second->Reset();

    QTLayer::DecodedVideoFrame decoded;
    OSErr err = session->DecodeFrameAtTime(mediaTime, decoded);
    if (err != noErr)
    {
        QTLayer::SetMoviesError(err);
        return;
    }
    const PM_ScaleQuality quality =
        (state.playHints & hintsHighQuality) ? kPM_ScaleHighQuality : kPM_ScaleFast;
    MatrixRecord display;
    GetTrackDisplayMatrix(shown, &display);
    const double a = FixedValue(display.matrix[0][0]), b = FixedValue(display.matrix[0][1]);
    const double c = FixedValue(display.matrix[1][0]), d = FixedValue(display.matrix[1][1]);
    uint32_t flips = 0;
    if (a == 0 && d == 0 && b != 0 && c != 0)
    {
        // A quarter turn: the picture is drawn upright at the turned size, then turned into the world.
        err = DrawQuarterTurned(state, decoded.picture, *world, worldFormat, width, height, quality,
                                c < 0 ? -90.0 : 90.0);
        if (err != noErr)
        {
            QTLayer::SetMoviesError(err);
            return;
        }
        // Turned and mirrored across a diagonal: the turned picture's rows run the other way.
        if ((b > 0) == (c > 0))
            flips |= kPM_FlipVertical;
    }
    else
    {
        if (PM_ConvertPicture(decoded.picture, world->pixels.data(), world->rowBytes, worldFormat, width,
                              height, quality, 4) != kPM_NoError)
        {
            QTLayer::SetMoviesError(codecErr);
            return;
        }
        // Mirror images through the track's and the movie's matrices.
        if (a < 0)
            flips |= kPM_FlipHorizontal;
        if (d < 0)
            flips |= kPM_FlipVertical;
    }
    if (flips && PM_FlipInPlace(world->pixels.data(), world->rowBytes, width, height, worldFormat, flips) !=
                     kPM_NoError)
    {
        QTLayer::SetMoviesError(paramErr);
        return;
    }

    // The world asks for a gamma level: 0 or the source's level leave the picture as decoded.
    const Fixed sourceGamma = SourceGammaOf(*shown);
    const Fixed wanted = world->requestedGamma;
    world->gammaLevel = sourceGamma;
    if (wanted > 0 && sourceGamma > 0 && wanted != sourceGamma &&
        TransferGamma(*world, width, height, double(sourceGamma) / double(wanted)))
        world->gammaLevel = wanted;
    QTLayer::SetMoviesError(noErr);
}
