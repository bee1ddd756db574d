#include "quicktime/TimecodeTrack.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/TimeCodeMedia.h"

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

// Movie time scales of the rates the server writes; anything else is taken for 29.97.
constexpr TimecodeRate kTimecodeRates[] = {
    {24, 24, 1, 24},   {25, 25, 1, 25},          {50, 50, 1, 50},          {60, 60000, 1001, 60},
    {2500, 25, 1, 25}, {24000, 24000, 1001, 24}, {60000, 60000, 1001, 60},
};
constexpr TimecodeRate kOtherRate = {0, 2997, 100, 30};

const TimecodeRate& RateFor(TimeScale movieTimeScale)
{
    for (const TimecodeRate& rate : kTimecodeRates)
        if (rate.movieTimeScale == movieTimeScale)
            return rate;
    return kOtherRate;
}

// The rate of frames `frameDuration` long in `movieTimeScale`, when it is a whole or a 1000/1001 rate.
TimecodeRate RateFor(TimeScale movieTimeScale, TimeValue frameDuration)
{
    if (movieTimeScale > 0 && frameDuration > 0)
    {
        const int64_t scale = movieTimeScale, duration = frameDuration;
        if (scale % duration == 0 && scale / duration <= 255)
        {
            const int32_t n = int32_t(scale / duration);
            return {movieTimeScale, n, 1, uint8_t(n)};
        }
        if ((scale * 1001) % (duration * 1000) == 0 && scale * 1001 / (duration * 1000) <= 255)
        {
            const int32_t n = int32_t(scale * 1001 / (duration * 1000));
            if (n == 30)
                return {movieTimeScale, 2997, 100, 30};
            return {movieTimeScale, n * 1000, 1001, uint8_t(n)};
        }
    }
    return RateFor(movieTimeScale);
}

constexpr long kTimecodeSampleSize = 4;
} // namespace

void AddTimecodeTrack(Movie movie, TimeValue frameDuration)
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

    const TimecodeRate rate = RateFor(GetMovieTimeScale(movie), frameDuration);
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
