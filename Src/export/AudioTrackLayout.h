#pragma once
// One sound track of an export: what the client's layout description turns into.
#include <cstdint>

namespace KestrelServer::Export
{
struct AudioTrackLayout
{
    uint32_t mTrackKind = 0;   // 0 all the entry's channels in one track, 1 (or 3) mono, 2 stereo
    uint32_t mLayoutCode = 0;  // 0 none, 1 broadcast 5.1, 2 L C R Ls Rs LFE, 3 legacy 5.1, 4 SMPTE DTV, 5 discrete
    uint32_t mChannelCount = 0;
};
} // namespace KestrelServer::Export
