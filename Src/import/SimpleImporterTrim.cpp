// The importer's whole-movie operations: trimming into a new self-contained file, and the files its tracks
// take their media from.
#include "Plinth/PathUtils.h"
#include "Plinth/Plinth.h"
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "import/SimpleImporterImpl.h"
#include "import/TrackDataReferences.h"
#include "quicktime/TimecodeTrack.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace QTSpecific
{
namespace
{
constexpr int32_t kTrimSuccess = 0;
constexpr int32_t kTrimCouldNotFlatten = 22;
constexpr int32_t kTrimNoDestinationURL = 31;
constexpr OSType kTrimCreator = FOUR_CHAR_CODE("Kinr");
constexpr ScriptCode kSystemScript = -2;

// value x movieScale / scale, rounded half up, in movie units.
TimeValue ToMovieUnits(int32_t value, int32_t movieScale, int32_t scale)
{
    double converted = std::trunc(double(value) * double(movieScale) / double(scale) + 0.5);
    if (!(converted > double(std::numeric_limits<TimeValue>::min())))
        return std::numeric_limits<TimeValue>::min();
    if (!(converted < double(std::numeric_limits<TimeValue>::max())))
        return std::numeric_limits<TimeValue>::max();
    return TimeValue(converted);
}
} // namespace

int32_t SimpleImporterImpl::Trim(const KestrelServer::TrimMovieParams& params)
{
    // A request without a time base converts no time at all: nothing is written rather than a guess.
    if (!mMovie || params.Scale <= 0)
        return kTrimCouldNotFlatten;
    // Cut at its NUL the path would name another file than the one asked for.
    if (params.Destination.find(char16_t(0)) != tarncore::utility::UTF16String::npos)
        return kTrimNoDestinationURL;
    // A movie without a video rate (sound alone, a still picture) is cut in its sound's time base, else in
    // the movie's own: never in a scale of 0, which would cut everything away.
    int32_t movieScale = mInfo.mVideo.SampleSize > 0 ? mInfo.mVideo.Scale : 0;
    if (movieScale <= 0 && !mSoundTracks.empty())
        movieScale = GetMediaTimeScale(GetTrackMedia(GetMovieIndTrack(mMovie, mSoundTracks.front())));
    if (movieScale <= 0)
        movieScale = GetMovieTimeScale(mMovie);
    if (movieScale <= 0)
        return kTrimCouldNotFlatten;
    TimeValue start = ToMovieUnits(params.TrimIn, movieScale, params.Scale);
    TimeValue length = ToMovieUnits(params.Duration, movieScale, params.Scale);
    SetMovieTimeScale(mMovie, movieScale);
    if (start > 0)
        DeleteMovieSegment(mMovie, 0, start);
    TimeValue duration = GetMovieDuration(mMovie);
    if (length < duration)
        DeleteMovieSegment(mMovie, length, duration - length);
    // Nothing left to keep is not a trimmed movie.
    if (GetMovieDuration(mMovie) <= 0)
        return kTrimCouldNotFlatten;
    // The timecode counts at the frame rate the movie was found to have (not known without a video rate).
    KestrelServer::AddTimecodeTrack(mMovie, mInfo.mVideo.Scale, mInfo.mVideo.SampleSize);

    std::string destination = Plinth::MakeStdString(Plinth::PathUtils::ToNormalizedPath(params.Destination));
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(destination.data()), CFIndex(destination.size()), false);
    if (!url)
        return kTrimNoDestinationURL;
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    OSErr err = QTNewDataReferenceFromCFURL(url, 0, &dataRef, &dataRefType);
    CFRelease(url);
    if (err != noErr)
        return kTrimCouldNotFlatten;
    Movie flattened = FlattenMovieDataToDataRef(
        mMovie, flattenAddMovieToDataFork | flattenForceMovieResourceBeforeMovieData, dataRef, dataRefType,
        kTrimCreator, kSystemScript, 0);
    DisposeHandle(dataRef);
    if (!flattened)
        return kTrimCouldNotFlatten;
    DisposeMovie(flattened);
    return kTrimSuccess;
}

void SimpleImporterImpl::GetExternalReferences(std::vector<tarncore::utility::UTF16String>& outPaths)
{
    outPaths.clear();
    if (!mMovie)
        return;
    // A reference written relative to the movie ("media.mov") names the file beside the movie.
    const std::filesystem::path folder =
        std::filesystem::path(tarncore::utility::UTF16to8(mPath)).parent_path();
    long count = GetMovieTrackCount(mMovie);
    for (long i = 0; i < count; ++i)
    {
        tarncore::utility::UTF16String path;
        if (TrackDataReferencePath(mMovie, i, path) != 0)
            break;
        const std::filesystem::path written(tarncore::utility::UTF16to8(path));
        if (written.is_relative() && !folder.empty())
            path = tarncore::utility::UTF8to16((folder / written).lexically_normal().string());
        outPaths.push_back(path);
    }
}
} // namespace QTSpecific
