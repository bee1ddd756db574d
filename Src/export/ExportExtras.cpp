// What a finished movie carries besides frames and audio: the field order and alpha interpretation as movie
// user data, the markers' chapter names as a chapter text track, their links as a disabled text track, and
// the closed captions as a CEA-608 caption track. Markers and captions are placed in time order, and none of
// these tracks plays beyond the movie's video (without video, its sound). None of it changes the export's
// result.
#include "export/ExportExtras.h"

#include "export/KestrelExport.h"

#include "Plinth/Plinth.h"
#include "QuickTime/MacMemory.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/TickTime.h"

#include <algorithm>
#include <cmath>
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

// One plain text sample (default font, black on black, no box) added to the media, whose edits the caller
// has begun, and played at the track time.
void AddTextSampleAt(Track track, Media media, const char* text, unsigned long size, TimeValue trackTime,
                     TimeValue duration)
{
    const RGBColor black;
    const Rect box{};
    TimeValue sampleTime = 0;
    if (TextMediaAddTextSample(GetMediaHandler(media), text, size, 0, 0, 0, &black, &black, 0, &box, 0, 0, 0,
                               0, &black, duration, &sampleTime) == noErr)
        InsertMediaIntoTrack(track, trackTime, sampleTime, duration, kRateOne);
}

// Where an extra track may play: from the movie's start to its length before the extras were added (its
// video, or without video its sound), counted in the track's media time scale.
class ExtraTrackSpan
{
public:
    ExtraTrackSpan(Movie movie, TimeScale mediaScale)
        : mMovieScale(GetMovieTimeScale(movie)), mMediaScale(mediaScale), mMovieEnd(GetMovieDuration(movie))
    {
        if (mMovieScale > 0 && mMediaScale > 0 && mMovieEnd > 0)
            mLimit = mMovieEnd * mMediaScale / mMovieScale;
    }

    // Media units that fit in the movie.
    int64_t Limit() const { return mLimit; }

    // A sample wanted at media position `begin` for `duration` media units: played after what the track
    // already plays and ending at the movie's end at the latest. False when nothing of it would play.
    bool Place(Track track, int64_t begin, int64_t duration, TimeValue& outTrackTime,
               TimeValue& outDuration) const
    {
        if (mLimit <= 0 || begin >= mLimit)
            return false;
        const int64_t trackEnd = track ? int64_t(GetTrackDuration(track)) : 0;
        const int64_t start = std::max(std::max<int64_t>(begin, 0) * mMovieScale / mMediaScale, trackEnd);
        if (start >= mMovieEnd)
            return false;
        const int64_t room = (mMovieEnd - start) * mMediaScale / mMovieScale;
        const int64_t length = std::min({duration, room, int64_t(std::numeric_limits<TimeValue>::max())});
        // The track plays it for this many movie units, rounded as edits are.
        if (length <= 0 || std::llround(double(length) * double(mMovieScale) / double(mMediaScale)) <= 0)
            return false;
        outTrackTime = TimeValue(start);
        outDuration = TimeValue(length);
        return true;
    }

    // Media units of one movie unit, at least one: the shortest sample the track can play.
    int64_t OneMovieUnit() const
    {
        if (mMovieScale <= 0)
            return 1;
        return std::max<int64_t>(1, (int64_t(mMediaScale) + mMovieScale - 1) / mMovieScale);
    }

private:
    int64_t mMovieScale;
    int64_t mMediaScale;
    int64_t mMovieEnd;
    int64_t mLimit = 0;
};

// The length of one written frame in ticks. A 24p compile takes 24p frames and writes them through the 2:3
// cadence at the movie's own rate (5 samples of 30000/1001 for 4 frames sent), so times count in the frames
// written, not in those sent; otherwise the frames sent are the frames written.
tarnmediatypes::FrameRate WrittenFrameRate(const QTStartExportData& params)
{
    int64_t ticks = 0;
    if (params.m24pCompile && params.mQTVideoTimescale > 0 && params.mQTVideoSampleSize > 0 &&
        !__builtin_mul_overflow(tarnmediatypes::kTicksPerSecond, int64_t(params.mQTVideoSampleSize), &ticks))
        return tarnmediatypes::FrameRate(ticks / params.mQTVideoTimescale);
    return tarnmediatypes::FrameRate(params.mFramewellRate);
}

// The media position of the frame (or audio sample) holding `ticks`, at most `limit`.
int64_t PositionOf(int64_t ticks, const tarnmediatypes::FrameRate& rate, int32_t sampleSize, int64_t limit)
{
    const int64_t frame = tarnmediatypes::TickTime::ToFrame64(ticks, rate);
    int64_t position = 0;
    if (frame <= 0 || sampleSize <= 0)
        return 0;
    if (__builtin_mul_overflow(frame, int64_t(sampleSize), &position))
        return limit;
    return std::min(position, limit);
}

// The items in time order, those of equal times in list order.
template <class Item> std::vector<const Item*> SortedByTime(const std::vector<Item>& items)
{
    std::vector<const Item*> sorted;
    sorted.reserve(items.size());
    for (const Item& item : items)
        sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Item* a, const Item* b) { return a->mTime < b->mTime; });
    return sorted;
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
        base.mRate = WrittenFrameRate(params);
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
} // namespace

void KestrelExport::AddChapterTrack()
{
    const std::vector<ExportMarkerData>& markers = mParams.mExportMarkers;
    if (markers.empty())
        return;
    const MarkerTimeBase base = GetMarkerTimeBase(mParams, mVideoTrack, mSoundTracks);
    const ExtraTrackSpan span(mMovie, base.mTimeScale);
    const std::vector<const ExportMarkerData*> sorted = SortedByTime(markers);
    Track track = nullptr;
    Media media = nullptr;
    for (size_t i = 0; i < sorted.size(); ++i)
    {
        const ExportMarkerData& marker = *sorted[i];
        if (!MarkerCounts(mParams, marker) || marker.mChapterStr.empty())
            continue;
        // A chapter lasts until the next marker (whether it counts or not), at most to the end of the
        // export; one that would last no time is not written.
        const int64_t next = i + 1 < sorted.size() ? sorted[i + 1]->mTime : tarnmediatypes::kTime_Max;
        const int64_t begin = PositionOf(SaturatingDifference(marker.mTime, mParams.mExportStartTime),
                                         base.mRate, base.mSampleSize, span.Limit());
        const int64_t end =
            PositionOf(SaturatingDifference(std::min(next, mParams.mExportEndTime), mParams.mExportStartTime),
                       base.mRate, base.mSampleSize, span.Limit());
        TimeValue trackTime = 0;
        TimeValue duration = 0;
        if (!span.Place(track, begin, end - begin, trackTime, duration))
            continue;
        if (!track)
        {
            if (!MakeTextTrack(mMovie, base.mTimeScale, track, media))
                return;
            NameTrack(track, kChapterTrackName, long(sizeof(kChapterTrackName) - 1));
            BeginMediaEdits(media);
        }
        const std::string text = Plinth::MakeStdString(marker.mChapterStr);
        AddTextSampleAt(track, media, text.data(), text.size(), trackTime, duration);
    }
    if (media)
        EndMediaEdits(media);
    if (track && base.mReferenceTrack)
    {
        long index = 0;
        AddTrackReference(base.mReferenceTrack, track, kTrackReferenceChapterList, &index);
    }
}

void KestrelExport::AddHREFTrack()
{
    const std::vector<ExportMarkerData>& markers = mParams.mExportMarkers;
    if (markers.empty())
        return;
    const MarkerTimeBase base = GetMarkerTimeBase(mParams, mVideoTrack, mSoundTracks);
    const ExtraTrackSpan span(mMovie, base.mTimeScale);
    Track track = nullptr;
    Media media = nullptr;
    for (const ExportMarkerData* marker : SortedByTime(markers))
    {
        if (!MarkerCounts(mParams, *marker) || marker->mHREFStr.empty())
            continue;
        // A link lasts one unit of its track, or of the movie when that is longer, so that it is played.
        const int64_t begin = PositionOf(SaturatingDifference(marker->mTime, mParams.mExportStartTime),
                                         base.mRate, base.mSampleSize, span.Limit());
        TimeValue trackTime = 0;
        TimeValue duration = 0;
        if (!span.Place(track, begin, span.OneMovieUnit(), trackTime, duration))
            continue;
        if (!track)
        {
            if (!MakeTextTrack(mMovie, base.mTimeScale, track, media))
                return;
            SetTrackEnabled(track, false);
            NameTrack(track, kHREFTrackName, long(sizeof(kHREFTrackName) - 1));
            BeginMediaEdits(media);
        }
        const std::string target =
            marker->mTargetStr.empty() ? std::string() : Plinth::MakeStdString(marker->mTargetStr);
        const std::string href = Plinth::MakeStdString(marker->mHREFStr);
        const size_t size = href.size() + target.size() + kHREFFormatOverhead;
        Handle text = NewHandle(Size(size));
        if (!text)
            continue;
        std::snprintf(*text, size, "A<%s> T<%s>", href.c_str(), target.c_str());
        AddTextSampleAt(track, media, *text, std::strlen(*text), trackTime, duration);
        DisposeHandle(text);
    }
    if (media)
        EndMediaEdits(media);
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
        rate = WrittenFrameRate(mParams);
        timeScale = mParams.mQTVideoTimescale;
        sampleSize = mParams.mQTVideoSampleSize;
    }
    if (timeScale <= 0 || sampleSize <= 0)
        return;
    // The frames the movie has room for.
    const int64_t frames = ExtraTrackSpan(mMovie, timeScale).Limit() / sampleSize;
    static const uint8_t kPadding[kCaptionDataSize] = {kCaptionNullByte, kCaptionNullByte, kCaptionNullByte,
                                                       kCaptionNullByte};
    Track track = nullptr;
    Media media = nullptr;
    SampleDescriptionHandle description = nullptr;
    int64_t next = 0; // the first frame the track does not fill yet
    for (const ExportCaptionData* caption : SortedByTime(captions))
    {
        if (caption->mTime < mParams.mExportStartTime || caption->mTime > mParams.mExportEndTime)
            continue;
        // Data of another size writes nothing and takes no frame.
        if (caption->mData.GetSize() != kCaptionDataSize)
            continue;
        // A caption fills the frame holding its time; one for a frame already filled takes the next free one.
        const int64_t frame =
            std::max(tarnmediatypes::TickTime::ToFrame64(
                         SaturatingDifference(caption->mTime, mParams.mExportStartTime), rate),
                     next);
        if (frame >= frames)
            break;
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
        // The frames before it are filled with null pairs; a sample that cannot be added ends the track
        // there, so that nothing after it lands early.
        if (frame > next && BuildCaptionSample(media, description, (frame - next) * int64_t(sampleSize),
                                               kPadding, sizeof(kPadding)) != noErr)
            break;
        if (BuildCaptionSample(media, description, sampleSize, caption->mData.GetData(),
                               caption->mData.GetSize()) != noErr)
            break;
        next = frame + 1;
    }
    if (!media)
        return;
    EndMediaEdits(media);
    InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), kRateOne);
    DisposeHandle(reinterpret_cast<Handle>(description));
}
} // namespace KestrelServer::Export
