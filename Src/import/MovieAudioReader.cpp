/*
 * Pulls a movie's sound out of QuickTime one block at a time. GetAudio has Prepare set up the
 * buffers and the extraction session on first use, seeks the session when its time differs from
 * mPosition, fills one block and advances. CopyChannels lays that block out for the client, so it
 * has to run before the next GetAudio overwrites mData or Close empties it. mPosition counts
 * frames at the audio's sample rate and outlives Close, which lets reading resume at the same
 * place in a new session.
 */
#include "import/MovieAudioReader.h"

#include <algorithm>
#include <cstring>

namespace QTSpecific
{
namespace
{
AudioBufferList* ListOf(std::vector<uint8_t>& bytes)
{
    return reinterpret_cast<AudioBufferList*>(bytes.data());
}
} // namespace

MovieAudioReader::~MovieAudioReader()
{
    Close();
}

void MovieAudioReader::Close()
{
    if (mExtraction)
    {
        MovieAudioExtractionEnd(mExtraction);
        mExtraction = nullptr;
    }
    mBufferList.clear();
    mData.clear();
    mBufferCount = 0;
}

// Only the number changes here; the next GetAudio sees that the session's time differs and seeks.
// Going back 1000 frames from 400 gives 0, not -600.
void MovieAudioReader::Rewind(int32_t frames)
{
    mPosition = std::max<int64_t>(0, mPosition - frames);
}

bool MovieAudioReader::Prepare(Movie movie, const KestrelServer::MovieAudioProperties& audio,
                               const std::vector<uint8_t>& channelLayout)
{
    uint32_t channels = uint32_t(std::max(audio.ChannelCount, 0));
    if (channels == 0)
        return false;
    if (mBufferList.empty())
    {
        // AudioBufferList ends in an array declared with one element, so the size is that array's
        // offset plus one AudioBuffer per channel.
        mBufferList.assign(offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * channels, 0);
        mData.assign(size_t(channels) * kFramesPerBlock, 0.0f);
        mBufferCount = channels;
        AudioBufferList* list = ListOf(mBufferList);
        list->mNumberBuffers = channels;
        for (uint32_t i = 0; i < channels; ++i)
        {
            list->mBuffers[i].mNumberChannels = 1;
            list->mBuffers[i].mDataByteSize = kFramesPerBlock * 4;
            // Points into mData, so mData must not be resized while the list is in use. Channel 1
            // starts at float 32768.
            list->mBuffers[i].mData = mData.data() + size_t(i) * kFramesPerBlock;
        }
    }
    // An earlier call may have built the buffers and then failed to set up a session, which is why
    // the two are checked apart.
    if (mExtraction)
        return true;
    MovieAudioExtractionRef extraction = nullptr;
    if (MovieAudioExtractionBegin(movie, 0, &extraction) != noErr || !extraction)
        return false;
    AudioStreamBasicDescription format;
    bool ok =
        MovieAudioExtractionGetProperty(extraction, kQTPropertyClass_MovieAudioExtraction_Audio,
                                        kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription,
                                        sizeof format, &format, nullptr) == noErr;
    if (ok)
    {
        // 32-bit float, one channel per buffer, at the rate the extraction proposes.
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags =
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        format.mBytesPerPacket = 4;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 4;
        format.mChannelsPerFrame = channels;
        format.mBitsPerChannel = 32;
        ok = MovieAudioExtractionSetProperty(
                 extraction, kQTPropertyClass_MovieAudioExtraction_Audio,
                 kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof format,
                 &format) == noErr;
    }
    if (ok && !channelLayout.empty())
        ok = MovieAudioExtractionSetProperty(extraction, kQTPropertyClass_MovieAudioExtraction_Audio,
                                             kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                             ByteCount(channelLayout.size()), channelLayout.data()) == noErr;
    if (ok)
    {
        // Asks QuickTime to keep the channels apart instead of mixing them together.
        Boolean discrete = true;
        ok = MovieAudioExtractionSetProperty(extraction, kQTPropertyClass_MovieAudioExtraction_Movie,
                                             kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete,
                                             sizeof discrete, &discrete) == noErr;
    }
    if (!ok)
    {
        MovieAudioExtractionEnd(extraction);
        return false;
    }
    // Stored only after the properties were accepted, so a non-null mExtraction is a configured
    // one; after a failure the next call begins a new session.
    mExtraction = extraction;
    return true;
}

int32_t MovieAudioReader::GetAudio(Movie movie, const KestrelServer::MovieAudioProperties& audio,
                                   const std::vector<uint8_t>& channelLayout, int32_t& outByteCount)
{
    if (!movie)
        return 0;
    if (!Prepare(movie, audio, channelLayout))
        return 0;
    if (!GetMovieActive(movie))
        SetMovieActive(movie, true);
    TimeScale scale = TimeScale(audio.SampleRate);
    if (scale <= 0)
        return 0;
    TimeRecord now;
    if (MovieAudioExtractionGetProperty(mExtraction, kQTPropertyClass_MovieAudioExtraction_Movie,
                                        kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof now, &now,
                                        nullptr) != noErr)
        return 0;
    // The scale is compared too, because equal values in different scales are different times:
    // 48000 is one second at scale 48000 but 80 seconds at 600. Sequential reads that already
    // match skip the seek.
    if (now.value != mPosition || now.scale != scale)
    {
        TimeRecord at;
        at.value = mPosition;
        at.scale = scale;
        if (MovieAudioExtractionSetProperty(mExtraction, kQTPropertyClass_MovieAudioExtraction_Movie,
                                            kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof at,
                                            &at) != noErr)
            return 0;
    }
    // A fill lowers the sizes to what it wrote: give every buffer its whole area again.
    AudioBufferList* list = ListOf(mBufferList);
    for (uint32_t i = 0; i < mBufferCount; ++i)
        list->mBuffers[i].mDataByteSize = kFramesPerBlock * 4;
    UInt32 frames = kFramesPerBlock;
    UInt32 flags = 0;
    if (MovieAudioExtractionFillBuffer(mExtraction, &frames, list, &flags) != noErr)
        return 0;
    int32_t got = int32_t(std::min<UInt32>(frames, kFramesPerBlock));
    // With no frames, outByteCount keeps the caller's value. A full stereo block gives 2 x 32768 x
    // 4 = 262144 bytes.
    if (got > 0)
        outByteCount = int32_t(int64_t(audio.ChannelCount) * got * 4);
    mPosition += got;
    return got;
}

void MovieAudioReader::CopyChannels(void* destination, int32_t frames,
                                    const KestrelServer::MovieAudioProperties& audio) const
{
    if (!destination || frames <= 0)
        return;
    frames = std::min(frames, kFramesPerBlock);
    const std::vector<int32_t>& map = audio.ChannelLayout;
    auto* out = static_cast<uint8_t*>(destination);
    size_t planeBytes = size_t(frames) * 4;
    for (int32_t i = 0; i < audio.ChannelCount; ++i)
    {
        // Planes are packed by the frames asked for, while mData keeps its full block spacing:
        // with 1000 frames, plane 1 is written at byte 4000 but read from float 32768.
        uint8_t* plane = out + size_t(i) * planeBytes;
        // The map covers the first track's channels; the channels of further tracks follow as they are.
        int64_t buffer = size_t(i) < map.size() ? map[size_t(i)] : i;
        // With a map of {1, 0} and three channels, the planes come from buffers 1, 0 and 2. An
        // index outside the buffers yields silence, as does every channel after Close.
        if (buffer >= 0 && buffer < int64_t(mBufferCount))
            std::memcpy(plane, mData.data() + size_t(buffer) * kFramesPerBlock, planeBytes);
        else
            std::memset(plane, 0, planeBytes);
    }
}
} // namespace QTSpecific
