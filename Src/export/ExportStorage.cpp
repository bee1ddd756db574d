// The export's movie file: created at the start, saved at every flush checkpoint (the movie and its storage
// stay open) while frames and audio arrive, and finished at completion (last audio, media inserted, trimmed
// to the video, poster frame, extra tracks, timecode track, final save and close).
#include "export/KestrelExport.h"

#include "QuickTime/MacMemory.h"
#include "export/QuickTimeAudioCompress.h"
#include "quicktime/QuicktimeUtilities.h"
#include "quicktime/TimecodeTrack.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/TickTime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace KestrelServer::Export
{
namespace
{
using tarncore::threads::RecursiveLock;

constexpr OSType kMovieCreator = FOUR_CHAR_CODE("TVOD");
constexpr ScriptCode kMovieScriptCode = -2;
constexpr long kCreateMovieFlags = createMovieFileDeleteCurFile | createMovieFileDontCreateResFile;
constexpr Fixed kRateOne = 0x00010000;
// The audio compressor's disk-full or input/output failure.
constexpr int32_t kCompressorDiskError = int32_t(0xA00F0002u);

// A data reference to the file at the path (UTF-16), made through a CFString of its characters. The path is
// this machine's own: '/' separates folders and a backslash is a character of a name.
OSErr NewFileDataReference(const tarncore::utility::UTF16String& path, UInt32 flags, Handle& outDataRef,
                           OSType& outDataRefType)
{
    outDataRef = nullptr;
    outDataRefType = 0;
    CFStringRef string = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(path.data()),
                                                      CFIndex(path.size()));
    if (!string)
        return memFullErr;
    const OSErr err = QTNewDataReferenceFromFullPathCFString(string, kQTNativeDefaultPathStyle, flags,
                                                             &outDataRef, &outDataRefType);
    CFRelease(string);
    if (err != noErr && outDataRef)
    {
        DisposeHandle(outDataRef);
        outDataRef = nullptr;
    }
    return err;
}

// Replaces whatever the track played before by the whole media from `mediaStart` on, at most `playable`.
OSErr ReinsertMedia(Track track, TimeValue mediaDuration, TimeValue mediaStart = 0,
                    TimeValue playable = std::numeric_limits<TimeValue>::max())
{
    DeleteTrackSegment(track, 0, GetTrackDuration(track));
    return InsertMediaIntoTrack(track, 0, mediaStart, std::min(mediaDuration - mediaStart, playable),
                                kRateOne);
}

// How much of a compressed sound track's media plays: the frames the client sent, never the silence the
// encoder pads its last packet with (an AC-3 track would otherwise run a packet long).
TimeValue PlayableSoundFrames(const boost::shared_ptr<QuickTimeAudioCompress>& compressor)
{
    if (!compressor)
        return std::numeric_limits<TimeValue>::max();
    return TimeValue(
        std::min<uint64_t>(compressor->InputFrames(), uint64_t(std::numeric_limits<TimeValue>::max())));
}

// Where a sound track starts playing its media: after the encoder's priming, which is decoded but is no
// part of the client's audio (played, it would put the sound late and push its end past the video's).
TimeValue SoundMediaStart(const boost::shared_ptr<QuickTimeAudioCompress>& compressor,
                          TimeValue mediaDuration)
{
    const TimeValue leading = compressor ? TimeValue(compressor->LeadingFrames()) : 0;
    return leading < mediaDuration ? leading : 0;
}

// Cuts the movie to the video media's length (audio may run longer).
OSErr TrimToVideo(Movie movie, Media videoMedia, TimeValue movieDuration)
{
    const TimeValue mediaDuration = GetMediaDuration(videoMedia);
    if (mediaDuration >= movieDuration)
        return noErr;
    return DeleteMovieSegment(movie, mediaDuration, movieDuration - mediaDuration);
}

// The movie's frame rate, time scale / sample size, as ticks per frame. A rate of 0 has one endless frame;
// a sample size of 0 (no rate at all) is taken the same way rather than dividing by it.
tarnmediatypes::FrameRate VideoSampleRate(int32_t timeScale, int32_t sampleSize)
{
    constexpr int64_t kEndless = std::numeric_limits<int64_t>::max();
    if (sampleSize == 0)
        return tarnmediatypes::FrameRate(kEndless);
    const double rate = double(timeScale) / double(sampleSize);
    if (rate == 0.0)
        return tarnmediatypes::FrameRate(kEndless);
    const double ticks = double(tarnmediatypes::kTicksPerSecond) / rate;
    if (!(std::fabs(ticks) < 9.2e18))
        return tarnmediatypes::FrameRate(ticks < 0 ? -kEndless : kEndless);
    return tarnmediatypes::FrameRate(int64_t(ticks));
}

int32_t AudioCompressorResult(int32_t result)
{
    if (result >= 0)
        return kExportOK;
    return result == kCompressorDiskError ? kExportDiskError : kExportQTError;
}
} // namespace

int32_t KestrelExport::CreateMovieFile()
{
    if (mParams.mFilePath.empty())
        return kExportFailed;
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    OSErr err = NewFileDataReference(mParams.mFilePath, 0, dataRef, dataRefType);
    if (err == noErr)
    {
        err = CreateMovieStorage(dataRef, dataRefType, kMovieCreator, kMovieScriptCode, kCreateMovieFlags,
                                 &mStorage, &mMovie);
        DisposeHandle(dataRef);
    }
    if (err != noErr)
    {
        // Nothing at the path was touched: the storage is made as a new file and put there only once it
        // exists, and anything there that is not a regular file is refused.
        mStorage = nullptr;
        mMovie = nullptr;
        return kExportFileFailed;
    }
    // Without video the movie keeps the sound's own time, so that its length is exact to the sample.
    const bool soundTimed = !mParams.mExportVideo && mParams.mExportAudio && mParams.mQTVideoTimescale <= 0 &&
                            mParams.mAudioFrameRate > 0;
    SetMovieTimeScale(mMovie, soundTimed ? TimeScale(mParams.mAudioFrameRate) : mParams.mQTVideoTimescale);
    return kExportOK;
}

void KestrelExport::FlushIfDue()
{
    const int32_t interval = GetQTFlushInterval();
    if (interval == 0 || mFlushTimer.LapSeconds() < double(interval))
        return;
    // A checkpoint that lost the movie leaves nothing to save.
    if (!mMovie || !mStorage)
        return;

    if (mVideoMedia && mVideoTrack)
    {
        // The frames the video encoder has given out are saved; those it still holds for its look-ahead go
        // into the next save. Draining it here would make this frame wait for the encoding of its whole
        // look-ahead and restart the encoder (a new key frame) at every checkpoint.
        FlushSampleTable();
        OSErr err = EndMediaEdits(mVideoMedia);
        if (err == noErr)
        {
            const TimeValue mediaDuration = GetMediaDuration(mVideoMedia);
            if (mediaDuration > 0)
                err = ReinsertMedia(mVideoTrack, mediaDuration);
        }
        if (err != noErr)
        {
            // The timer keeps running: the next frame tries again.
            KeepFirstFailure(kExportFailed);
            return;
        }
    }

    WritePendingAudio(true);
    for (size_t i = 0; i < mSoundMedia.size(); ++i)
    {
        const Track track = i < mSoundTracks.size() ? mSoundTracks[i] : nullptr;
        if (EndMediaEdits(mSoundMedia[i]) != noErr || !track)
            continue;
        const TimeValue mediaDuration = GetMediaDuration(mSoundMedia[i]);
        const boost::shared_ptr<QuickTimeAudioCompress> compressor =
            i < mAudioCompressors.size() ? mAudioCompressors[i] : boost::shared_ptr<QuickTimeAudioCompress>();
        if (mediaDuration > 0)
            ReinsertMedia(track, mediaDuration, SoundMediaStart(compressor, mediaDuration),
                          PlayableSoundFrames(compressor));
    }

    if (mParams.mExportVideo && mVideoMedia)
        TrimToVideo(mMovie, mVideoMedia, GetMovieDuration(mMovie));

    int32_t result = noErr;
    SaveCheckpoint(result);

    // The movie stays open and its media take more samples after the saved ones.
    {
        RecursiveLock lock(mMutex);
        if (mVideoMedia)
            BeginMediaEdits(mVideoMedia);
        for (Media media : mSoundMedia)
            BeginMediaEdits(media);
    }

    mFlushTimer.Reset();
    mFlushTimer.Start();

    if (result != noErr)
        KeepFirstFailure(result == dskFulErr || result == ioErr ? kExportDiskError : kExportFailed);
}

// A checkpoint is one save of the movie into its storage, which stays open: the header goes into one of two
// slots that saves take in turn (see the storage layer), so a checkpoint costs the writing of one header and
// leaves behind no more than those two slots however often it comes.
void KestrelExport::SaveCheckpoint(int32_t& outResult)
{
    OSErr err = noErr;
    if (mMovieInStorage)
    {
        err = UpdateMovieInStorage(mMovie, mStorage);
    }
    else
    {
        err = AddMovieToStorage(mMovie, mStorage);
        mMovieInStorage = true;
    }
    outResult = err;
}

void KestrelExport::FinishMovie()
{
    if (!mMovie || !mStorage)
    {
        // A checkpoint lost the movie or its storage: the file keeps what the last save wrote. The queued
        // audio requests are answered with the failure and nothing of the dead movie is touched.
        KeepFirstFailure(kExportQTError);
        mVideoTrack = nullptr;
        mVideoMedia = nullptr;
        {
            RecursiveLock lock(mMutex);
            mSoundTracks.clear();
            mSoundMedia.clear();
        }
        WritePendingAudio(true);
        for (auto& compressor : mAudioCompressors)
            compressor.reset();
    }
    else
    {
        FlushSampleTable();

        OSErr audioErr = noErr;
        for (size_t i = 0; i < mSoundMedia.size(); ++i)
        {
            const Media media = mSoundMedia[i];
            const Track track = i < mSoundTracks.size() ? mSoundTracks[i] : nullptr;
            boost::shared_ptr<QuickTimeAudioCompress> compressor =
                i < mAudioCompressors.size() ? mAudioCompressors[i]
                                             : boost::shared_ptr<QuickTimeAudioCompress>();
            WritePendingAudio(true);
            TimeValue mediaStart = 0;
            TimeValue playable = std::numeric_limits<TimeValue>::max();
            if (mCompressingAudio && compressor)
            {
                playable = PlayableSoundFrames(compressor);
                // The last packets are audio too: losing them is a failure of the export.
                KeepFirstFailure(AudioCompressorResult(compressor->Finish(media)));
                mediaStart = SoundMediaStart(compressor, GetMediaDuration(media));
                compressor.reset();
                mAudioCompressors[i].reset();
            }
            audioErr = EndMediaEdits(media);
            if (audioErr == noErr && track)
            {
                if (mMovieInStorage)
                    audioErr = DeleteTrackSegment(track, 0, GetTrackDuration(track));
                if (audioErr == noErr)
                    audioErr = InsertMediaIntoTrack(track, 0, mediaStart,
                                                    std::min(GetMediaDuration(media) - mediaStart, playable),
                                                    kRateOne);
            }
        }

        OSErr videoErr = noErr;
        if (mVideoMedia && mVideoTrack)
        {
            videoErr = EndMediaEdits(mVideoMedia);
            if (mSampleTable)
            {
                QTSampleTableRelease(mSampleTable);
                mSampleTable = nullptr;
            }
            if (videoErr == noErr && mMovieInStorage)
                videoErr = DeleteTrackSegment(mVideoTrack, 0, GetTrackDuration(mVideoTrack));
            if (videoErr == noErr)
            {
                if (mVideoDescription)
                    MovieToolboxSelector053A(mVideoTrack, mVideoDescription);
                videoErr = InsertMediaIntoTrack(mVideoTrack, 0, 0, GetMediaDuration(mVideoMedia), kRateOne);
            }
            if (videoErr == noErr)
                SetTrackLoadSettings(mVideoTrack, 0, 0, 0, hintsHighQuality);
        }

        bool save = true;
        if (audioErr != noErr || videoErr != noErr)
        {
            KeepFirstFailure(kExportQTError);
            save = false;
        }

        if (save && mParams.mExportVideo && mVideoMedia)
        {
            const TimeValue movieDuration = GetMovieDuration(mMovie);
            const OSErr trimErr = TrimToVideo(mMovie, mVideoMedia, movieDuration);

            int64_t posterTick = mParams.mVideoPosterFrameTickTime;
            if (posterTick < mParams.mExportStartTime || posterTick > mParams.mExportEndTime)
                posterTick = mParams.mExportStartTime;
            const int32_t posterFrame = tarnmediatypes::TickTime::ToFrame32(
                posterTick - mParams.mExportStartTime,
                VideoSampleRate(mParams.mQTVideoTimescale, mParams.mQTVideoSampleSize));
            TimeValue poster = TimeValue(uint32_t(posterFrame) * uint32_t(mParams.mQTVideoSampleSize));
            if (poster > movieDuration)
                poster = 0;
            SetMoviePosterTime(mMovie, poster);

            if (trimErr != noErr)
            {
                KeepFirstFailure(kExportQTError);
                save = false;
            }
        }

        if (save)
        {
            WriteMovieExtras();
            // The timecode counts at the movie's frame rate, whatever multiple of it the time scale is.
            AddTimecodeTrack(mMovie, mParams.mQTVideoTimescale, mParams.mQTVideoSampleSize);
            const OSErr saveErr = mMovieInStorage ? UpdateMovieInStorage(mMovie, mStorage)
                                                  : AddMovieToStorage(mMovie, mStorage);
            mMovieInStorage = true;
            CloseMovieStorage(mStorage);
            mStorage = nullptr;
            if (saveErr != noErr)
                KeepFirstFailure(saveErr == dskFulErr || saveErr == ioErr ? kExportDiskError
                                                                          : kExportQTError);
        }
    }

    for (std::vector<uint8_t>& buffer : mAudioBuffers)
        std::vector<uint8_t>().swap(buffer);
    for (SoundDescriptionHandle& description : mSoundDescriptions)
    {
        DisposeHandle(reinterpret_cast<Handle>(description));
        description = nullptr;
    }
    std::vector<uint8_t>().swap(mDVFrameCopy);
    std::vector<uint8_t>().swap(mDVMergedFrame);
    DisposeHandle(reinterpret_cast<Handle>(mVideoDescription));
    mVideoDescription = nullptr;
    DisposeHandle(reinterpret_cast<Handle>(mDecompressionDescription));
    mDecompressionDescription = nullptr;

    // The file is complete (or keeps its last save): the storage is closed and the movie released, so the
    // session holds nothing of it any more.
    if (mStorage)
    {
        CloseMovieStorage(mStorage);
        mStorage = nullptr;
    }
    mVideoTrack = nullptr;
    mVideoMedia = nullptr;
    {
        RecursiveLock lock(mMutex);
        mSoundTracks.clear();
        mSoundMedia.clear();
    }
    if (mMovie)
    {
        DisposeMovie(mMovie);
        mMovie = nullptr;
    }
}
} // namespace KestrelServer::Export
