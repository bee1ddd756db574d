// Drawing movies into offscreen worlds: the movie's world, time, activity and play hints are kept beside
// the movie record, with one decompression session per video track, so that frames asked for in order
// are decoded once each.
#include "MovieRecords.h"
#include "OffscreenWorldRecord.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieRendering.h"

#include <cstddef>
#include <map>
#include <memory>

namespace
{
struct MovieRenderState
{
    GWorldPtr world = nullptr;
    TimeValue time = 0;
    long playHints = 0;
    std::map<const TrackRecord*, std::unique_ptr<QTLayer::VideoDecompressionSession>> sessions;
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
    GWorldRecord* world = LiveWorldOf(pm);
    return world ? world->requestedGamma : 0;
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
        if (!track->model->header.Enabled() || track->media.model->handler.componentSubtype != VideoMediaType)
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
    if (PM_ConvertPicture(decoded.picture, world->pixels.data(), world->rowBytes, worldFormat, width, height,
                          quality, 4) != kPM_NoError)
    {
        QTLayer::SetMoviesError(codecErr);
        return;
    }

    // Mirror images through the track's and the movie's matrices.
    MatrixRecord display;
    GetTrackDisplayMatrix(shown, &display);
    uint32_t flips = 0;
    if (FixedValue(display.matrix[0][0]) < 0)
        flips |= kPM_FlipHorizontal;
    if (FixedValue(display.matrix[1][1]) < 0)
        flips |= kPM_FlipVertical;
    if (flips && PM_FlipInPlace(world->pixels.data(), world->rowBytes, width, height, worldFormat, flips) !=
                     kPM_NoError)
    {
        QTLayer::SetMoviesError(paramErr);
        return;
    }
    QTLayer::SetMoviesError(noErr);
}
