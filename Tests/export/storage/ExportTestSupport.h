#pragma once
// What the storage and extras tests share: an export session whose fields they reach, a scratch folder,
// raw-video and PCM samples added straight to the session's media, and ffprobe.
#include "export/KestrelExport.h"

#include "Plinth/Plinth.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/MovieToolbox.h"
#include "tarnmediatypes/TickTime.h"

#include "support/Commands.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace KestrelServer::Export
{
class KestrelExportTestAccess;
}

class KestrelServer::Export::KestrelExportTestAccess
{
public:
    static Movie& MovieOf(KestrelExport& e) { return e.mMovie; }
    static DataHandler& Storage(KestrelExport& e) { return e.mStorage; }
    static Track& VideoTrack(KestrelExport& e) { return e.mVideoTrack; }
    static Media& VideoMedia(KestrelExport& e) { return e.mVideoMedia; }
    static std::vector<Track>& SoundTracks(KestrelExport& e) { return e.mSoundTracks; }
    static std::vector<Media>& SoundMedia(KestrelExport& e) { return e.mSoundMedia; }
    static std::vector<SoundDescriptionHandle>& SoundDescriptions(KestrelExport& e)
    {
        return e.mSoundDescriptions;
    }
    static bool& MovieInStorage(KestrelExport& e) { return e.mMovieInStorage; }
    static tarncore::utility::Timer& FlushTimer(KestrelExport& e) { return e.mFlushTimer; }
    static QTStartExportData& Params(KestrelExport& e) { return e.mParams; }
    static int32_t& ResultCode(KestrelExport& e) { return e.mResultCode; }
};

namespace ExportStorageTest
{
using KestrelServer::QTStartExportData;
using KestrelServer::Export::KestrelExport;
using Access = KestrelServer::Export::KestrelExportTestAccess;

constexpr int64_t kSecond = tarnmediatypes::kTicksPerSecond;
// 25 frames per second in a 2500 time scale, frames of 16 x 16 raw RGB.
constexpr int32_t kTimeScale = 2500;
constexpr int32_t kSampleSize = 100;
constexpr int64_t kFrameTicks = kSecond / 25;
constexpr int16_t kFrameSide = 16;
constexpr size_t kFrameBytes = size_t(kFrameSide) * kFrameSide * 3;
constexpr int32_t kAudioRate = 48000;

class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-export") {}
};

// UTF-8 test text as the UTF-16 the settings carry.
inline std::u16string U16(const std::string& text)
{
    return Plinth::MakeString(text);
}

using kestreltest::Capture;

// ffprobe's answer for the entries, one value a line (no keys).
inline std::string Probe(const std::string& path, const std::string& arguments)
{
    std::string out;
    Capture("ffprobe -v error " + arguments + " -of default=noprint_wrappers=1:nokey=1 " +
                kestreltest::Quoted(path) + " 2>/dev/null",
            out);
    return out;
}

// The number of video frames ffmpeg decodes from the file (-1 when it cannot read it).
inline int DecodedVideoFrames(const std::string& path)
{
    std::string out;
    if (!Capture("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                 "-of default=noprint_wrappers=1:nokey=1 " +
                     kestreltest::Quoted(path) + " 2>/dev/null",
                 out))
        return -1;
    return std::atoi(out.c_str());
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A movie opened from a file by the Movie Toolbox, disposed with the object.
struct OpenedMovie
{
    Movie movie = nullptr;
    OSErr err = noErr;
    explicit OpenedMovie(const std::string& path)
    {
        Handle ref = nullptr;
        OSType type = 0;
        err = QTNewDataReferenceFromFullPath(path.c_str(), kQTNativeDefaultPathStyle, 0, &ref, &type);
        if (err == noErr)
        {
            err = NewMovieFromDataRef(&movie, 0, nullptr, ref, type);
            DisposeHandle(ref);
        }
    }
    ~OpenedMovie() { DisposeMovie(movie); }
    OpenedMovie(const OpenedMovie&) = delete;
    OpenedMovie& operator=(const OpenedMovie&) = delete;

    OSType MediaType(Track track) const
    {
        OSType type = 0;
        GetMediaHandlerDescription(GetTrackMedia(track), &type, nullptr, nullptr);
        return type;
    }
    // The index-th (from 1) track of the media type, or null.
    Track TrackOfType(OSType type, int index = 1) const
    {
        int seen = 0;
        for (long i = 1; i <= GetMovieTrackCount(movie); ++i)
        {
            Track track = GetMovieIndTrack(movie, i);
            if (MediaType(track) == type && ++seen == index)
                return track;
        }
        return nullptr;
    }
    int CountOfType(OSType type) const
    {
        int count = 0;
        for (long i = 1; i <= GetMovieTrackCount(movie); ++i)
            count += MediaType(GetMovieIndTrack(movie, i)) == type ? 1 : 0;
        return count;
    }
};

// Each sample's duration, in media order.
inline std::vector<TimeValue> SampleDurations(Media media)
{
    std::vector<TimeValue> durations;
    for (long n = 1; n <= GetMediaSampleCount(media); ++n)
    {
        TimeValue time = 0;
        TimeValue duration = 0;
        SampleNumToMediaTime(media, n, &time, &duration);
        durations.push_back(duration);
    }
    return durations;
}

// The bytes of the sample that plays at the media time.
inline std::vector<uint8_t> SampleBytesAt(Media media, TimeValue time)
{
    Handle data = NewHandle(0);
    long size = 0;
    TimeValue sampleTime = 0;
    TimeValue duration = 0;
    long count = 0;
    std::vector<uint8_t> bytes;
    if (GetMediaSample(media, data, 0, &size, time, &sampleTime, &duration, nullptr, nullptr, 1, &count,
                       nullptr) == noErr)
        bytes.assign(reinterpret_cast<uint8_t*>(*data), reinterpret_cast<uint8_t*>(*data) + size);
    DisposeHandle(data);
    return bytes;
}

// The text of a QuickTime text sample (16-bit length, then the text).
inline std::string TextOfSample(const std::vector<uint8_t>& sample)
{
    if (sample.size() < 2)
        return std::string();
    const size_t length = (size_t(sample[0]) << 8) | sample[1];
    if (sample.size() < 2 + length)
        return std::string();
    return std::string(sample.begin() + 2, sample.begin() + 2 + long(length));
}

inline std::string UserDataText(UserData userData, OSType type, long index = 1)
{
    Handle data = NewHandle(0);
    std::string text;
    if (GetUserData(userData, data, type, index) == noErr)
        text.assign(*data, size_t(GetHandleSize(data)));
    DisposeHandle(data);
    return text;
}

inline std::vector<uint8_t> UserDataBytes(UserData userData, OSType type, long index = 1)
{
    const std::string text = UserDataText(userData, type, index);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The export settings of a 25 fps export of [start, end] with video, into the path.
inline QTStartExportData VideoParams(const std::string& path, int64_t start, int64_t end)
{
    QTStartExportData params;
    params.mFilePath = U16(path);
    params.mExportVideo = true;
    params.mExportStartTime = start;
    params.mExportEndTime = end;
    params.mFramewellWidth = kFrameSide;
    params.mFramewellHeight = kFrameSide;
    params.mFramewellRate = kFrameTicks;
    params.mQTVideoTimescale = kTimeScale;
    params.mQTVideoSampleSize = kSampleSize;
    params.mVideoBitDepth = 2;
    return params;
}

// The same without video: its time scale and audio rate are the audio's.
inline QTStartExportData AudioOnlyParams(const std::string& path, int64_t start, int64_t end)
{
    QTStartExportData params = VideoParams(path, start, end);
    params.mExportVideo = false;
    params.mQTVideoTimescale = kAudioRate;
    params.mAudioFrameRate = kAudioRate;
    return params;
}

// Whether the movie in the file opens, and lasts `expected` in its time scale.
inline ::testing::AssertionResult SavedMovieLasts(const std::string& path, TimeValue expected)
{
    OpenedMovie saved(path);
    if (saved.err != noErr)
        return ::testing::AssertionFailure() << path << " does not open: " << saved.err;
    const TimeValue duration = GetMovieDuration(saved.movie);
    if (duration != expected)
        return ::testing::AssertionFailure() << path << " lasts " << duration << ", not " << expected;
    return ::testing::AssertionSuccess();
}

// A session with its movie file created, and the tracks the tests give it.
class SessionUnderTest
{
public:
    explicit SessionUnderTest(const QTStartExportData& params)
    {
        mExport.SetParams(tarncore::utility::Guid(), params);
        mCreateResult = mExport.CreateMovieFile();
    }
    ~SessionUnderTest()
    {
        DisposeHandle(reinterpret_cast<Handle>(mImageDescription));
        for (SampleDescriptionHandle description : mSoundDescriptionsAdded)
            DisposeHandle(reinterpret_cast<Handle>(description));
        // What finishing did not release: a test that stops early leaves no open file behind.
        if (Access::Storage(mExport))
            CloseMovieStorage(Access::Storage(mExport));
        DisposeMovie(Access::MovieOf(mExport));
        Access::Storage(mExport) = nullptr;
        Access::MovieOf(mExport) = nullptr;
    }
    SessionUnderTest(const SessionUnderTest&) = delete;
    SessionUnderTest& operator=(const SessionUnderTest&) = delete;

    KestrelExport& Export() { return mExport; }
    int32_t CreateResult() const { return mCreateResult; }
    Movie MovieNow() { return Access::MovieOf(mExport); }

    // A raw-video track in edit mode, as the video set-up leaves it.
    void AddVideoTrack()
    {
        Track track = NewMovieTrack(MovieNow(), Fixed(kFrameSide) << 16, Fixed(kFrameSide) << 16, 0);
        ASSERT_NE(track, nullptr);
        Media media = NewTrackMedia(track, VideoMediaType, kTimeScale, nullptr, 0);
        ASSERT_NE(media, nullptr);
        ASSERT_EQ(BeginMediaEdits(media), noErr);
        Access::VideoTrack(mExport) = track;
        Access::VideoMedia(mExport) = media;
        mImageDescription =
            reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionStoredSize));
        ImageDescription& d = **mImageDescription;
        d.idSize = int32_t(kImageDescriptionStoredSize);
        d.cType = FOUR_CHAR_CODE("raw ");
        d.dataRefIndex = 1;
        d.width = kFrameSide;
        d.height = kFrameSide;
        d.hRes = 72 << 16;
        d.vRes = 72 << 16;
        d.frameCount = 1;
        d.depth = 24;
        d.clutID = -1;
    }

    // One frame into the current video media (a checkpoint replaces it), each frame a different grey.
    OSErr AddFrame()
    {
        std::vector<uint8_t> frame(kFrameBytes, uint8_t(mFramesAdded * 7));
        TimeValue64 decodeTime = 0;
        const OSErr err =
            AddMediaSample2(Access::VideoMedia(mExport), frame.data(), frame.size(), kSampleSize, 0,
                            reinterpret_cast<SampleDescriptionHandle>(mImageDescription), 1, 0, &decodeTime);
        if (err == noErr)
            ++mFramesAdded;
        return err;
    }
    int FramesAdded() const { return mFramesAdded; }

    // `count` frames; the first failure, if any.
    OSErr AddFrames(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const OSErr err = AddFrame();
            if (err != noErr)
                return err;
        }
        return noErr;
    }

    // A checkpoint due at a one second interval: the flush timer runs past it and the session is asked.
    void FlushAfterOneSecond()
    {
        Access::FlushTimer(mExport).Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        mExport.FlushIfDue();
    }

    // Finishes the movie; whether the export's result stayed 0.
    ::testing::AssertionResult Finish()
    {
        mExport.FinishMovie();
        if (mExport.ResultCode() != 0)
            return ::testing::AssertionFailure() << "finishing left result " << mExport.ResultCode();
        return ::testing::AssertionSuccess();
    }

    // A 16-bit mono PCM sound track in edit mode, as the sound set-up leaves it.
    void AddSoundTrack(int32_t rate = kAudioRate)
    {
        Track track = NewMovieTrack(MovieNow(), 0, 0, 0x100);
        ASSERT_NE(track, nullptr);
        Media media = NewTrackMedia(track, SoundMediaType, rate, nullptr, 0);
        ASSERT_NE(media, nullptr);
        ASSERT_EQ(BeginMediaEdits(media), noErr);
        Access::SoundTracks(mExport).push_back(track);
        Access::SoundMedia(mExport).push_back(media);
        // The head in host order, the version 0 fields as stored (big-endian).
        constexpr size_t kSize = 36;
        SampleDescriptionHandle description =
            reinterpret_cast<SampleDescriptionHandle>(NewHandleClear(kSize));
        ASSERT_NE(description, nullptr);
        mSoundDescriptionsAdded.push_back(description);
        (*description)->descSize = int32_t(kSize);
        (*description)->dataFormat = int32_t(FOUR_CHAR_CODE("twos"));
        (*description)->dataRefIndex = 1;
        uint8_t* fields = reinterpret_cast<uint8_t*>(*description) + 16;
        fields[9] = 1;   // channels
        fields[11] = 16; // bits per sample
        const uint32_t fixedRate = uint32_t(rate) << 16;
        fields[16] = uint8_t(fixedRate >> 24);
        fields[17] = uint8_t(fixedRate >> 16);
        fields[18] = uint8_t(fixedRate >> 8);
        fields[19] = uint8_t(fixedRate);
    }

    // Silence into the track's current media (a checkpoint replaces it).
    OSErr AddAudio(size_t samples, size_t track = 0)
    {
        std::vector<uint8_t> pcm(samples * 2, 0);
        TimeValue64 decodeTime = 0;
        return AddMediaSample2(Access::SoundMedia(mExport).at(track), pcm.data(), pcm.size(), 1, 0,
                               mSoundDescriptionsAdded.at(track), samples, 0, &decodeTime);
    }

private:
    KestrelExport mExport;
    int32_t mCreateResult = 0;
    ImageDescriptionHandle mImageDescription = nullptr;
    std::vector<SampleDescriptionHandle> mSoundDescriptionsAdded;
    int mFramesAdded = 0;
};
} // namespace ExportStorageTest
