#pragma once
// One QuickTime movie being written for the client: the export session. The client names it by the Guid it
// sends with StartExport; every later export request carries the same Guid. Its work is spread over several
// sources by concern: the session and its requests (KestrelExport.cpp), movie storage and finishing
// (ExportStorage.cpp), the video track and compression session (ExportVideo.cpp), writing one frame
// (ExportFrame.cpp), native samples and DV 24p compile (ExportNative.cpp), sound tracks (ExportAudioTracks.cpp),
// pending audio writes (ExportPendingAudio.cpp) and the extra tracks at completion (ExportExtras.cpp).
#include "Framewell/Framewell.h"
#include "QuickTime/ICMCompression.h"
#include "QuickTime/MovieAudioExtraction.h"
#include "QuickTime/MovieStorage.h"
#include "export/AudioTrackLayout.h"
#include "export/FrameReleaser.h"
#include "protocol/StartExportRecords.h"
#include "quicktime/QTGammaRules.h"
#include "tarncore/Guid.h"
#include "tarncore/Threads.h"
#include "tarnmarshal/Responder.h"
#include "tether/ProcessCoordination.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <vector>

namespace KestrelServer::Export
{
class QuickTimeAudioCompress;

// Export result codes.
constexpr int32_t kExportOK = 0;
constexpr int32_t kExportFailed = 3;        // empty path, media edits or checkpoint, frame conversion/coding
constexpr int32_t kExportDiskError = 4;     // disk full or I/O error while adding samples, DV write failed
constexpr int32_t kExportQTError = 6;       // time-out, sound-track set-up, other QuickTime failure, finishing
constexpr int32_t kExportFileFailed = 11;   // the movie file could not be created
constexpr int32_t kExportVideoFailed = 19;
// What one export may ask for; StartExport refuses more (19 for the picture, 6 for the sound buffer).
constexpr int32_t kMaxExportFrameSide = 16384;
constexpr int64_t kMaxExportFramePixels = int64_t(8192) * 8192;
constexpr int32_t kMaxSamplesPerOutputBuffer = 1 << 20;  // the video track or compressor could not be set up

constexpr uint32_t kDVFrameBytes = 120000; // one 525-line DV25 frame
constexpr int kPublishedBlockWaitMs = 10000;

class KestrelExport
{
public:
    // One audio block received and not yet written.
    struct AudioDataPendingWrite
    {
        boost::shared_ptr<tarnmarshal::Responder> mResponder;
        tarncore::utility::Guid mBlockID;
        boost::shared_ptr<processcoordination::MappedAudioData> mAudio;
        uint64_t mStartSample = 0;
        uint64_t mSampleCount = 0;
    };
    using AudioDataPendingWritePtr = boost::shared_ptr<AudioDataPendingWrite>;

    KestrelExport();
    // Releases its members only: never finishes or closes the movie.
    ~KestrelExport();
    KestrelExport(const KestrelExport&) = delete;
    KestrelExport& operator=(const KestrelExport&) = delete;

    // Session and requests (RPC thread: constructor, SetParams, progress, cancel; main thread: the rest).
    void SetParams(const tarncore::utility::Guid& instance, const QTStartExportData& params);
    void GetInstanceID(tarncore::utility::Guid& out) const;
    void Start(tarnmarshal::Responder responder);
    // The request's own limits (path, picture size, sound buffer): 0 or the result code that refuses it.
    int32_t CheckLimits() const;
    void CompressAndWriteFrame(tarnmarshal::Responder responder, const tarncore::utility::Guid& frame,
                               uint32_t frameNumber, uint32_t frameCount, bool unused);
    void CompressAndWriteAudio(tarnmarshal::Responder responder, const tarncore::utility::Guid& block,
                               uint64_t startSample, uint64_t sampleCount);
    void ExportCompleted(tarnmarshal::Responder responder, int32_t clientResult);
    void SendProgress(tarnmarshal::Responder responder);
    void ShouldCancel();
    // The process is ending: no further sample is written and a wait for a block ends now.
    void Abandon();
    void OnFrameDataPublished(const tarncore::utility::Guid& frame, processcoordination::BinaryReferencePtr reference,
                              int unused);
    void OnAudioDataPublished(const tarncore::utility::Guid& block, processcoordination::BinaryReferencePtr reference,
                              int unused);

    // Everything a start can refuse, settled before the destination is touched (0 or the start's code).
    int32_t PrepareStart();
    // Movie storage, checkpoints and finishing.
    int32_t CreateMovieFile();
    void FlushIfDue();
    void SaveCheckpoint(int32_t& outResult);
    void FinishMovie();

    // Video track and compression session. PrepareVideo settles everything that needs no movie (the codec,
    // its settings, a trial encode at the export's size); StartVideo makes the track, preparing first when
    // that has not been done.
    int32_t PrepareVideo();
    int32_t StartVideo();
    int32_t CreateCompressionSession(const LC::BinaryData& settings);
    int32_t StartSampleTableMode();
    int32_t AddVideoSample(const uint8_t* data, uint32_t size, TimeValue64 decodeDuration,
                           TimeValue64 displayOffset, ImageDescriptionHandle description, long sampleCount,
                           short flags);
    void FlushSampleTable();
    void OnEncodedFrame(ICMCompressionSessionRef session, OSStatus status, ICMEncodedFrameRef frame);
    void PrepareEncodedDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle& description);
    int32_t DecodeAndReencode(const uint8_t* data, uint32_t size, ImageDescriptionHandle description,
                              uint32_t frameNumber);
    void OnFrameDecoded(OSStatus result, CVPixelBufferRef pixelBuffer, int64_t displayTime);

    // Writing one frame.
    int32_t CompressVideoFrame(FW::VideoFrameRef frame, uint32_t frameNumber, uint32_t frameCount);
    int32_t EncodeFrame(FW::VideoFrameRef frame, uint32_t frameNumber, uint32_t multiplier);

    // Native samples and DV 24p compile.
    int32_t WriteDVFrame(uint8_t* data, uint32_t size, TimeValue64 displayOffset, TimeValue64 decodeDuration,
                         ImageDescriptionHandle description, short flags);

    // Sound tracks. PrepareAudio settles the sample format, the track layouts, the descriptions, buffers and
    // audio compressors (nothing that needs the movie); StartAudio makes the tracks, preparing first when
    // that has not been done.
    int32_t PrepareAudio();
    int32_t StartAudio();
    int32_t PrepareSoundTrack(uint32_t kind, uint32_t layoutCode, uint32_t channels, uint32_t trackNumber,
                              SoundDescriptionHandle& outDescription);
    int32_t StartAudioCompressor(uint32_t trackNumber);
    void BuildTrackLayouts(std::vector<AudioTrackLayout>& out) const;
    bool ParseCustomTrackLayouts(std::vector<AudioTrackLayout>& out) const;

    // Pending audio.
    void WritePendingAudio(bool flush);
    // Answers every queued block with `result` and empties the queue.
    void AnswerPendingAudio(int32_t result);
    // Converts `frames` samples of the planes from `first` on into every sound track.
    void WriteAudioFrames(const std::vector<const float*>& planes, uint64_t first, uint64_t frames);
    void CompressAndAddAudio(QuickTimeAudioCompress& compressor, Media media);

    // Extra tracks and user data at completion.
    void WriteMovieExtras();
    void AddAlphaUserData();
    void AddChapterTrack();
    void AddHREFTrack();
    void AddCaptionTrack();

    // Ticks of one audio sample at `audioFrameRate` samples a second; a rate of 0 has no samples at all (the
    // largest time).
    static int64_t TicksPerAudioSample(int32_t audioFrameRate);
    // Answers an audio request: the block, the samples it reported and the result.
    void SendAudioReply(tarnmarshal::Responder& responder, const tarncore::utility::Guid& block, uint64_t start,
                        uint64_t count, int32_t result) const;

    // Channels the sound tracks take from each audio block, in track order.
    uint32_t AudioBlockChannels() const;

    // The first failure is the one the client hears of: later ones (often its consequences, such as a save
    // failing on the disk that filled up under the samples) never replace it.
    void KeepFirstFailure(int32_t result)
    {
        if (mResultCode == kExportOK)
            mResultCode = result;
    }

    // For tests and the progress request: the fields the requests share.
    int32_t ResultCode() const { return mResultCode; }
    bool Started() const { return mStarted; }
    const QTStartExportData& Params() const { return mParams; }

private:
    friend class KestrelExportTestAccess;

    // Session (requests).
    tarncore::threads::RecursiveMutex mMutex;
    std::atomic<int32_t> mCancelRequested{0};
    std::atomic<bool> mAbandoned{false};
    tarncore::utility::Guid mInstanceID;
    bool mMovieInStorage = false;
    tarncore::utility::Timer mFlushTimer;
    QTStartExportData mParams;
    bool mStarted = false;
    boost::shared_ptr<tarnmarshal::Responder> mCompletionResponder;
    int32_t mClientResultCode = 0;
    int32_t mResultCode = 0;
    int32_t mStartFrame = 0;
    std::atomic<int32_t> mFrameCounter{0};
    int32_t mEndFrame = 0;
    uint64_t mAudioPosition = 0;
    uint64_t mAudioEndSample = 0;
    tarncore::threads::Gate mFrameArrived;
    tarncore::threads::Gate mAudioArrived;
    std::map<tarncore::utility::Guid, FW::VideoFrameRef> mReceivedFrames;
    // The blocks behind them: a block its publisher shrank while we read it fails its frame.
    std::map<tarncore::utility::Guid, processcoordination::BinaryReferencePtr> mReceivedBlocks;
    std::list<AudioDataPendingWritePtr> mPendingAudio;
    processcoordination::BinaryReferencePtr mPublishedAudio;
    // The audio block the waiting request asked for: a block published for an earlier request that timed out
    // is not taken in its place.
    tarncore::utility::Guid mAwaitedAudioBlock;

    // Movie and video track.
    Movie mMovie = nullptr;
    DataHandler mStorage = nullptr;
    ImageDescriptionHandle mVideoDescription = nullptr;
    Track mVideoTrack = nullptr;
    Media mVideoMedia = nullptr;
    ICMCompressionSessionRef mCompressionSession = nullptr;
    ICMCompressionSessionOptionsRef mCompressionOptions = nullptr;
    ICMDecompressionSessionRef mDecompressionSession = nullptr;
    ImageDescriptionHandle mDecompressionDescription = nullptr;
    bool mUseSampleTable = false;
    DataHandler mMediaDataHandler = nullptr;
    QTMutableSampleTableRef mSampleTable = nullptr;
    int32_t mMaxSamplesPerTable = 0;
    int32_t mSamplesInTable = 0;
    int32_t mChunkAlignment = 0;
    int32_t mPreferredChunkSize = 0;
    QTAtomID mSampleDescriptionID = 0;
    // The routine AddVideoSample adds samples with outside sample-table mode; null means AddMediaSample2.
    // Tests put one in its place that fails on chosen samples.
    OSErr (*mAddMediaSample)(Media, const UInt8*, ByteCount, TimeValue64, TimeValue64, SampleDescriptionHandle,
                             ItemCount, MediaSampleFlags, TimeValue64*) = nullptr;

    // Sound tracks (indexed by track number, appended under mMutex).
    AudioStreamBasicDescription mAudioFormat;
    std::vector<AudioTrackLayout> mTrackLayouts;
    std::vector<SoundDescriptionHandle> mSoundDescriptions;
    std::vector<Track> mSoundTracks;
    std::vector<Media> mSoundMedia;
    std::vector<std::vector<uint8_t>> mAudioBuffers;
    std::vector<boost::shared_ptr<QuickTimeAudioCompress>> mAudioCompressors;
    bool mCompressingAudio = false;

    // DV 24p compile.
    int32_t mDVFrameCounter = 0;
    std::vector<uint8_t> mDVFrameCopy;
    std::vector<uint8_t> mDVMergedFrame;

    QTGammaRule mGammaRule{};
    bool mLegacyGamma = false;

    // What PrepareVideo and PrepareAudio have already settled.
    bool mVideoPrepared = false;
    bool mAudioPrepared = false;

    // Last, so that it is the first to go: the frames it still holds go before the rest of the session.
    FrameReleaser mReleaser;
};

using KestrelExportPtr = boost::shared_ptr<KestrelExport>;
} // namespace KestrelServer::Export
