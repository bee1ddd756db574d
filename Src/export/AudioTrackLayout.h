#pragma once
// One sound track of an export: what the client's layout description turns into.
#include <cstdint>

namespace KestrelServer::Export
{
struct AudioTrackLayout
{
    uint32_t mTrackKind = 0; // 0 all the entry's channels in one track, 1 (or 3) mono, 2 stereo
    // 0 none, 1 broadcast 5.1, 2 L C R Ls Rs LFE, 3 legacy 5.1, 4 SMPTE DTV, 5 discrete, 6 standard 5.1
    uint32_t mLayoutCode = 0;
    uint32_t mChannelCount = 0;
};

// The channels a track takes from each audio block: two for a stereo track, one for a mono track, else the
// entry's count (an entry of one channel is one channel whatever its kind).
inline uint32_t TrackChannels(const AudioTrackLayout& entry)
{
    if (entry.mChannelCount == 1)
        return 1;
    if (entry.mTrackKind == 2)
        return 2;
    if (entry.mTrackKind == 1 || entry.mTrackKind == 3)
        return 1;
    return entry.mChannelCount;
}
} // namespace KestrelServer::Export
