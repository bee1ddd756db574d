#include "quicktime/TimecodeTrack.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/TimeCodeMedia.h"

#include <cmath>
#include <cstring>

namespace KestrelServer
{
namespace
{
struct TimecodeRate
{
    TimeScale movieTimeScale;
    int32_t timeScale;
    int32_t frameDuration;
    uint8_t numFrames;
};

// Movie time scales of the rates the server writes, for a movie whose frame rate is not known; anything
// else is taken for 29.97.
constexpr TimecodeRate kTimecodeRates[] = {
    {24, 24, 1, 24},   {25, 25, 1, 25},          {50, 50, 1, 50},          {60, 60000, 1001, 60},
    {2500, 25, 1, 25}, {24000, 24000, 1001, 24}, {60000, 60000, 1001, 60},
};
constexpr TimecodeRate kOtherRate = {0, 2997, 100, 30};

// Within 0.05 percent a rate counts as the 1000/1001 one near it, as the movie reader counts it.
constexpr double kNTSCTolerance = 0.0005;
// The largest frame count a definition can hold.
constexpr int64_t kMaxWholeRate = 255;

const TimecodeRate& RateForTimeScale(TimeScale movieTimeScale)
{
    for (const TimecodeRate& rate : kTimecodeRates)
        if (rate.movieTimeScale == movieTimeScale)
            return rate;
    return kOtherRate;
}

TimecodeRate RateFor(TimeScale movieTimeScale, TimeScale frameScale, TimeValue frameDuration)
{
    if (frameScale > 0 && frameDuration > 0)
    {
        // A whole rate counts at itself, whatever multiple of it the time scale is (2400/100, 12800/512).
        if (frameScale % frameDuration == 0)
        {
            const int64_t whole = int64_t(frameScale) / frameDuration;
            if (whole <= kMaxWholeRate)
                return {movieTimeScale, int32_t(whole), 1, uint8_t(whole)};
        }
        // A 1000/1001 rate (23.976, 29.97, 59.94 and the like) counts as its NTSC form, also when written
        // near it (2997/100, 23976/1000); 29.97 keeps its definition of 2997/100.
        const double framesPerSecond = double(frameScale) / double(frameDuration);
        const int64_t nominal = std::llround(framesPerSecond * 1.001);
        const double ntsc = double(nominal) * 1000.0 / 1001.0;
        if (nominal >= 1 && nominal <= kMaxWholeRate &&
            std::fabs(framesPerSecond - ntsc) <= ntsc * kNTSCTolerance)
        {
            if (nominal == 30)
                return {movieTimeScale, 2997, 100, 30};
            return {movieTimeScale, int32_t(nominal * 1000), 1001, uint8_t(nominal)};
        }
    }
    return RateForTimeScale(movieTimeScale);
}

constexpr long kTimecodeSampleSize = 4;
} // namespace

void AddTimecodeTrack(Movie movie, TimeScale frameScale, TimeValue frameDuration)
{
    if (Track old = GetMovieIndTrackType(movie, 1, TimeCodeMediaType, movieTrackMediaType))
        DisposeMovieTrack(old);
    long earlierTracks = GetMovieTrackCount(movie);

    Track track = NewMovieTrack(movie, 0, 0, 0);
    if (!track)
        return;
    Media media = NewTrackMedia(track, TimeCodeMediaType, GetMovieTimeScale(movie), nullptr, 0);
    if (!media)
        return;
    MediaHandler handler = GetMediaHandler(media);
    SetTrackEnabled(track, true);
    // The timecode is not drawn over the picture.
    TCSetTimeCodeFlags(handler, 0, tcdfShowTimeCode);

    const TimecodeRate rate = RateFor(GetMovieTimeScale(movie), frameScale, frameDuration);
    auto description =
        reinterpret_cast<TimeCodeDescriptionHandle>(NewHandleClear(sizeof(TimeCodeDescription)));
    Handle sample = NewHandleClear(kTimecodeSampleSize); // frame 0
    if (description && sample)
    {
        TimeCodeDescription& d = **description;
        d.descSize = int32_t(sizeof(TimeCodeDescription));
        d.dataFormat = int32_t(TimeCodeMediaType);
        d.dataRefIndex = 1;
        d.timeCodeFlags = 0;
        d.timeScale = rate.timeScale;
        d.frameDuration = rate.frameDuration;
        d.numFrames = rate.numFrames;

        if (BeginMediaEdits(media) == noErr)
        {
            TimeValue sampleTime = 0;
            AddMediaSample(media, sample, 0, kTimecodeSampleSize, GetMovieDuration(movie),
                           reinterpret_cast<SampleDescriptionHandle>(description), 1, 0, &sampleTime);
            EndMediaEdits(media);
            InsertMediaIntoTrack(track, 0, sampleTime, GetMovieDuration(movie), 0x10000);
        }
    }

    for (long i = 1; i <= earlierTracks; ++i)
        AddTrackReference(GetMovieIndTrack(movie, i), track, kTrackReferenceTimeCode, nullptr);

    DisposeHandle(sample);
    DisposeHandle(reinterpret_cast<Handle>(description));
}
} // namespace KestrelServer
