// Movies, tracks and media over the movie model: the movie's time scale, box and matrix, the track list,
// enabling, volumes, references, edits and user data.
#include "Movies/MovieRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace QTLayer
{
namespace
{
// Guards the three sets below, not the records they point to. It isn't recursive, so code that
// holds it must not call LiveMovie, LiveTrack or LiveMedia, which lock it again.
std::mutex gLiveMutex;
std::unordered_set<const MovieRecord*> gLiveMovies;
std::unordered_set<const TrackRecord*> gLiveTracks;
std::unordered_set<const MediaRecord*> gLiveMedia;

// `bits` is the number of fraction bits: 0x18000 with 16 is 1.5, and 0x40000000 with 30 is 1.0.
double FixedToDouble(int32_t value, int bits)
{
    return double(value) / double(int64_t(1) << bits);
}

int32_t DoubleToFixed(double value, int bits)
{
    double scaled = std::round(value * double(int64_t(1) << bits));
    // The range tests are written negated so that NaN, which fails every comparison, leaves here
    // with the minimum and doesn't reach the integer cast, where it would be undefined. Values too
    // large saturate: 40000 in 16.16 becomes the maximum.
    if (!(scaled > double(std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    if (!(scaled < double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return int32_t(scaled);
}

void ToRecord(const QTFile::Matrix& m, MatrixRecord* out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out->matrix[r][c] = m.values[size_t(r * 3 + c)];
}

// The matrix as doubles: the first two columns 16.16, the third 2.30.
void ToDoubles(const MatrixRecord& m, double out[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = FixedToDouble(m.matrix[r][c], c == 2 ? 30 : 16);
}

void FromDoubles(const double in[3][3], MatrixRecord* out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out->matrix[r][c] = DoubleToFixed(in[r][c], c == 2 ? 30 : 16);
}

// first followed by second (points are row vectors: p' = p x first x second).
void Concat(const MatrixRecord& first, const MatrixRecord& second, MatrixRecord* out)
{
    double a[3][3], b[3][3], m[3][3];
    // Both inputs are copied to doubles before `out` is written, so `out` may be one of the
    // inputs.
    ToDoubles(first, a);
    ToDoubles(second, b);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    FromDoubles(m, out);
}

short WrapToShort(int32_t value)
{
    // Keeps the low 16 bits: 40000 comes out as -25536. Going through unsigned types makes the cut
    // well defined for negative values too.
    return short(int16_t(uint16_t(uint32_t(value))));
}
} // namespace

namespace
{
// The record behind a handle when this layer made it and it is still alive; else null, with `dead` in the
// movies error.
template <class Record>
Record* LiveIn(const std::unordered_set<const Record*>& live, Record* record, OSErr dead)
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // The pointer is looked up and not read, so a handle to a disposed record is refused without
    // touching its memory. On success the movies error is left as it was, which is why the callers
    // set noErr themselves.
    if (!record || !live.count(record))
    {
        SetMoviesError(dead);
        return nullptr;
    }
    return record;
}
} // namespace

MovieRecord* LiveMovie(Movie movie)
{
    return LiveIn(gLiveMovies, movie, invalidMovie);
}

TrackRecord* LiveTrack(Track track)
{
    return LiveIn(gLiveTracks, track, invalidTrack);
}

MediaRecord* LiveMedia(Media media)
{
    return LiveIn(gLiveMedia, media, invalidMedia);
}

// Makes the movie and the tracks it has at this moment valid as handles. A track added later needs
// AddLiveTrack, or calls on it fail with invalidTrack.
void AddLiveMovie(MovieRecord* movie)
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveMovies.insert(movie);
    for (auto& track : movie->tracks)
    {
        gLiveTracks.insert(track.get());
        gLiveMedia.insert(&track->media);
    }
}

// Call it while the movie still has its tracks: the walk over movie->tracks is what finds the
// entries to remove. Destroying the tracks first would leave dead addresses in the sets.
void RemoveLiveMovie(MovieRecord* movie)
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveMovies.erase(movie);
    for (auto& track : movie->tracks)
    {
        gLiveTracks.erase(track.get());
        gLiveMedia.erase(&track->media);
    }
}

void AddLiveTrack(TrackRecord* track)
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveTracks.insert(track);
    // The media is a part of its track's record, so its address lives and dies with the track and
    // the two are entered and removed together.
    gLiveMedia.insert(&track->media);
}

void RemoveLiveTrack(TrackRecord* track)
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveTracks.erase(track);
    gLiveMedia.erase(&track->media);
}

// Converts from the scale in the header to the one the caller works in, rounding down. With a file
// scale of 1000 and a movie scale of 600, 333 becomes 199.8 and so 199. A file scale of 0 passes
// the time through and avoids a division by zero.
int64_t ToMovieTime(const MovieRecord& movie, int64_t fileTime)
{
    uint32_t fileScale = movie.model.header.timeScale;
    if (fileScale == uint32_t(movie.timeScale) || fileScale == 0)
        return fileTime;
    return int64_t(std::floor(double(fileTime) * double(movie.timeScale) / double(fileScale)));
}

// The way back also rounds down, so a round trip can lose time: 333 at scale 1000 is 199 at 600,
// which comes back as 331.
int64_t ToFileTime(const MovieRecord& movie, int64_t movieTime)
{
    uint32_t fileScale = movie.model.header.timeScale;
    if (fileScale == uint32_t(movie.timeScale) || movie.timeScale == 0)
        return movieTime;
    return int64_t(std::floor(double(movieTime) * double(fileScale) / double(movie.timeScale)));
}

// Internal times are 64-bit and the API's TimeValue is narrower; a time beyond its range stops at
// the limit instead of wrapping to the other sign.
TimeValue ClampTime(int64_t value)
{
    return TimeValue(std::clamp<int64_t>(value, std::numeric_limits<TimeValue>::min(),
                                         std::numeric_limits<TimeValue>::max()));
}

// Lists the parts of the track in order, with starts and durations in the movie's time scale and
// mediaStart in the media's own. An edit list without entries gives an empty result, which is
// different from having no edit list.
std::vector<TrackSegment> TrackSegments(const TrackRecord& track)
{
    const MovieRecord& movie = *track.movie;
    std::vector<TrackSegment> segments;
    if (!track.model->hasEditList)
    {
        // Without an edit list the whole media plays once from the track's start.
        TrackSegment whole;
        uint32_t mediaScale = track.media.model->header.timeScale;
        whole.mediaStart = 0;
        whole.trackDuration = mediaScale ? int64_t(std::floor(double(track.media.index.TotalDuration()) *
                                                              double(movie.timeScale) / double(mediaScale)))
                                         : 0;
        segments.push_back(whole);
        return segments;
    }
    int64_t fileStart = 0;
    for (const QTFile::EditEntry& edit : track.model->edits)
    {
        TrackSegment segment;
        segment.trackStart = ToMovieTime(movie, fileStart);
        // The cap keeps a huge unsigned duration from turning negative in the cast. The sum is
        // kept in file time and not in rounded movie time, so rounding doesn't add up.
        fileStart += int64_t(std::min<uint64_t>(edit.trackDuration, uint64_t(1) << 62));
        // Start and end are converted separately and subtracted, so neighbouring segments meet
        // without a gap. Three edits of 333 at scale 1000 under a movie scale of 600 end at 199,
        // 399 and 599; converting each duration by itself would give 199 three times and end at
        // 597.
        segment.trackDuration = ToMovieTime(movie, fileStart) - segment.trackStart;
        // A negative media time marks an empty edit, a stretch in which the track shows nothing.
        // It is normalised to -1, which TrackTimeToMediaTime tests for.
        segment.mediaStart = edit.mediaTime < 0 ? -1 : edit.mediaTime;
        segment.rate = edit.mediaRate;
        segments.push_back(segment);
    }
    return segments;
}
} // namespace QTLayer

using namespace QTLayer;

// Changes nothing in the movie: a live handle sets noErr, and a dead one leaves the invalidMovie
// that LiveMovie recorded.
void StopMovie(Movie theMovie)
{
    if (LiveMovie(theMovie))
        SetMoviesError(noErr);
}

void GoToBeginningOfMovie(Movie theMovie)
{
    if (LiveMovie(theMovie))
        SetMoviesError(noErr);
}

TimeScale GetMovieTimeScale(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return 0;
    SetMoviesError(noErr);
    return movie->timeScale;
}

void SetMovieTimeScale(Movie theMovie, TimeScale timeScale)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return;
    if (timeScale <= 0)
    {
        SetMoviesError(paramErr);
        return;
    }
    // A writable movie has its stored times rescaled at once. For one that isn't writable only the
    // caller's view changes: the header keeps its scale, ToMovieTime and ToFileTime bridge the
    // two, and SaveMovie rescales on the first save.
    if (movie->writable)
        RescaleWritableMovie(*movie, timeScale);
    movie->timeScale = timeScale;
    SetMoviesError(noErr);
}

TimeValue GetMovieDuration(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return 0;
    SetMoviesError(noErr);
    // The duration is unsigned 64-bit; capping it at 2^62 before the cast keeps an enormous value
    // positive, and ClampTime then brings it into the API's range.
    return ClampTime(
        ToMovieTime(*movie, int64_t(std::min<uint64_t>(movie->model.header.duration, 1ull << 62))));
}

TimeValue GetMoviePosterTime(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return 0;
    SetMoviesError(noErr);
    return ClampTime(ToMovieTime(*movie, movie->model.header.posterTime));
}

void GetMovieBox(Movie theMovie, Rect* boxRect)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie || !boxRect)
    {
        if (movie)
            SetMoviesError(paramErr);
        return;
    }
    // A Rect holds 16-bit coordinates: a picture wider than that wraps, as QuickTime's own box does.
    QTFile::MovieBox box = QTFile::ComputeMovieBox(movie->model);
    boxRect->top = WrapToShort(box.top);
    boxRect->left = WrapToShort(box.left);
    boxRect->bottom = WrapToShort(box.bottom);
    boxRect->right = WrapToShort(box.right);
    SetMoviesError(noErr);
}

// Moves and scales the picture so that its present box lands on `boxRect`, by adding a step after
// the movie matrix. The old box must have an area, since its sides are divisors; a new box may be
// empty but not inverted.
void SetMovieBox(Movie theMovie, const Rect* boxRect)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return;
    QTFile::MovieBox box = QTFile::ComputeMovieBox(movie->model);
    double oldWidth = double(box.right) - box.left, oldHeight = double(box.bottom) - box.top;
    if (!boxRect || oldWidth <= 0 || oldHeight <= 0 || boxRect->right < boxRect->left ||
        boxRect->bottom < boxRect->top)
    {
        SetMoviesError(paramErr);
        return;
    }
    double sx = (double(boxRect->right) - boxRect->left) / oldWidth;
    double sy = (double(boxRect->bottom) - boxRect->top) / oldHeight;
    // Each axis is scaled, then shifted so the old edge meets the new one. For an old box from 0
    // to 640 and a new one from 100 to 420, sx is 0.5 and the shift 100: 0 goes to 100 and 640 to
    // 420.
    double scale[3][3] = {
        {sx, 0, 0}, {0, sy, 0}, {boxRect->left - box.left * sx, boxRect->top - box.top * sy, 1}};
    MatrixRecord current, scaling, result;
    ToRecord(movie->model.header.matrix, &current);
    FromDoubles(scale, &scaling);
    Concat(current, scaling, &result);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            movie->model.header.matrix.values[size_t(r * 3 + c)] = result.matrix[r][c];
    SetMoviesError(noErr);
}

void GetMovieMatrix(Movie theMovie, MatrixRecord* matrix)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie || !matrix)
        return;
    ToRecord(movie->model.header.matrix, matrix);
    SetMoviesError(noErr);
}

UserData GetMovieUserData(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return nullptr;
    SetMoviesError(noErr);
    return &movie->userData;
}

long GetMovieTrackCount(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return 0;
    SetMoviesError(noErr);
    return long(movie->tracks.size());
}

Track GetMovieIndTrack(Movie theMovie, long index)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return nullptr;
    if (index < 1 || size_t(index) > movie->tracks.size())
    {
        SetMoviesError(badTrackIndex);
        return nullptr;
    }
    SetMoviesError(noErr);
    return movie->tracks[size_t(index - 1)].get();
}

// `index` counts from 1 among the matching tracks, not among all tracks. With
// movieTrackCharacteristic set, trackType names a characteristic instead of a media type, and MPEG
// media answers to both the visual and the audio one. Finding no match returns null with noErr,
// unlike GetMovieIndTrack, so a caller can count up until null.
Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return nullptr;
    long seen = 0;
    for (auto& track : movie->tracks)
    {
        if ((flags & movieTrackEnabledOnly) && !track->model->header.Enabled())
            continue;
        OSType type = track->media.model->MediaType();
        bool matches = (flags & movieTrackCharacteristic)
                           ? (trackType == VisualMediaCharacteristic &&
                              (type == VideoMediaType || type == MPEGMediaType || type == SpriteMediaType ||
                               type == TextMediaType)) ||
                                 (trackType == AudioMediaCharacteristic &&
                                  (type == SoundMediaType || type == MPEGMediaType))
                           : type == trackType;
        if (matches && ++seen == index)
        {
            SetMoviesError(noErr);
            return track.get();
        }
    }
    SetMoviesError(noErr);
    return nullptr;
}

Movie GetTrackMovie(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return nullptr;
    SetMoviesError(noErr);
    return track->movie;
}

Boolean GetTrackEnabled(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return false;
    SetMoviesError(noErr);
    return track->model->header.Enabled();
}

void SetTrackEnabled(Track theTrack, Boolean isEnabled)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return;
    // Only the lowest flag bit is changed; the other track flags are kept.
    if (isEnabled)
        track->model->header.flags |= 1u;
    else
        track->model->header.flags &= ~1u;
    SetMoviesError(noErr);
}

short GetTrackVolume(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return 0;
    SetMoviesError(noErr);
    return track->model->header.volume;
}

void GetTrackDimensions(Track theTrack, Fixed* width, Fixed* height)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return;
    if (width)
        *width = track->model->header.width;
    if (height)
        *height = track->model->header.height;
    SetMoviesError(noErr);
}

void GetTrackMatrix(Track theTrack, MatrixRecord* matrix)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track || !matrix)
        return;
    ToRecord(track->model->header.matrix, matrix);
    SetMoviesError(noErr);
}

void GetTrackDisplayMatrix(Track theTrack, MatrixRecord* matrix)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track || !matrix)
        return;
    MatrixRecord trackMatrix, movieMatrix;
    ToRecord(track->model->header.matrix, &trackMatrix);
    ToRecord(track->movie->model.header.matrix, &movieMatrix);
    // The order matters, because the track matrix places the picture in the movie and the movie
    // matrix then places the movie. Swapped, a movie scale would no longer stretch the track's
    // offset.
    Concat(trackMatrix, movieMatrix, matrix);
    SetMoviesError(noErr);
}

TimeValue GetTrackDuration(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return 0;
    SetMoviesError(noErr);
    return ClampTime(
        ToMovieTime(*track->movie, int64_t(std::min<uint64_t>(track->model->header.duration, 1ull << 62))));
}

long GetTrackReferenceCount(Track theTrack, OSType refType)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return 0;
    SetMoviesError(noErr);
    const QTFile::TrackReference* ref = track->model->FindReference(refType);
    return ref ? long(ref->trackIds.size()) : 0;
}

// A reference stores track ids, not positions, so the id is looked up in the track list. An index
// out of range, or an id that no track carries, gives null while the movies error stays noErr.
Track GetTrackReference(Track theTrack, OSType refType, long index)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return nullptr;
    SetMoviesError(noErr);
    const QTFile::TrackReference* ref = track->model->FindReference(refType);
    if (!ref || index < 1 || size_t(index) > ref->trackIds.size())
        return nullptr;
    uint32_t id = ref->trackIds[size_t(index - 1)];
    for (auto& other : track->movie->tracks)
        if (other->model->header.trackId == id)
            return other.get();
    return nullptr;
}

UserData GetTrackUserData(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return nullptr;
    SetMoviesError(noErr);
    return &track->userData;
}

// Finds the segment that covers the time and converts the distance from its start into media time.
// Returns -1 for a dead track, for an empty edit and for a time outside the segments.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return -1;
    SetMoviesError(noErr);
    double movieScale = track->movie->timeScale;
    double mediaScale = track->media.model->header.timeScale;
    for (const TrackSegment& segment : TrackSegments(*track))
    {
        // A segment includes its start but not its end, so a time on the border belongs to the
        // later one, and a segment of length 0 matches nothing.
        if (value < segment.trackStart || value >= segment.trackStart + segment.trackDuration)
            continue;
        if (segment.mediaStart < 0)
            return -1;
        // The last media time still inside this movie tick: a sample that starts a fraction of a tick
        // after it (29.97 media in 333667/10000000 under a 30000 movie) is then found at the tick its
        // own start converts to, so the two directions agree.
        const int64_t ticks = value - segment.trackStart;
        int64_t offset = 0;
        if (segment.rate == 0x10000 && mediaScale >= 1 && movieScale >= 1)
        {
            // This is the start of the next tick in media time, rounded up, less one. Tick 1001 in
            // the case above gives 1002 x 10000000 / 30000 = 334000, so 333999, which lies in the
            // sample starting at 333667; plain rounding down gives 333666, one sample too early.
            // The product is 128-bit so that it can't overflow.
            const auto num = (__int128(ticks) + 1) * int64_t(mediaScale);
            const auto den = __int128(int64_t(movieScale));
            offset = int64_t((num + den - 1) / den) - 1;
        }
        else
            offset =
                int64_t(std::floor(double(ticks) * mediaScale / movieScale * double(segment.rate) / 65536.0));
        // A negative rate would lead to a place before the segment's media start; the offset stops
        // at 0 instead.
        return ClampTime(segment.mediaStart + std::max<int64_t>(offset, 0));
    }
    return -1;
}

Media GetTrackMedia(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return nullptr;
    SetMoviesError(noErr);
    return &track->media;
}

Track GetMediaTrack(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return nullptr;
    SetMoviesError(noErr);
    return media->track;
}

// The outputs are optional, and a null pointer skips that one.
void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName,
                                OSType* creatorManufacturer)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return;
    const QTFile::HandlerInfo& handler = media->model->handler;
    if (mediaType)
        *mediaType = handler.componentSubtype;
    if (creatorName)
    {
        // Str255 is a length byte followed by up to 255 characters, so a longer name is cut. No
        // terminating zero is written, and bytes after the name keep their old contents.
        size_t length = std::min<size_t>(handler.name.size(), 255);
        creatorName[0] = uint8_t(length);
        std::memcpy(creatorName + 1, handler.name.data(), length);
    }
    if (creatorManufacturer)
        *creatorManufacturer = handler.manufacturer;
    SetMoviesError(noErr);
}

TimeScale GetMediaTimeScale(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return 0;
    SetMoviesError(noErr);
    return TimeScale(std::min<uint32_t>(media->model->header.timeScale, 0x7fffffff));
}

TimeValue GetMediaDuration(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return 0;
    // The index has to be refreshed before the total is read; the other way round the answer would
    // come from whatever the index held before.
    RefreshIndex(*media);
    SetMoviesError(noErr);
    return ClampTime(int64_t(std::min<uint64_t>(media->index.TotalDuration(), 1ull << 62)));
}

long GetMediaSampleCount(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return 0;
    RefreshIndex(*media);
    SetMoviesError(noErr);
    return long(media->index.SampleCount());
}

void SetIdentityMatrix(MatrixRecord* matrix)
{
    if (!matrix)
        return;
    std::memset(matrix, 0, sizeof(*matrix));
    matrix->matrix[0][0] = 0x10000;
    matrix->matrix[1][1] = 0x10000;
    // The third column is 2.30, so its 1.0 is 0x40000000, where the first two columns use 0x10000.
    // With 0x10000 here GetMatrixType would report a perspective matrix.
    matrix->matrix[2][2] = 0x40000000;
}

// Tests from the most general kind to the simplest, so the first hit names the least special type
// that describes the matrix. A scale of 2 with a shift gives scaleTranslateMatrixType; a rotation
// by 90 degrees has off-diagonal entries and is linear. A null matrix counts as the identity.
short GetMatrixType(const MatrixRecord* m)
{
    if (!m)
        return identityMatrixType;
    const auto& v = m->matrix;
    if (v[0][2] != 0 || v[1][2] != 0 || v[2][2] != 0x40000000)
        return perspectiveMatrixType;
    bool translates = v[2][0] != 0 || v[2][1] != 0;
    if (v[0][1] != 0 || v[1][0] != 0)
        return translates ? linearTranslateMatrixType : linearMatrixType;
    bool scales = v[0][0] != 0x10000 || v[1][1] != 0x10000;
    if (scales)
        return translates ? scaleTranslateMatrixType : scaleMatrixType;
    return translates ? translateMatrixType : identityMatrixType;
}

// Transforms the points in place, or none of them: results gather in `out` and are copied back
// after the last one has succeeded. With a scale of 2 and a shift of 10, x = 3 becomes 16. A count
// of 0 is fine even with a null array.
OSErr TransformFixedPoints(const MatrixRecord* m, FixedPoint* fpt, long count)
{
    if (!m || (!fpt && count > 0) || count < 0)
        return paramErr;
    double d[3][3];
    ToDoubles(*m, d);
    std::vector<FixedPoint> out;
    out.resize(size_t(count));
    for (long i = 0; i < count; ++i)
    {
        double x = FixedToDouble(fpt[i].x, 16), y = FixedToDouble(fpt[i].y, 16);
        double w = d[0][2] * x + d[1][2] * y + d[2][2];
        // A point with w of 0 is sent to infinity and has no coordinates to return.
        if (w == 0)
            return paramErr;
        double tx = (d[0][0] * x + d[1][0] * y + d[2][0]) / w;
        double ty = (d[0][1] * x + d[1][1] * y + d[2][1]) / w;
        // 16.16 holds magnitudes below 32768. DoubleToFixed would quietly pin a larger result to
        // its limit, so it is refused here.
        if (std::fabs(tx) >= 32768.0 || std::fabs(ty) >= 32768.0)
            return paramErr;
        out[size_t(i)] = FixedPoint{DoubleToFixed(tx, 16), DoubleToFixed(ty, 16)};
    }
    std::copy(out.begin(), out.end(), fpt);
    return noErr;
}

short CountUserDataType(UserData theUserData, OSType udType)
{
    if (!theUserData || !theUserData->items)
        return 0;
    long count = std::count_if(theUserData->items->begin(), theUserData->items->end(),
                               [&](const QTFile::UserDataItem& item) { return item.type == udType; });
    // The result is a short: 40000 items would come out negative without the cap.
    return short(std::min<long>(count, 0x7fff));
}

namespace
{
// The index counts from 1 within one type, skipping items of other types. The result points into
// the list itself, so it is good only until the list changes.
const QTFile::UserDataItem* FindItem(UserData theUserData, OSType udType, long index)
{
    if (!theUserData || !theUserData->items || index < 1)
        return nullptr;
    long seen = 0;
    for (const QTFile::UserDataItem& item : *theUserData->items)
        if (item.type == udType && ++seen == index)
            return &item;
    return nullptr;
}

OSErr CopyIntoHandle(Handle data, const uint8_t* bytes, size_t size)
{
    SetHandleSize(data, Size(size));
    if (MemError() != noErr)
        return MemError();
    // *data is read after the resize because SetHandleSize may move the block. An empty item
    // leaves a handle of size 0 and copies nothing.
    if (size)
        std::memcpy(*data, bytes, size);
    return noErr;
}
} // namespace

OSErr GetUserDataItem(UserData theUserData, void* data, long size, OSType udType, long index)
{
    const QTFile::UserDataItem* item = FindItem(theUserData, udType, index);
    if (!item)
        return userDataItemNotFound;
    if (size < 0 || (!data && size > 0))
        return paramErr;
    // Copies as much as fits and doesn't report a cut: a 10-byte item asked for with a size of 4
    // gives 4 bytes and noErr. Bytes of a larger buffer beyond the item are left as they were.
    std::memcpy(data, item->data.data(), std::min<size_t>(size_t(size), item->data.size()));
    return noErr;
}

OSErr GetUserData(UserData theUserData, Handle data, OSType udType, long index)
{
    const QTFile::UserDataItem* item = FindItem(theUserData, udType, index);
    if (!item)
        return userDataItemNotFound;
    return CopyIntoHandle(data, item->data.data(), item->data.size());
}

// Returns the text for the wanted region, or the first text in the item when that region isn't
// there, so a caller may get another language with noErr. An item without a single complete entry
// gives userDataItemNotFound.
OSErr GetUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag)
{
    const QTFile::UserDataItem* item = FindItem(theUserData, udType, index);
    if (!item)
        return userDataItemNotFound;
    // Entries of a 16-bit length, a 16-bit region code and the text.
    const std::vector<uint8_t>& bytes = item->data;
    const uint8_t* first = nullptr;
    size_t firstLength = 0;
    for (size_t at = 0; at + 4 <= bytes.size();)
    {
        size_t length = size_t((bytes[at] << 8) | bytes[at + 1]);
        auto region = short((bytes[at + 2] << 8) | bytes[at + 3]);
        // An entry that claims more bytes than the item has ends the walk; the complete ones
        // before it still count.
        if (at + 4 + length > bytes.size())
            break;
        if (!first)
        {
            first = bytes.data() + at + 4;
            firstLength = length;
        }
        if (region == itlRegionTag)
            return CopyIntoHandle(data, bytes.data() + at + 4, length);
        // The length covers the text without its 4-byte head. For 00 02 00 00 48 69 the length is
        // 2, the region 0 and the text "Hi", and the next entry starts 6 bytes on.
        at += 4 + length;
    }
    if (!first)
        return userDataItemNotFound;
    return CopyIntoHandle(data, first, firstLength);
}
