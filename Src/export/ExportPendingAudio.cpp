// Pending audio: blocks the client published wait in the session until the video written so far has caught up
// with them; then each is answered, spread over the sound tracks, converted and added to the tracks' media,
// directly or through their audio compressors.
#include "export/AudioConversion.h"
#include "export/KestrelExport.h"
#include "export/QuickTimeAudioCompress.h"
#include "protocol/ExportReplyRecords.h"
#include "protocol/ValueTreeIO.h"
#include "tarnmediatypes/ChannelLayout.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/TickTime.h"

#include <algorithm>
#include <limits>

namespace KestrelServer::Export
{
namespace
{
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
constexpr uint32_t kNoChannel = std::numeric_limits<uint32_t>::max();

// Times far beyond any export saturate rather than wrap.
int64_t SaturatingProduct(int64_t a, int64_t b)
{
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : kForever;
    return product;
}

int64_t SaturatingSum(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? std::numeric_limits<int64_t>::min() : kForever;
    return sum;
}

int64_t SampleTicks(uint64_t samples, int64_t ticksPerSample)
{
    return SaturatingProduct(int64_t(std::min<uint64_t>(samples, uint64_t(kForever))), ticksPerSample);
}

// The channel order of a six-channel block, and the legacy 5.1 order; both fixed for the process's life.
const tarnmediatypes::ChannelLayout& Standard51()
{
    static const tarnmediatypes::ChannelLayout layout = tarnmediatypes::Create51ChannelLayout();
    return layout;
}

const tarnmediatypes::ChannelLayout& Legacy51()
{
    static const tarnmediatypes::ChannelLayout layout = tarnmediatypes::CreateLegacy51ChannelLayout();
    return layout;
}

// Which of the block's channels become the track's channels, in the track's order; `cursor` is the block's
// first channel not yet given to an earlier track.
std::vector<uint32_t> TrackChannelList(const AudioTrackLayout& entry, uint32_t& cursor)
{
    std::vector<uint32_t> list;
    const uint32_t channels = TrackChannels(entry);
    if (channels == 6 && entry.mLayoutCode >= 1 && entry.mLayoutCode <= 3)
    {
        const tarnmediatypes::ChannelLayout target =
            entry.mLayoutCode == 1   ? tarnmediatypes::CreateBroadcast51ChannelLayout()
            : entry.mLayoutCode == 2 ? tarnmediatypes::Create_L_C_R_Ls_Rs_LFE_ChannelLayout()
                                     : Legacy51();
        // A channel the block's order lacks maps nowhere; the writer refuses such a list.
        for (int32_t position : tarnmediatypes::RemapChannelOrdering(Standard51(), target))
            list.push_back(position < 0 ? kNoChannel : cursor + uint32_t(position));
        cursor += 6;
        return list;
    }
    for (uint32_t k = 0; k < channels; ++k)
        list.push_back(cursor + k);
    cursor += channels;
    return list;
}

} // namespace

void KestrelExport::WritePendingAudio(bool flush)
{
    if (!mParams.mExportAudio)
        return;

    if (mResultCode != kExportOK)
    {
        AnswerPendingAudio(mResultCode);
        return;
    }

    const int64_t ticksPerSample = TicksPerAudioSample(mParams.mAudioFrameRate);
    const tarnmediatypes::FrameRate videoRate(mParams.mFramewellRate);
    const uint32_t bufferSamples =
        mParams.mSamplesPerOutputBuffer > 0 ? uint32_t(mParams.mSamplesPerOutputBuffer) : 0;

    for (;;)
    {
        bool due = !mParams.mExportVideo;
        if (!due)
        {
            const int64_t bufferTime =
                tarnmediatypes::TickTime::AlignToFrame(SampleTicks(bufferSamples, ticksPerSample), videoRate);
            const int32_t frameCounter = mFrameCounter.load();
            const int64_t videoTime = SaturatingProduct(frameCounter, mParams.mFramewellRate);
            const int64_t audioTime = tarnmediatypes::TickTime::AlignToFrame(
                SampleTicks(mAudioPosition, ticksPerSample), videoRate);
            const int64_t audioEnd = SaturatingSum(audioTime, bufferTime);
            due = videoTime >= audioEnd || audioEnd >= mParams.mExportEndTime || frameCounter == mEndFrame;
        }
        if (!due && !flush)
            return;
        if (mPendingAudio.empty())
            return;

        AudioDataPendingWritePtr block = mPendingAudio.front();
        mPendingAudio.pop_front();

        // Each block goes at its own start sample: one that starts inside sound already written would
        // overwrite it, and one that starts at or past the end has no place in the export.
        if (block->mStartSample < mAudioPosition || block->mStartSample >= mAudioEndSample)
        {
            if (block->mResponder)
                SendAudioReply(*block->mResponder, block->mBlockID, 0, 0, kExportQTError);
            continue;
        }

        if (block->mResponder)
            SendAudioReply(*block->mResponder, block->mBlockID, block->mStartSample, block->mSampleCount,
                           kExportOK);

        // A gap the client left before the block is silence, so that the block plays at its own time.
        const uint64_t gap = block->mStartSample - mAudioPosition;
        if (gap > 0)
        {
            const std::vector<float> zeros(std::min<uint64_t>(gap, bufferSamples), 0.0f);
            const std::vector<const float*> silence(AudioBlockChannels(), zeros.data());
            for (uint64_t done = 0; done < gap && mResultCode == kExportOK;)
            {
                const uint64_t piece = std::min<uint64_t>(gap - done, zeros.size());
                WriteAudioFrames(silence, 0, piece);
                done += piece;
            }
            mAudioPosition += gap;
            if (mResultCode != kExportOK)
            {
                AnswerPendingAudio(mResultCode);
                return;
            }
        }

        static const std::vector<const float*> kNoPlanes;
        const std::vector<const float*>& planes =
            block->mAudio ? block->mAudio->GetAudioDataBuffer() : kNoPlanes;
        const uint64_t available = block->mAudio ? block->mAudio->GetSamplesPerChannel() : 0;
        const uint64_t frames = std::min(block->mSampleCount, mAudioEndSample - mAudioPosition);
        if (available < frames)
            mResultCode = kExportQTError;
        else
            WriteAudioFrames(planes, 0, frames);
        // Its publisher shrank the block under us: what was read is zeros, not its sound.
        if (block->mAudio && block->mAudio->AccessFailed() && mResultCode == kExportOK)
            mResultCode = kExportQTError;

        mAudioPosition += frames;
        if (mResultCode != kExportOK)
        {
            AnswerPendingAudio(mResultCode);
            return;
        }
    }
}

void KestrelExport::AnswerPendingAudio(int32_t result)
{
    while (!mPendingAudio.empty())
    {
        AudioDataPendingWritePtr block = mPendingAudio.front();
        mPendingAudio.pop_front();
        if (block->mResponder)
            SendAudioReply(*block->mResponder, block->mBlockID, 0, 0, result);
    }
}

void KestrelExport::WriteAudioFrames(const std::vector<const float*>& planes, uint64_t first, uint64_t frames)
{
    const uint32_t bufferSamples =
        mParams.mSamplesPerOutputBuffer > 0 ? uint32_t(mParams.mSamplesPerOutputBuffer) : 0;
    const uint32_t bytesPerSample = BytesPerSample(mParams.mAudioSampleType);
    uint32_t cursor = 0;
    for (size_t t = 0; t < mTrackLayouts.size() && mResultCode == kExportOK; ++t)
    {
        const AudioTrackLayout& entry = mTrackLayouts[t];
        const std::vector<uint32_t> list = TrackChannelList(entry, cursor);
        if (t >= mAudioBuffers.size() || t >= mSoundMedia.size() || t >= mSoundDescriptions.size())
            continue;
        // A block that lacks the track's channels would be read past its end.
        if (!std::all_of(list.begin(), list.end(), [&](uint32_t c) { return c < planes.size(); }))
        {
            mResultCode = kExportQTError;
            break;
        }

        // A block longer than the conversion buffer is written in buffer-sized pieces.
        for (uint64_t done = 0; done < frames && mResultCode == kExportOK;)
        {
            const uint32_t piece = uint32_t(std::min<uint64_t>(frames - done, bufferSamples));
            if (piece == 0)
            {
                mResultCode = kExportQTError;
                break;
            }
            std::vector<const float*> piecePlanes(planes.size());
            for (size_t c = 0; c < planes.size(); ++c)
                piecePlanes[c] = planes[c] + first + done;
            uint8_t* buffer = mAudioBuffers[t].data();
            ConvertPlanarFloatToPCM(piece, mParams.mAudioSampleType, entry.mChannelCount, list, piecePlanes,
                                    buffer);
            const uint32_t byteSize = entry.mChannelCount * piece * bytesPerSample;

            if (mUseSampleTable && mSamplesInTable != 0)
                FlushSampleTable();

            if (mCompressingAudio)
            {
                // A compressor already finished takes nothing more; the track's description is the
                // compressed one, so the samples cannot go in uncompressed either.
                if (t < mAudioCompressors.size() && mAudioCompressors[t])
                {
                    mAudioCompressors[t]->QueueAudio(buffer, byteSize, piece);
                    CompressAndAddAudio(*mAudioCompressors[t], mSoundMedia[t]);
                }
            }
            else
            {
                const OSErr error = AddMediaSample2(mSoundMedia[t], buffer, byteSize, 1, 0,
                                                    mSoundDescriptions[t], piece, 0, nullptr);
                if (error != noErr)
                    mResultCode = (error == dskFulErr || error == ioErr) ? kExportDiskError : kExportQTError;
            }
            done += piece;
        }
    }
}

void KestrelExport::CompressAndAddAudio(QuickTimeAudioCompress& compressor, Media media)
{
    const int32_t result = compressor.Compress(media);
    if (result < 0)
        mResultCode = result == kAudioCompressDiskError ? kExportDiskError : kExportQTError;
}
} // namespace KestrelServer::Export
