/*
 * Finds a movie's starting timecode and writes it, with tape metadata from the movie's user data,
 * into one properties record. The first timecode track found is turned into a frame number and
 * definition, then into ticks, and then into display text. The DV timecode is used only when no
 * track has produced a text. Fields for which nothing is found keep the values the caller passed
 * in.
 */
#include "import/TimecodeProperties.h"

#include "QuickTime/TimeCodeMedia.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/Timecode.h"

#include <cstdlib>
#include <string>

namespace QTSpecific
{
namespace
{
// User-data types starting with byte 0xA9 hold text, the kind GetUserDataText reads. Written in
// hex, that byte does not depend on the encoding of the source file.
constexpr OSType kCommentItem = 0xA9434F4D;    // '©COM'
constexpr OSType kReelItem = 0xA952454C;       // '©REL'
constexpr OSType kTimeItem = 0xA954494D;       // '©TIM'
constexpr OSType kScaleItem = 0xA9545343;      // '©TSC'
constexpr OSType kSampleSizeItem = 0xA954535A; // '©TSZ'

// Reads the first text item of a type. On failure out keeps its old content, so a caller that
// reuses one string must test the result before using it.
bool ReadText(UserData userData, OSType type, std::string& out)
{
    Handle data = NewHandle(0);
    if (!data)
        return false;
    // Item indexes start at 1. GetUserDataText resizes the handle to fit the text, which has no
    // terminating NUL, so the length comes from the handle.
    const bool found = GetUserDataText(userData, data, type, 1, 0) == noErr;
    if (found)
        out.assign(*data, size_t(GetHandleSize(data)));
    DisposeHandle(data);
    return found;
}

// Pads 0 to 9 with a zero, so 7 gives "07"; other values are printed as they are.
std::string TwoDigits(int32_t value)
{
    return (value < 10 && value >= 0 ? "0" : "") + std::to_string(value);
}

// The track's frame number at its start and its definition; false when there is no usable one.
bool StartFrame(Track track, bool is64, int64_t& outFrame, TimeCodeDef& outDef)
{
    Media media = GetTrackMedia(track);
    MediaHandler handler = media ? GetMediaHandler(media) : nullptr;
    if (!handler)
        return false;
    // The track may start with an empty edit or be offset in its media, so track time 0 is mapped
    // first. A negative result means that no media plays there.
    const TimeValue mediaTime = TrackTimeToMediaTime(0, track);
    if (mediaTime < 0)
        return false;
    if (is64)
    {
        // The 64-bit call returns the frame number directly, so no counter has to be converted.
        if (TCGetFrameAndTimeCodeDefAtTime(handler, mediaTime, &outFrame, &outDef) != noErr)
            return false;
    }
    else
    {
        long frame = 0;
        TimeCodeRecord counter{};
        if (TCGetTimeCodeAtTime(handler, mediaTime, &frame, &outDef, &counter, nullptr) != noErr)
            return false;
        outFrame = frame;
        // At 25 frames or fewer per second the number is rebuilt from the clock fields. At 25,
        // 01:02:03:04 gives ((1 * 60 + 2) * 60 + 3) * 25 + 4 = 93079. Higher rates keep the frame
        // number QuickTime returned.
        if (outDef.numFrames <= 25)
            outFrame = ((int64_t(counter.t.hours) * 60 + counter.t.minutes) * 60 + counter.t.seconds) *
                           outDef.numFrames +
                       counter.t.frames;
    }
    // A definition that cannot count time, or a time before zero, is no timecode.
    return outDef.frameDuration > 0 && outDef.fTimeScale > 0 && outFrame >= 0;
}

// The timecode text of a frame number under a definition; false when the tick products overflow.
bool TimecodeText(int64_t frameNumber, const TimeCodeDef& def, int32_t videoScale, int32_t videoSampleSize,
                  std::string& outText)
{
    int64_t fps = def.fTimeScale;
    int64_t frameDuration = def.frameDuration;
    bool dropFrame = false;
    // Video at 2997/125 (23.976 fps) with a timecode scale of 60 is shown as 30-frame drop-frame
    // timecode. Halving the frame number keeps the position: frame 120 at 60 becomes frame 60 at
    // 30, two seconds either way. Only the local values change; def keeps its own rate for the
    // test below and for the caller.
    if (videoScale == 2997 && videoSampleSize == 125 && def.fTimeScale == 60)
    {
        frameNumber /= 2;
        frameDuration = 1;
        fps = 30;
        dropFrame = true;
    }
    // The 128-bit type keeps both products exact until they are checked against the 64-bit range.
    // The division drops any fraction of a tick, and a frame shorter than one tick becomes 0 and
    // is refused.
    __int128 ticksPerFrame = __int128(frameDuration) * tarnmediatypes::kTicksPerSecond / fps;
    __int128 ticks = ticksPerFrame * frameNumber;
    if (ticksPerFrame <= 0 || ticksPerFrame > INT64_MAX || ticks > INT64_MAX)
        return false;
    // Frames per second times 100, truncated: 30000/1001 gives 2997 and 60000/1001 gives 5994. The
    // drop-frame flag counts only at the listed rates, so a 30/1 definition (3000) stays non-drop
    // even with the flag set. A 60/1 definition gives 6000 and so keeps the choice made above.
    const int64_t rateCode = int64_t(def.fTimeScale) * 100 / def.frameDuration;
    if (rateCode == 2997 || rateCode == 5994 || rateCode == 60000)
        dropFrame = (def.flags & tcDropFrame) != 0;
    const tarnmediatypes::FrameRate rate{int64_t(ticksPerFrame)};
    const tarnmediatypes::TimeDisplay display = tarnmediatypes::GetTimeDisplayForFrameRate(
        rate, dropFrame, false, tarnmediatypes::kTimeDisplay_30Timecode, false);
    outText = tarncore::utility::UTF16to8(tarnmediatypes::TimeToTimecode(int64_t(ticks), rate, display));
    return true;
}
} // namespace

// Returns 0 on every path; callers learn from HasTimecode whether a timecode was found.
int32_t ReadTimecodeProperties(Movie movie, int32_t videoScale, int32_t videoSampleSize,
                               const DVTimecode& dvTimecode, KestrelServer::MovieTimecodeProperties& out)
{
    bool is64 = false;
    // The 32-bit timecode track is preferred; the 64-bit type is looked up only when there is
    // none. is64 must match the track found, since it selects the call StartFrame makes.
    Track track = GetMovieIndTrackType(movie, 1, TimeCodeMediaType, movieTrackMediaType);
    if (!track)
    {
        track = GetMovieIndTrackType(movie, 1, TimeCode64MediaType, movieTrackMediaType);
        is64 = track != nullptr;
    }
    if (track)
    {
        int64_t frame = 0;
        TimeCodeDef def;
        std::string text;
        // The record is filled only after both steps succeed, so a track without a usable
        // definition leaves HasTimecode alone and the DV timecode can still be used.
        if (StartFrame(track, is64, frame, def) &&
            TimecodeText(frame, def, videoScale, videoSampleSize, text))
        {
            out.AlternateTime = text;
            out.AlternateScale = def.fTimeScale;
            out.AlternateSampleSize = def.frameDuration;
            out.HasTimecode = true;
        }
        // The tape metadata is read even when the track gave no timecode, but not for a movie
        // without a timecode track.
        if (UserData userData = GetMovieUserData(movie))
        {
            std::string value;
            if (ReadText(userData, kCommentItem, value))
                out.LogComment = value;
            if (ReadText(userData, kReelItem, value))
                out.OriginalReel = value;
            if (ReadText(userData, kTimeItem, value))
                out.OriginalTime = value;
            // The scale and sample size are stored as decimal text; text that does not start with
            // a number gives 0.
            if (ReadText(userData, kScaleItem, value))
                out.OriginalScale = int32_t(std::strtol(value.c_str(), nullptr, 10));
            if (ReadText(userData, kSampleSizeItem, value))
                out.OriginalSampleSize = int32_t(std::strtol(value.c_str(), nullptr, 10));
        }
        // Without a stored original time, the track's time is taken together with its scale and
        // sample size, so that the three stay consistent.
        if (out.OriginalTime.empty())
        {
            out.OriginalTime = out.AlternateTime;
            out.OriginalScale = out.AlternateScale;
            out.OriginalSampleSize = out.AlternateSampleSize;
        }
        if (out.OriginalReel.empty())
            out.OriginalReel = out.AlternateReel;
    }
    // The DV text replaces both times. A semicolon before the frames marks drop-frame, as in
    // 01:00:00;02, and the scales and sample sizes become 0 because no time base is derived here.
    if (!out.HasTimecode && dvTimecode.valid)
    {
        const std::string text = TwoDigits(dvTimecode.hours) + ":" + TwoDigits(dvTimecode.minutes) + ":" +
                                 TwoDigits(dvTimecode.seconds) + (dvTimecode.dropFrame ? ";" : ":") +
                                 TwoDigits(dvTimecode.frames);
        out.OriginalTime = out.AlternateTime = text;
        out.OriginalScale = out.OriginalSampleSize = out.AlternateScale = out.AlternateSampleSize = 0;
        out.HasTimecode = true;
    }
    return 0;
}
} // namespace QTSpecific
