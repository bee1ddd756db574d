#pragma once
// One sound track's audio compressor: the standard audio compression component set up for the export's
// uncompressed input, a codec, a channel layout and a bit rate; uncompressed blocks are queued and pulled
// through the component in passes, and the compressed packets are added to the track's media.
#include "Loomcraft/BinaryData.h"
#include "QuickTime/Components.h"
#include "QuickTime/MovieAudioExtraction.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/SoundDescriptions.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace KestrelServer::Export
{
constexpr int32_t kAudioCompressDiskError = int32_t(0xA00F0002); // disk full or I/O error
constexpr int32_t kAudioCompressFailed = int32_t(0xA00F0001);    // any other failure
// The input procedure's answer while the export runs and its queue is empty: no input yet, which the
// component reports back without ending the stream. Only the finish ends the input (0 frames).
constexpr ComponentResult kAudioCompressNoInputYet = 1;

// Bits per sample of the export's uncompressed input: 1 -> 8, 3 -> 16, 4 -> 24, 5 and 6 -> 32, else 0.
uint32_t SampleTypeToBits(int32_t sampleType);
// The codec's bit-rate menu index for a bit rate in kilobits per second.
int32_t BitRateToMenuIndex(int32_t bitRate, int32_t channels);

class QuickTimeAudioCompress
{
public:
    explicit QuickTimeAudioCompress(uint32_t samplesPerBuffer);
    ~QuickTimeAudioCompress();
    QuickTimeAudioCompress(const QuickTimeAudioCompress&) = delete;
    QuickTimeAudioCompress& operator=(const QuickTimeAudioCompress&) = delete;

    int32_t Init(OSType codec, const LC::BinaryData& settings, uint32_t trackNumber, uint32_t channels,
                 int32_t sampleType, uint32_t sampleRate, uint32_t bitRate, bool discrete);
    int32_t Start();
    // The order the track's six channels arrive in (the track's layout code: 1 broadcast 5.1, 2 L C R Ls Rs LFE,
    // 3 legacy 5.1, else the standard 5.1 order); set before Init so that the compressor labels them truly.
    void SetSixChannelOrder(uint32_t layoutCode) { mSixChannelLayoutCode = layoutCode; }
    void GetSoundDescription(SoundDescriptionHandle& out) const;
    int32_t QueueAudio(const void* buffer, uint32_t byteCount, uint32_t frameCount);
    int32_t Compress(Media media);
    int32_t Finish(Media media);
    uint32_t PacketsPerPass() const;
    // Frames of the encoder's priming at the start of the media: the track plays the media from there.
    uint32_t LeadingFrames() const { return mLeadingFrames; }
    // Frames queued so far: what the track plays, without the encoder's padding of its last packet.
    uint64_t InputFrames() const { return mInputFrames; }
    int32_t FillBuffer(Media media, uint32_t& ioPackets, uint32_t& outPackets, uint32_t& outFrames);

    struct InputBlock
    {
        std::vector<uint8_t> bytes;
        uint32_t frames = 0;
    };

    // The component's input procedure; `userData` is the compressor.
    static ComponentResult InputDataProc(ComponentInstance component, UInt32* ioPackets,
                                         AudioBufferList* buffers,
                                         AudioStreamPacketDescription** outPacketDescriptions,
                                         void* userData);

    size_t QueuedBlocks() const { return mInputQueue.size(); }

private:
    friend class QuickTimeAudioCompressTestAccess;

    uint32_t mSamplesPerBuffer = 0;
    uint32_t mSixChannelLayoutCode = 3;
    OSType mCodec = 0;
    LC::BinaryData mCodecSettings;
    uint32_t mChannels = 0;
    int32_t mSampleType = 0;
    uint32_t mInputBytesPerFrame = 0;
    uint32_t mSampleRate = 0;
    uint32_t mBitRate = 0;
    bool mFinishing = false;
    ComponentInstance mComponent = nullptr;
    SoundDescriptionHandle mSoundDescription = nullptr;
    bool mPacketDescriptionsWanted = false;
    uint32_t mOutputFramesPerPacket = 0;
    uint32_t mMaxOutputPacketSize = 0;
    uint32_t mLeadingFrames = 0;
    uint64_t mInputFrames = 0;
    std::deque<InputBlock> mInputQueue;
    std::deque<InputBlock> mInFlightQueue;
};
} // namespace KestrelServer::Export
