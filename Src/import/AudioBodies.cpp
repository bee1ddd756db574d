// The main-thread bodies of the audio requests: the next block of a movie's audio, and starting again.
#include "Framewell/Framewell.h"
#include "import/OpenMovieTable.h"
#include "protocol/Records.h"
#include "server/RequestBodies.h"
#include "tether/ProcessCoordination.h"

#include <cstring>

namespace KestrelServer
{
namespace
{
// The size of the block published when no audio could be had.
constexpr int32_t kSilentBlockBytes = 32768;
} // namespace

void GetMovieAudioBody(Responder responder, Guid movie, Guid audioBlock)
{
    QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
    if (!importer)
        return;
    int32_t byteCount = 0;
    int32_t frames = importer->GetAudio(byteCount);
    if (frames <= 0 || byteCount < 1)
    {
        frames = 0;
        byteCount = kSilentBlockBytes;
    }
    // Audio that was extracted but cannot reach the client is read again by the next request.
    auto giveBack = [&]()
    {
        if (frames > 0)
            importer->RewindAudio(frames);
        SendReplyValue<int32_t>(responder, 0);
    };
    processcoordination::WritableBinaryReferencePtr block = FW::TakeWritableBlock(uint64_t(byteCount));
    if (!block || block->GetSize() < uint64_t(byteCount))
        return giveBack();
    uint8_t* data = block->GetWritableData();
    if (!data)
        return giveBack();
    int32_t value = frames;
    if (frames > 0)
        importer->CopyChannels(data, frames);
    else
    {
        std::memset(data, 0, size_t(byteCount));
        MovieProperties info;
        importer->GetInfo(info);
        // A movie without sound has no channels to share the block between.
        value = info.mAudio.ChannelCount > 0 ? byteCount / (4 * info.mAudio.ChannelCount) : 0;
    }
    block->ReleaseWritableData();
    const bool published = processcoordination::PutCompletedBinaryData(audioBlock, block, false) == 0;
    FW::LetGoOfBlock(std::move(block));
    if (!published)
        return giveBack();
    SendReplyValue<int32_t>(responder, value);
}

void RestartMovieAudioBody(Responder responder, Guid movie)
{
    QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
    if (!importer)
        return;
    importer->ResetAudioPosition();
    responder.SendSimpleOK();
}
} // namespace KestrelServer
