// MPEG-4 elementary stream descriptors: every length and nesting is checked against the payload.
#include "ElementaryStreams.h"

#include <algorithm>
#include <cstddef>

namespace QTLayer
{
namespace
{
// One MPEG-4 descriptor: its tag, and its payload within [p, end).
bool ReadDescriptor(const uint8_t*& p, const uint8_t* end, uint8_t& tag, const uint8_t*& payload,
                    size_t& length)
{
    if (end - p < 2)
        return false;
    tag = *p++;
    length = 0;
    for (int i = 0; i < 4 && p < end; ++i)
    {
        uint8_t b = *p++;
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    if (length > size_t(end - p))
        return false;
    payload = p;
    p += length;
    return true;
}

// The decoder configuration descriptor of an 'esds' payload (from its version and flags): false when it is
// missing or damaged.
bool DecoderConfig(const std::vector<uint8_t>& esds, const uint8_t*& outPayload, size_t& outLength)
{
    if (esds.size() < 4)
        return false;
    const uint8_t* p = esds.data() + 4;
    const uint8_t* end = esds.data() + esds.size();
    uint8_t tag;
    const uint8_t* payload;
    size_t length;
    if (!ReadDescriptor(p, end, tag, payload, length) || tag != 3 || length < 3)
        return false;
    const uint8_t* es = payload;
    const uint8_t* esEnd = payload + length;
    uint8_t flags = es[2];
    es += 3;
    if (flags & 0x80)
        es += 2;
    if ((flags & 0x40) && es < esEnd)
        es += 1 + *es;
    if (flags & 0x20)
        es += 2;
    if (es >= esEnd)
        return false;
    if (!ReadDescriptor(es, esEnd, tag, outPayload, outLength) || tag != 4 || outLength < 13)
        return false;
    return true;
}
} // namespace

std::vector<uint8_t> DecoderSpecificInfo(const std::vector<uint8_t>& esds)
{
    const uint8_t* decoderConfig;
    size_t decoderConfigLength;
    if (!DecoderConfig(esds, decoderConfig, decoderConfigLength))
        return {};
    const uint8_t* config = decoderConfig + 13;
    const uint8_t* configEnd = decoderConfig + decoderConfigLength;
    uint8_t tag;
    const uint8_t* payload;
    size_t length;
    if (!ReadDescriptor(config, configEnd, tag, payload, length) || tag != 5)
        return {};
    return std::vector<uint8_t>(payload, payload + length);
}

uint8_t ObjectTypeIndication(const std::vector<uint8_t>& esds)
{
    const uint8_t* decoderConfig;
    size_t length;
    return DecoderConfig(esds, decoderConfig, length) ? decoderConfig[0] : 0;
}

uint32_t ChannelsOfVorbisHeaders(const std::vector<uint8_t>& laced)
{
    // The packet count less one, the first packets' lengths (runs of 255 and a last byte below 255), then
    // the identification header: type 1, "vorbis", a 32-bit version and the channel count.
    if (laced.size() < 2 || laced[0] != 2)
        return 0;
    size_t at = 1;
    for (int packet = 0; packet < 2; ++packet)
    {
        while (at < laced.size() && laced[at] == 255)
            ++at;
        if (at++ >= laced.size())
            return 0;
    }
    static const uint8_t kMagic[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    if (laced.size() - at < sizeof kMagic + 4 + 1 || !std::equal(kMagic, kMagic + sizeof kMagic, &laced[at]))
        return 0;
    return laced[at + sizeof kMagic + 4];
}

} // namespace QTLayer
