/*
 * Gathers DV facts from a movie's first video sample. The two entry points that start from the
 * sample load it with ReadFirstSample, lay a CDVFrame over its bytes, query that view and dispose
 * the handle. Pulldown stored in the movie's user data takes precedence over the packs in the
 * frame.
 */
#include "import/DVMetadata.h"

#include "import/CDVFrame.h"

#include <cstring>

namespace QTSpecific
{
namespace
{
constexpr OSType kPulldownUserDataType = FOUR_CHAR_CODE("24dv");

// The first sample of a media as a new handle, or null.
Handle ReadFirstSample(Media media, long& outSize)
{
    Handle data = NewHandle(0);
    if (!data)
        return nullptr;
    outSize = 0;
    TimeValue sampleTime = 0;
    long count = 0;
    // The size tests reject an empty sample and a handle holding less than the reported size,
    // which becomes the view's bound. A failed read frees the handle here; on success the caller
    // owns it.
    if (GetMediaSample(media, data, 0, &outSize, 0, &sampleTime, nullptr, nullptr, nullptr, 1, &count,
                       nullptr) != noErr ||
        outSize <= 0 || GetHandleSize(data) < outSize)
    {
        DisposeHandle(data);
        return nullptr;
    }
    return data;
}

// Copies in the host's byte order without swapping; memcpy also spares the source any alignment
// requirement.
uint32_t NativeWord(const char* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
} // namespace

void ReadDVMetadata(Movie movie, CDVFrame& frame, bool& outHasPulldown, bool& outIsAdvancedPulldown,
                    int32_t& outPulldownStartIndex, DVTimecode& outTimecode)
{
    outHasPulldown = false;
    outIsAdvancedPulldown = false;
    outPulldownStartIndex = 0;

    bool fromUserData = false;
    if (UserData userData = GetMovieUserData(movie))
    {
        Handle item = NewHandle(0);
        // The item counts when it is exactly three 32-bit words: pulldown flag, advanced flag and
        // start index. Any other size falls back to the frame.
        if (item && GetUserData(userData, item, kPulldownUserDataType, 1) == noErr &&
            GetHandleSize(item) == 12)
        {
            outHasPulldown = NativeWord(*item) != 0;
            outIsAdvancedPulldown = NativeWord(*item + 4) != 0;
            outPulldownStartIndex = int32_t(NativeWord(*item + 8));
            fromUserData = true;
        }
        if (item)
            DisposeHandle(item);
    }
    if (!fromUserData)
    {
        bool advanced = false;
        outHasPulldown = frame.GetPulldown(advanced);
        outIsAdvancedPulldown = outHasPulldown && advanced;
        outPulldownStartIndex = frame.GetPulldownStartIndex();
    }

    bool colorFrame = false, dropFrame = false;
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    // Uses the strict vote. When it fails outTimecode is left as the caller passed it, so valid
    // keeps its earlier value.
    if (frame.GetTimecode(false, colorFrame, dropFrame, hours, minutes, seconds, frames) == 0)
    {
        outTimecode.valid = true;
        outTimecode.dropFrame = dropFrame;
        outTimecode.hours = hours;
        outTimecode.minutes = minutes;
        outTimecode.seconds = seconds;
        outTimecode.frames = frames;
        outTimecode.frameBase = frame.Is625Line() ? 25 : 30;
    }
}

void ReadDVMetadataFromFirstSample(Movie movie, Track videoTrack, KestrelServer::MovieVideoProperties& video,
                                   DVTimecode& outTimecode)
{
    Media media = GetTrackMedia(videoTrack);
    long size = 0;
    Handle data = media ? ReadFirstSample(media, size) : nullptr;
    if (!data)
        return;
    // The view keeps a raw pointer into the handle's memory, so the handle must stay until the
    // last query is done.
    CDVFrame frame(reinterpret_cast<uint8_t*>(*data), uint32_t(size));
    ReadDVMetadata(movie, frame, video.HasPulldown, video.IsAdvancedPulldown, video.PulldownStartIndex,
                   outTimecode);
    // Shared by both queries; each group of fields is stored just when its own vote succeeds.
    int a = 0, b = 0, c = 0;
    if (frame.GetRecordTime(a, b, c) == 0)
    {
        video.CreationHours = a;
        video.CreationMinutes = b;
        video.CreationSeconds = c;
    }
    if (frame.GetRecordDate(a, b, c) == 0)
    {
        video.CreationDay = a;
        video.CreationMonth = b;
        video.CreationYear = c;
    }
    DisposeHandle(data);
}

void DVAspectFromFirstSample(Movie movie, OSType codec, tarnmediatypes::PixelAspectRatio& inOutPAR)
{
    Track track = GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType);
    Media media = track ? GetTrackMedia(track) : nullptr;
    long size = 0;
    Handle data = media ? ReadFirstSample(media, size) : nullptr;
    if (!data)
        return;
    // The view gets the sample's true size so that a short sample is never read past its end.
    CDVFrame frame(reinterpret_cast<uint8_t*>(*data), uint32_t(size));
    int mode = -1;
    if (frame.GetDisplayMode(mode) == 0)
    {
        // The codec, not the frame's DSF bit, picks the line system: mode 2 with 'dvc ' gives the
        // wide NTSC ratio, and with any other codec the wide PAL one.
        const bool ntsc = codec == FOUR_CHAR_CODE("dvc ");
        if (mode == 2)
            inOutPAR = ntsc ? tarnmediatypes::kPixelAspectRatio_DVNTSCWide
                            : tarnmediatypes::kPixelAspectRatio_DVPALWide;
        else if (mode == 0)
            inOutPAR =
                ntsc ? tarnmediatypes::kPixelAspectRatio_DVNTSC : tarnmediatypes::kPixelAspectRatio_DVPAL;
    }
    DisposeHandle(data);
}
} // namespace QTSpecific
