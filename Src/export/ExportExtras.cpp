// What a finished movie carries besides frames and audio: the field order and alpha interpretation as movie
// user data, the markers' chapter names as a chapter text track, their links as a disabled text track, and
// the closed captions as a CEA-608 caption track. None of it changes the export's result.
#include "export/ExportExtras.h"

#include "export/KestrelExport.h"

#include "Plinth/Plinth.h"
#include "QuickTime/MacMemory.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/TickTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace KestrelServer::Export
{
namespace
{
constexpr OSType kNameUserDataType = FOUR_CHAR_CODE("name");
constexpr char kChapterTrackName[] = "Chapter Track";
constexpr char kHREFTrackName[] = "HREFTrack";
constexpr Fixed kRateOne = 0x00010000;
constexpr uint8_t kCaptionNullByte = 0x80; // a CEA-608 null pair in both fields
// The characters of "A<> T<>" and the terminator.
constexpr size_t kHREFFormatOverhead = 8;

void PutBigEndian16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

void PutBigEndian32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

// Marker and caption times come from the client: differences saturate instead of overflowing.
int64_t SaturatingDifference(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out))
        return out;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A frame number times the sample size in QuickTime's 32-bit times, wrapping as those do.
TimeValue FrameToTrackTime(int32_t frame, int32_t sampleSize)
{
    return TimeValue(uint32_t(frame) * uint32_t(sampleSize));
}

// Ticks of one audio sample; a rate of 0 has no samples at all.
tarnmediatypes::FrameRate AudioSampleRate(int32_t audioFrameRate)
{
    return tarnmediatypes::FrameRate(KestrelExport::TicksPerAudioSample(audioFrameRate));
}

void AddUserDataRecord(UserData userData, const uint8_t* record, size_t size, OSType type)
{
    Handle handle = NewHandle(Size(size));
    if (!handle)
        return;
    std::memcpy(*handle, record, size);
    AddUserData(userData, handle, type);
    DisposeHandle(handle);
}

// Replaces every 'name' item of the track's user data by the one name.
void NameTrack(Track track, const char* name, long length)
{
    UserData userData = GetTrackUserData(track);
    if (!userData)
        return;
    while (RemoveUserData(userData, kNameUserDataType, 1) == noErr)
    {
    }
    SetUserDataItem(userData, const_cast<char*>(name), length, kNameUserDataType, 0);
}

// A text track with its 'text' media in the marker time scale; no track when either cannot be made.
bool MakeTextTrack(Movie movie, TimeScale timeScale, Track& outTrack, Media& outMedia)
{
    outTrack = NewMovieTrack(movie, 0, 0, 0);
    if (!outTrack)
        return false;
    outMedia = NewTrackMedia(outTrack, TextMediaType, timeScale, nullptr, 0);
    if (!outMedia)
    {
        DisposeMovieTrack(outTrack);
        outTrack = nullptr;
        return false;
    }
    return true;
}

// The part of [start, start + duration) in media time that lies before `limit`, the movie's length in its
// own time scale: an extra track never makes the movie longer. 0 when nothing of it does.
TimeValue DurationWithin(Movie movie, TimeScale mediaScale, TimeValue start, TimeValue duration,
                         TimeValue limit)
{
    const TimeScale movieScale = GetMovieTimeScale(movie);
    if (mediaScale <= 0 || movieScale <= 0)
        return 0;
    const int64_t end = int64_t(limit) * mediaScale / movieScale; // the limit in media time
    if (int64_t(start) >= end)
        return 0;
    return TimeValue(std::min<int64_t>(duration, end - int64_t(start)));
}

// A media time in the movie's time scale, where track times are counted.
TimeValue MovieTimeOf(Movie movie, TimeScale mediaScale, TimeValue mediaTime)
{
    const TimeScale movieScale = GetMovieTimeScale(movie);
    if (mediaScale <= 0 || movieScale <= 0)
        return mediaTime;
    return TimeValue(int64_t(mediaTime) * movieScale / mediaScale);
}

// One plain text sample (default font, black on black, no box) inserted at the media time `at` of the
// marker time scale, cut at the movie's length.
void AddTextSampleAt(Movie movie, TimeScale mediaScale, TimeValue limit, Track track, Media media,
                     const char* text, unsigned long size, TimeValue at, TimeValue duration)
{
    duration = DurationWithin(movie, mediaScale, at, duration, limit);
    if (duration <= 0)
        return;
    const TimeValue trackTime = MovieTimeOf(movie, mediaScale, at);
    const RGBColor black;
    const Rect box{};
    TimeValue sampleTime = 0;
    BeginMediaEdits(media);
    TextMediaAddTextSample(GetMediaHandler(media), text, size, 0, 0, 0, &black, &black, 0, &box, 0, 0, 0, 0,
                           &black, duration, &sampleTime);
    EndMediaEdits(media);
    InsertMediaIntoTrack(track, trackTime, sampleTime, duration, kRateOne);
}
} // namespace

void MakeFieldInfoRecord(uint8_t (&record)[kFieldInfoRecordSize], int32_t fieldType)
{
    std::memset(record, 0, sizeof(record));
    PutBigEndian32(record, kFieldInfoUserDataType);
    PutBigEndian16(record + 4, 1);
    PutBigEndian32(record + 6, (fieldType == 1 || fieldType == 2) ? 1 : 0);
    PutBigEndian32(record + 10, fieldType == 2 ? 1 : 0);
    PutBigEndian32(record + 14, 0);
}

void MakeAlphaInfoRecord(uint8_t (&record)[kAlphaInfoRecordSize], bool premultiplied, bool inverted,
                         uint32_t matteColor)
{
    std::memset(record, 0, sizeof(record));
    record[0] = 1;
    record[1] = 1;
    PutBigEndian32(record + 2, (premultiplied ? 1u : 0u) | (inverted ? 2u : 0u));
    if (premultiplied)
    {
        record[6] = uint8_t(matteColor);
        record[7] = uint8_t(matteColor >> 8);
        record[8] = uint8_t(matteColor >> 16);
        record[9] = 1;
    }
}

OSErr BuildCaptionSample(Media media, SampleDescriptionHandle description, TimeValue64 duration,
                         const uint8_t* data, size_t size)
{
    if (!data || size != kCaptionDataSize || duration <= 0)
        return paramErr;
    uint8_t sample[kCaptionSampleSize];
    PutBigEndian32(sample, 10);
    PutBigEndian32(sample + 4, FOUR_CHAR_CODE("cdat"));
    sample[8] = data[0];
    sample[9] = data[1];
    PutBigEndian32(sample + 10, 10);
    PutBigEndian32(sample + 14, FOUR_CHAR_CODE("cdt2"));
    sample[18] = data[2];
    sample[19] = data[3];
    TimeValue64 decodeTime = 0;
    return AddMediaSample2(media, sample, sizeof(sample), duration, 0, description, 1, 0, &decodeTime);
}

void KestrelExport::WriteMovieExtras()
{
    uint8_t fieldInfo[kFieldInfoRecordSize];
    MakeFieldInfoRecord(fieldInfo, mParams.mFieldType);
    AddUserDataRecord(GetMovieUserData(mMovie), fieldInfo, sizeof(fieldInfo), kFieldInfoUserDataType);
    AddAlphaUserData();
    AddChapterTrack();
    AddHREFTrack();
    AddCaptionTrack();
}

void KestrelExport::AddAlphaUserData()
{
    // Only the depth codes that carry alpha.
    if (mParams.mVideoBitDepth != 3 && mParams.mVideoBitDepth != 5)
        return;
    uint8_t alphaInfo[kAlphaInfoRecordSize];
    MakeAlphaInfoRecord(alphaInfo, mParams.mPremulAlpha, mParams.mInvertAlpha, mParams.mAlphaMatteColor);
    AddUserDataRecord(GetMovieUserData(mMovie), alphaInfo, sizeof(alphaInfo), kAlphaInfoUserDataType);
}

namespace
{
// Where the marker tracks count their time: video frames with video, audio samples without.
struct MarkerTimeBase
{
    Track mReferenceTrack = nullptr;
    TimeScale mTimeScale = 0;
    int32_t mSampleSize = 1;
    tarnmediatypes::FrameRate mRate;
};

MarkerTimeBase GetMarkerTimeBase(const QTStartExportData& params, Track videoTrack,
                                 const std::vector<Track>& soundTracks)
{
    MarkerTimeBase base;
    if (params.mExportVideo)
    {
        base.mReferenceTrack = videoTrack;
        base.mTimeScale = params.mQTVideoTimescale;
        base.mSampleSize = params.mQTVideoSampleSize;
        base.mRate = tarnmediatypes::FrameRate(params.mFramewellRate);
    }
    else
    {
        base.mReferenceTrack = soundTracks.empty() ? nullptr : soundTracks.front();
        base.mTimeScale = params.mAudioFrameRate;
        base.mSampleSize = 1;
        base.mRate = AudioSampleRate(params.mAudioFrameRate);
    }
    return base;
}

bool MarkerCounts(const QTStartExportData& params, const ExportMarkerData& marker)
{
    return params.mExportStartTime <= marker.mTime && marker.mTime <= params.mExportEndTime;
}

std::vector<ExportMarkerData> MarkersInTimeOrder(const std::vector<ExportMarkerData>& markers)
{
    std::vector<ExportMarkerData> sorted = markers;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ExportMarkerData& a, const ExportMarkerData& b) { return a.mTime < b.mTime; });
    return sorted;
}
} // namespace

void KestrelExport::AddChapterTrack()
{
    if (mParams.mExportMarkers.empty())
        return;
    // Chapters follow each other in time, whatever order the client listed them in.
    const std::vector<ExportMarkerData> markers = MarkersInTimeOrder(mParams.mExportMarkers);
    const MarkerTimeBase base = GetMarkerTimeBase(mParams, mVideoTrack, mSoundTracks);
    const TimeValue limit = GetMovieDuration(mMovie);
    Track track = nullptr;
    Media media = nullptr;
    for (size_t i = 0; i < markers.size(); ++i)
    {
        const ExportMarkerData& marker = markers[i];
        if (!MarkerCounts(mParams, marker) || marker.mChapterStr.empty())
            continue;
        if (!track)
        {
            if (!MakeTextTrack(mMovie, base.mTimeScale, track, media))
                return;
            NameTrack(track, kChapterTrackName, long(sizeof(kChapterTrackName) - 1));
        }
        const int64_t t = SaturatingDifference(marker.mTime, mParams.mExportStartTime);
        const int32_t frame = tarnmediatypes::TickTime::ToFrame32(t, base.mRate);
        // A chapter lasts until the next listed marker (whether it counts or not), at most to the end.
        const int64_t next = i + 1 < markers.size() ? markers[i + 1].mTime : tarnmediatypes::kTime_Max;
        const int64_t d =
            SaturatingDifference(std::min(next, mParams.mExportEndTime), mParams.mExportStartTime);
        TimeValue duration = 1;
        if (t < d)
            duration =
                FrameToTrackTime(tarnmediatypes::TickTime::ToFrame32(SaturatingDifference(d, t), base.mRate),
                                 base.mSampleSize);
        const std::string text = Plinth::MakeStdString(marker.mChapterStr);
        AddTextSampleAt(mMovie, base.mTimeScale, limit, track, media, text.data(), text.size(),
                        FrameToTrackTime(frame, base.mSampleSize), duration);
    }
    if (track && base.mReferenceTrack)
    {
        long index = 0;
        AddTrackReference(base.mReferenceTrack, track, kTrackReferenceChapterList, &index);
    }
}

void KestrelExport::AddHREFTrack()
{
    if (mParams.mExportMarkers.empty())
        return;
    const std::vector<ExportMarkerData> markers = MarkersInTimeOrder(mParams.mExportMarkers);
    const MarkerTimeBase base = GetMarkerTimeBase(mParams, mVideoTrack, mSoundTracks);
    const TimeValue limit = GetMovieDuration(mMovie);
    Track track = nullptr;
    Media media = nullptr;
    for (const ExportMarkerData& marker : markers)
    {
        if (!MarkerCounts(mParams, marker) || marker.mHREFStr.empty())
            continue;
        if (!track)
        {
            if (!MakeTextTrack(mMovie, base.mTimeScale, track, media))
                return;
            SetTrackEnabled(track, false);
            NameTrack(track, kHREFTrackName, long(sizeof(kHREFTrackName) - 1));
        }
        const std::string target =
            marker.mTargetStr.empty() ? std::string() : Plinth::MakeStdString(marker.mTargetStr);
        const std::string href = Plinth::MakeStdString(marker.mHREFStr);
        const size_t size = href.size() + target.size() + kHREFFormatOverhead;
        Handle text = NewHandle(Size(size));
        if (!text)
            continue;
        std::snprintf(*text, size, "A<%s> T<%s>", href.c_str(), target.c_str());
        const int64_t t = SaturatingDifference(marker.mTime, mParams.mExportStartTime);
        const int32_t frame = tarnmediatypes::TickTime::ToFrame32(t, base.mRate);
        AddTextSampleAt(mMovie, base.mTimeScale, limit, track, media, *text, std::strlen(*text),
                        FrameToTrackTime(frame, base.mSampleSize), 1);
        DisposeHandle(text);
    }
}

void KestrelExport::AddCaptionTrack()
{
    const std::vector<ExportCaptionData>& captions = mParams.mExportCaptions;
    if (captions.empty())
        return;
    tarnmediatypes::FrameRate rate = tarnmediatypes::kFrameRate_VideoNTSC;
    TimeScale timeScale = 30000;
    int32_t sampleSize = 1001;
    if (mParams.mExportVideo)
    {
        rate = tarnmediatypes::FrameRate(mParams.mFramewellRate);
        timeScale = mParams.mQTVideoTimescale;
        sampleSize = mParams.mQTVideoSampleSize;
    }
    static const uint8_t kPadding[kCaptionDataSize] = {kCaptionNullByte, kCaptionNullByte, kCaptionNullByte,
                                                       kCaptionNullByte};
    Track track = nullptr;
    Media media = nullptr;
    SampleDescriptionHandle description = nullptr;
    int64_t next = 0; // the media frame the next sample starts at
    for (const ExportCaptionData& caption : captions)
    {
        if (caption.mTime < mParams.mExportStartTime || caption.mTime > mParams.mExportEndTime)
            continue;
        if (!media)
        {
            track = NewMovieTrack(mMovie, Fixed(uint32_t(mParams.mFramewellWidth) << 16),
                                  Fixed(uint32_t(mParams.mFramewellHeight) << 16), 0);
            if (!track)
                return;
            media = NewTrackMedia(track, kClosedCaptionMediaType, timeScale, nullptr, 0);
            if (!media)
            {
                DisposeMovieTrack(track);
                return;
            }
            BeginMediaEdits(media);
            description = reinterpret_cast<SampleDescriptionHandle>(NewHandleClear(kCaptionDescriptionSize));
            if (!description)
            {
                EndMediaEdits(media);
                DisposeMovieTrack(track);
                return;
            }
            (*description)->descSize = kCaptionDescriptionSize;
            (*description)->dataFormat = int32_t(kCEA608CaptionFormat);
        }
        const int32_t frame = tarnmediatypes::TickTime::ToFrame32(
            SaturatingDifference(caption.mTime, mParams.mExportStartTime), rate);
        // Every caption lasts one frame and lands on its own frame; a gap before it is filled with null
        // pairs. A caption that cannot be written leaves its frame to the gap before the next one.
        if (caption.mData.GetSize() != kCaptionDataSize)
            continue;
        const int64_t gap = int64_t(frame) - next;
        if (gap > 0 && BuildCaptionSample(media, description, gap * int64_t(sampleSize), kPadding,
                                          sizeof(kPadding)) == noErr)
            next += gap;
        if (BuildCaptionSample(media, description, sampleSize, caption.mData.GetData(),
                               caption.mData.GetSize()) == noErr)
            ++next;
    }
    if (!media)
        return;
    EndMediaEdits(media);
    const TimeValue duration =
        DurationWithin(mMovie, timeScale, 0, GetMediaDuration(media), GetMovieDuration(mMovie));
    if (duration > 0)
        InsertMediaIntoTrack(track, 0, 0, duration, kRateOne);
    DisposeHandle(reinterpret_cast<Handle>(description));
}
} // namespace KestrelServer::Export
