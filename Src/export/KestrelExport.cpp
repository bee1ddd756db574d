// The export session and its requests: the start, fetching the frames and audio blocks the client publishes,
// progress, cancel and completion. The movie, video and audio work lies in the sources named in the header.
#include "export/KestrelExport.h"

#include "export/ImageDescriptions.h"
#include "export/QuickTimeAudioCompress.h"
#include "protocol/ExportReplyRecords.h"
#include "protocol/ValueTreeIO.h"
#include "quicktime/QuicktimeUtilities.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/TickTime.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <limits>
#include <mutex>

namespace KestrelServer::Export
{
namespace
{
using tarncore::threads::RecursiveLock;

void SendFrameReply(tarnmarshal::Responder& responder, const tarncore::utility::Guid& instance,
                    const tarncore::utility::Guid& frame, uint32_t frameNumber, int32_t result)
{
    FrameReceivedData reply;
    reply.mExporterInstanceID = instance;
    reply.mPublishedFrameIdentifier = frame;
    reply.mFrameNumber = frameNumber;
    reply.mExporterResultCode = result;
    SendReplyValue(responder, reply);
}

// The published block seen as a frame; an empty frame when it is empty or cannot be wrapped.
int WrapFrame(const processcoordination::BinaryReferencePtr& reference, const tarncore::utility::Guid& guid,
              FW::VideoFrameRef& out)
{
    out = FW::VideoFrameRef();
    if (!reference || reference->GetSize() == 0)
        return 0;
    FW::VideoFrameRef frame;
    if (FW::WrapVideoFrameAroundBinaryReference(reference, guid, frame) < 0)
        return kExportQTError;
    out = frame;
    return 0;
}
} // namespace

int64_t KestrelExport::TicksPerAudioSample(int32_t audioFrameRate)
{
    if (audioFrameRate == 0)
        return std::numeric_limits<int64_t>::max();
    return int64_t(double(tarnmediatypes::kTicksPerSecond) / double(audioFrameRate));
}

void KestrelExport::SendAudioReply(tarnmarshal::Responder& responder, const tarncore::utility::Guid& block,
                                   uint64_t start, uint64_t count, int32_t result) const
{
    AudioDataReceived reply;
    reply.mExporterInstanceID = mInstanceID;
    reply.mPublishedAudioDataIdentifier = block;
    reply.mStartingAudioSample = start;
    reply.mNumAudioSamples = count;
    reply.mExporterResultCode = result;
    SendReplyValue(responder, reply);
}

KestrelExport::KestrelExport() = default;

// A session dropped before its completion leaves its movie as the last save made it: the storage is closed
// without saving, and every session and handle it still holds is let go.
KestrelExport::~KestrelExport()
{
    // Every request gets an answer: blocks still queued when the session goes (replaced by a new start with
    // the same Guid, or dropped) were never written.
    AnswerPendingAudio(kExportQTError);
    mAudioCompressors.clear();
    if (mDecompressionSession)
        ICMDecompressionSessionRelease(mDecompressionSession);
    if (mCompressionSession)
        ICMCompressionSessionRelease(mCompressionSession);
    if (mCompressionOptions)
        ICMCompressionSessionOptionsRelease(mCompressionOptions);
    if (mSampleTable)
        QTSampleTableRelease(mSampleTable);
    if (mStorage)
        CloseMovieStorage(mStorage);
    if (mMovie)
        DisposeMovie(mMovie);
    for (SoundDescriptionHandle description : mSoundDescriptions)
        if (description)
            DisposeHandle(reinterpret_cast<Handle>(description));
    if (mVideoDescription)
        DisposeHandle(reinterpret_cast<Handle>(mVideoDescription));
    if (mDecompressionDescription)
        DisposeHandle(reinterpret_cast<Handle>(mDecompressionDescription));
}

void KestrelExport::SetParams(const tarncore::utility::Guid& instance, const QTStartExportData& params)
{
    mInstanceID = instance;
    mParams = params;
}

void KestrelExport::GetInstanceID(tarncore::utility::Guid& out) const
{
    out = mInstanceID;
}

uint32_t KestrelExport::AudioBlockChannels() const
{
    uint32_t channels = 0;
    for (const AudioTrackLayout& layout : mTrackLayouts)
        channels += TrackChannels(layout);
    return channels;
}

int32_t KestrelExport::CheckLimits() const
{
    // A path the system would cut at its NUL names another file than the one asked for.
    if (mParams.mFilePath.find(char16_t(0)) != tarncore::utility::UTF16String::npos)
        return kExportFileFailed;
    if (mParams.mExportVideo &&
        (mParams.mFramewellWidth > kMaxExportFrameSide || mParams.mFramewellHeight > kMaxExportFrameSide ||
         int64_t(mParams.mFramewellWidth) * int64_t(mParams.mFramewellHeight) > kMaxExportFramePixels))
        return kExportVideoFailed;
    if (mParams.mExportAudio && mParams.mSamplesPerOutputBuffer > kMaxSamplesPerOutputBuffer)
        return kExportQTError;
    return kExportOK;
}

int32_t KestrelExport::PrepareStart()
{
    if (mParams.mFilePath.empty())
        return kExportFailed;
    if (const int32_t refused = CheckLimits())
        return refused;
    // Each check that needs no movie belongs here, before the file is made.
    // Frame n is written at n x the sample size: without one every frame would take no time, a movie of
    // no length whose frames all answered 0.
    if (mParams.mExportVideo && (mParams.mQTVideoTimescale <= 0 || mParams.mQTVideoSampleSize <= 0))
        return kExportVideoFailed;
    if (mParams.mExportVideo && PrepareVideo() != kExportOK)
        return kExportVideoFailed;
    if (mParams.mExportAudio && PrepareAudio() != kExportOK)
        return kExportQTError;
    return kExportOK;
}

void KestrelExport::Start(tarnmarshal::Responder responder)
{
    // A start that fails leaves whatever is at the destination as it was: everything that can be refused is
    // settled first, and only then is the file made.
    mResultCode = PrepareStart();
    const bool videoRefused = mResultCode == kExportVideoFailed;
    if (mResultCode == kExportOK)
        mResultCode = CreateMovieFile();
    if (mResultCode == kExportOK || videoRefused)
    {
        if (mParams.mExportVideo)
        {
            if (mResultCode == kExportOK)
                mResultCode = StartVideo();
            if (mResultCode == kExportOK && mParams.m24pCompile)
            {
                mDVFrameCopy.assign(kDVFrameBytes, 0);
                mDVMergedFrame.assign(kDVFrameBytes, 0);
            }
            // Set whatever the video's start gave, as the progress request reports them.
            const tarnmediatypes::FrameRate rate(mParams.mFramewellRate);
            mStartFrame = tarnmediatypes::TickTime::ToFrame32(mParams.mExportStartTime, rate);
            mFrameCounter.store(mStartFrame);
            mEndFrame = tarnmediatypes::TickTime::ToFrame32(mParams.mExportEndTime, rate);
        }
        if (mResultCode == kExportOK && mParams.mExportAudio)
        {
            mResultCode = StartAudio();
            const tarnmediatypes::FrameRate sampleRate(TicksPerAudioSample(mParams.mAudioFrameRate));
            mAudioPosition =
                uint64_t(tarnmediatypes::TickTime::ToFrame64(mParams.mExportStartTime, sampleRate));
            mAudioEndSample =
                uint64_t(tarnmediatypes::TickTime::ToFrame64(mParams.mExportEndTime, sampleRate));
        }
        // Always running, so that a flush interval set after the start takes effect.
        if (mResultCode == kExportOK)
            mFlushTimer.Start();
    }
    if (mResultCode == kExportOK)
        mStarted = true;
    SendReplyValue<int32_t>(responder, mResultCode);
}

void KestrelExport::CompressAndWriteFrame(tarnmarshal::Responder responder,
                                          const tarncore::utility::Guid& frameID, uint32_t frameNumber,
                                          uint32_t frameCount, bool)
{
    if (mResultCode != kExportOK)
    {
        SendFrameReply(responder, mInstanceID, frameID, frameNumber, mResultCode);
        return;
    }

    processcoordination::ArrivalCallback callback =
        boost::bind(&KestrelExport::OnFrameDataPublished, this, boost::placeholders::_1,
                    boost::placeholders::_2, boost::placeholders::_3);
    {
        RecursiveLock lock(mMutex);
        if (!mAbandoned)
            mFrameArrived.Close();
    }

    int32_t result = kExportOK;
    FW::VideoFrameRef frame;
    processcoordination::BinaryReferencePtr reference;
    const int got = processcoordination::GetBinaryDataOrRegisterNotification(
        frameID, callback, reference, processcoordination::CompletionFunction());
    if (got == processcoordination::kResultOK && reference)
    {
        result = WrapFrame(reference, frameID, frame);
        RecursiveLock lock(mMutex);
        mReceivedFrames.emplace(frameID, frame);
    }
    else if (got != processcoordination::kResultRegistered)
        result = kExportQTError; // there but unreadable (not a plain block, too large): nothing to wait for
    else if (!mFrameArrived.PassThrough(kPublishedBlockWaitMs))
    {
        // Nobody may deliver this block into the session any more: a late one would only pile up.
        processcoordination::CancelNotification(frameID);
        result = kExportQTError;
    }
    else
    {
        RecursiveLock lock(mMutex);
        auto found = mReceivedFrames.find(frameID);
        if (found == mReceivedFrames.end())
            result = kExportQTError;
        else
            frame = found->second;
        auto block = mReceivedBlocks.find(frameID);
        if (block != mReceivedBlocks.end())
            reference = block->second;
    }

    // A repeated frame is never written past the export's end: the repeats that would be are refused (and
    // the export with them), the ones before it are written.
    uint32_t count = frameCount;
    bool pastTheEnd = false;
    if (frameCount > 1 && int64_t(frameNumber) + int64_t(frameCount) > int64_t(mEndFrame))
    {
        pastTheEnd = true;
        const int64_t room = int64_t(mEndFrame) - int64_t(frameNumber);
        count = room > 0 ? uint32_t(room) : 0;
        if (result == kExportOK)
            result = kExportFailed;
    }

    // Answered before the frame is compressed: the client may publish the next one meanwhile.
    SendFrameReply(responder, mInstanceID, frameID, frameNumber, result);

    if (frame && pastTheEnd && count == 0)
        KeepFirstFailure(kExportFailed);
    else if (frame)
    {
        KeepFirstFailure(CompressVideoFrame(frame, frameNumber, count));
        if (pastTheEnd)
            KeepFirstFailure(kExportFailed);
        // The samples made from a block that read as zeros part-way are not the client's picture.
        if (reference && reference->AccessFailed())
            KeepFirstFailure(kExportFailed);
        FlushIfDue();
    }

    {
        RecursiveLock lock(mMutex);
        mReceivedFrames.erase(frameID);
        mReceivedBlocks.erase(frameID);
    }
    mReleaser.Release(std::move(frame), std::move(reference));
}

void KestrelExport::OnFrameDataPublished(const tarncore::utility::Guid& frameID,
                                         processcoordination::BinaryReferencePtr reference, int)
{
    FW::VideoFrameRef frame;
    WrapFrame(reference, frameID, frame);
    RecursiveLock lock(mMutex);
    mReceivedFrames.emplace(frameID, frame);
    mReceivedBlocks.emplace(frameID, reference);
    mFrameArrived.Open();
}

void KestrelExport::CompressAndWriteAudio(tarnmarshal::Responder responder,
                                          const tarncore::utility::Guid& blockID, uint64_t startSample,
                                          uint64_t sampleCount)
{
    if (mResultCode != kExportOK)
    {
        SendAudioReply(responder, blockID, 0, 0, mResultCode);
        return;
    }

    processcoordination::ArrivalCallback callback =
        boost::bind(&KestrelExport::OnAudioDataPublished, this, boost::placeholders::_1,
                    boost::placeholders::_2, boost::placeholders::_3);
    {
        RecursiveLock lock(mMutex);
        if (!mAbandoned)
            mAudioArrived.Close();
        mPublishedAudio.reset();
        mAwaitedAudioBlock = blockID;
    }

    processcoordination::BinaryReferencePtr reference;
    const int got = processcoordination::GetBinaryDataOrRegisterNotification(
        blockID, callback, reference, processcoordination::CompletionFunction());
    if (!reference)
    {
        if (got != processcoordination::kResultRegistered || !mAudioArrived.PassThrough(kPublishedBlockWaitMs))
        {
            processcoordination::CancelNotification(blockID);
            RecursiveLock lock(mMutex);
            mAwaitedAudioBlock = tarncore::utility::Guid();
            mPublishedAudio.reset();
            SendAudioReply(responder, blockID, 0, 0, kExportQTError);
            return;
        }
        RecursiveLock lock(mMutex);
        reference.swap(mPublishedAudio);
        mAwaitedAudioBlock = tarncore::utility::Guid();
    }

    // A block holds exactly the export's channels of the samples the request names (channels x samples x 4
    // bytes): any other size is a block of other channels or a short one, which would be cut into the wrong
    // planes or read past its end. A block with no sound track to go to, or one that starts at or past the
    // export's end, has no place in the movie.
    const uint32_t channels = AudioBlockChannels();
    auto audio = boost::shared_ptr<processcoordination::MappedAudioData>(
        new processcoordination::MappedAudioData(channels == 0 ? 1 : channels));
    const bool mapped = reference && audio->Init(reference) == processcoordination::kResultOK;
    const uint64_t available = mapped ? audio->GetSamplesPerChannel() : 0;
    if (channels == 0 || !mapped || available != sampleCount || sampleCount == 0 ||
        startSample >= mAudioEndSample)
    {
        SendAudioReply(responder, blockID, 0, 0, kExportQTError);
        return;
    }

    auto pending = boost::shared_ptr<AudioDataPendingWrite>(new AudioDataPendingWrite);
    pending->mResponder.reset(new tarnmarshal::Responder(responder));
    pending->mBlockID = blockID;
    pending->mAudio = audio;
    pending->mStartSample = startSample;
    pending->mSampleCount = sampleCount;

    RecursiveLock lock(mMutex);
    // Queued in start-sample order, so that blocks asked for out of order still meet their places.
    auto at = std::upper_bound(mPendingAudio.begin(), mPendingAudio.end(), startSample,
                               [](uint64_t start, const AudioDataPendingWritePtr& queued)
                               { return start < queued->mStartSample; });
    mPendingAudio.insert(at, pending);
    WritePendingAudio(false);
    if (!mParams.mExportVideo)
        FlushIfDue();
}

void KestrelExport::OnAudioDataPublished(const tarncore::utility::Guid& blockID,
                                         processcoordination::BinaryReferencePtr reference, int)
{
    RecursiveLock lock(mMutex);
    if (blockID != mAwaitedAudioBlock)
        return;
    mPublishedAudio = reference;
    mAudioArrived.Open();
}

void KestrelExport::SendProgress(tarnmarshal::Responder responder)
{
    SendReplyValue<uint32_t>(responder, uint32_t(mFrameCounter.load()));
}

void KestrelExport::ShouldCancel()
{
    mCancelRequested.exchange(1);
}

void KestrelExport::Abandon()
{
    mCancelRequested.exchange(1);
    RecursiveLock lock(mMutex);
    mAbandoned = true;
    mFrameArrived.Open();
    mAudioArrived.Open();
}

void KestrelExport::ExportCompleted(tarnmarshal::Responder responder, int32_t clientResult)
{
    mClientResultCode = clientResult;
    mCompletionResponder.reset(new tarnmarshal::Responder(responder));
    if (mStarted)
    {
        if (mDecompressionSession)
        {
            ICMDecompressionSessionFlush(mDecompressionSession);
            ICMDecompressionSessionRelease(mDecompressionSession);
            mDecompressionSession = nullptr;
        }
        if (mCompressionSession)
        {
            // The last frames' pictures and packets come out here: a frame lost on the way fails the export.
            if (ICMCompressionSessionCompleteFrames(mCompressionSession, true, 0, 0) != noErr)
                KeepFirstFailure(kExportFailed);
            ICMCompressionSessionRelease(mCompressionSession);
            mCompressionSession = nullptr;
            ICMCompressionSessionOptionsRelease(mCompressionOptions);
            mCompressionOptions = nullptr;
        }
        FinishMovie();
    }
    ExportCompletedData reply;
    reply.mExporterInstanceID = mInstanceID;
    reply.mServerResultCode = mResultCode != kExportOK ? mResultCode : mClientResultCode;
    SendReplyValue(*mCompletionResponder, reply);
}
} // namespace KestrelServer::Export
