#pragma once
// An open movie's audio read block by block through movie audio extraction: 32-bit float planes, one
// per output channel, from a read position that only moves by what was handed out.
#include "QuickTime/MovieAudioExtraction.h"
#include "protocol/Records.h"

#include <cstdint>
#include <vector>

namespace QTSpecific
{
class MovieAudioReader
{
public:
    // At most this many frames per block.
    static constexpr int32_t kFramesPerBlock = 0x8000;

    MovieAudioReader() = default;
    ~MovieAudioReader();
    MovieAudioReader(const MovieAudioReader&) = delete;
    MovieAudioReader& operator=(const MovieAudioReader&) = delete;

    // Ends the extraction and frees the buffers; the read position stays.
    void Close();
    // Extracts the next block from `movie` (null: none) and advances the read position by its frames.
    // outByteCount = channels x frames x 4 when frames came back.
    int32_t GetAudio(Movie movie, const KestrelServer::MovieAudioProperties& audio,
                     const std::vector<uint8_t>& channelLayout, int32_t& outByteCount);
    // Writes `frames` frames of every output channel, plane after plane, through the channel map.
    void CopyChannels(void* destination, int32_t frames,
                      const KestrelServer::MovieAudioProperties& audio) const;
    void ResetPosition() { mPosition = 0; }
    // Moves the read position back over a block that could not be handed out.
    void Rewind(int32_t frames);
    int64_t Position() const { return mPosition; }

private:
    bool Prepare(Movie movie, const KestrelServer::MovieAudioProperties& audio,
                 const std::vector<uint8_t>& channelLayout);

    MovieAudioExtractionRef mExtraction = nullptr;
    std::vector<uint8_t> mBufferList; // the list head and its buffers
    std::vector<float> mData;         // one area of kFramesPerBlock samples per channel
    uint32_t mBufferCount = 0;
    int64_t mPosition = 0;
};
} // namespace QTSpecific
