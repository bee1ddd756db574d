/*
 * Encodes float samples as PCM bytes and maps a layout's description text to a track kind, layout
 * code and channel count. ConvertPlanarFloatToPCM visits each frame's channels in turn and hands
 * every sample to WriteSample, which picks the coding and byte order and moves the caller's output
 * pointer past what it wrote. BytesPerSample and WriteSample must agree on type codes and widths,
 * because a buffer sized by the first is filled by the second.
 */
#include "export/AudioConversion.h"

#include "tarnaccelerate/Accelerate.h"
#include "tarnmediatypes/ChannelLayout.h"

#include <cmath>
#include <cstring>

namespace KestrelServer::Export
{
namespace
{
// One sample's product in single precision, as the rest of the media path computes it.
float Scaled(float sample, float scale)
{
    float product = 0.0f;
    tarnaccelerate::utility::Mul(&sample, &scale, &product, 1);
    return product;
}

// A signed integer sample of `bits` bits (8, 16 or 32) from s: full scale at and beyond +-1.0, the product
// truncated toward zero in between. Not-a-number carries no signal and becomes silence.
int64_t SignedSample(float s, int bits)
{
    const int64_t top = (int64_t(1) << (bits - 1)) - 1;
    // Tested first: a NaN fails both range comparisons below, and converting it to an integer is
    // undefined.
    if (std::isnan(s))
        return 0;
    if (s >= 1.0f)
        return top;
    if (s <= -1.0f)
        return -top - 1;
    // At 16 bits, 0.5 gives 16384. At 32 bits, the largest float below 1.0 gives 2147483520, which
    // still fits.
    return int64_t(Scaled(s, float(int64_t(1) << (bits - 1))));
}

// Takes the pointer by reference so that successive samples follow one another; 0x123456 in 3
// bytes is stored as 56 34 12.
void PutLittle(uint8_t*& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        *out++ = uint8_t(value >> (8 * i));
}

void PutBig(uint8_t*& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        *out++ = uint8_t(value >> (8 * i));
}

// The 24-bit forms keep bits 8 to 31 of the 32-bit sample.
uint32_t Sample24(float s)
{
    if (!std::isnan(s) && s >= 1.0f)
        return 0x7FFFFFu;
    // The unsigned shift brings in zeros, so -1.0 goes from 0x80000000 to 0x800000, the smallest
    // 24-bit value.
    return uint32_t(int32_t(SignedSample(s, 32))) >> 8;
}

uint32_t FloatBits(float s)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &s, sizeof bits);
    return bits;
}

void WriteSample(int32_t sampleType, float s, uint8_t*& out)
{
    switch (sampleType)
    {
    // Unsigned 8-bit is centred on 128: -1.0 gives 0, silence 128 and full scale 255.
    case 1:
        *out++ = uint8_t(SignedSample(s, 8) + 128);
        break;
    case 2:
        *out++ = uint8_t(int8_t(SignedSample(s, 8)));
        break;
    case 3:
        // The cast wraps negative values modulo 2^32, so the low bytes are the two's complement
        // form: -2 is stored as FE FF.
        PutLittle(out, uint32_t(SignedSample(s, 16)), 2);
        break;
    case 4:
        PutLittle(out, Sample24(s), 3);
        break;
    case 5:
        PutLittle(out, uint32_t(SignedSample(s, 32)), 4);
        break;
    case 6:
        PutLittle(out, FloatBits(s), 4);
        break;
    case 8:
        PutBig(out, uint32_t(SignedSample(s, 16)), 2);
        break;
    case 9:
        PutBig(out, Sample24(s), 3);
        break;
    case 10:
        PutBig(out, uint32_t(SignedSample(s, 32)), 4);
        break;
    case 11:
        PutBig(out, FloatBits(s), 4);
        break;
    default:
        break;
    }
}
} // namespace

uint32_t BytesPerSample(int32_t sampleType)
{
    switch (sampleType)
    {
    case 1:
    case 2:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
        return 3;
    case 5:
    case 6:
    case 10:
    case 11:
        return 4;
    default:
        return 0;
    }
}

void ConvertPlanarFloatToPCM(uint32_t frames, int32_t sampleType, uint32_t channels,
                             const std::vector<uint32_t>& channelList,
                             const std::vector<const float*>& planes, uint8_t* out)
{
    // Checked before anything is written, so a refused call leaves `out` untouched. The indexes in
    // the list are not checked against `planes`.
    if (BytesPerSample(sampleType) == 0 || channelList.size() < channels)
        return;
    // With channelList {2, 0} the output runs plane 2 frame 0, plane 0 frame 0, plane 2 frame 1,
    // and so on.
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t k = 0; k < channels; ++k)
            WriteSample(sampleType, planes[channelList[k]][f], out);
}

uint32_t LayoutFromDescription(const tarncore::utility::UTF16String& description,
                               const tarncore::utility::UTF16String& flag, uint32_t& outLayoutCode,
                               uint32_t& outChannels)
{
    using namespace tarnmediatypes;
    struct Named
    {
        ChannelLayout (*make)();
        uint32_t kind;
        uint32_t code;
        uint32_t channels;
    };
    static const Named kNamed[] = {
        {&CreateMonoChannelLayout, 0, 0, 1},
        {&CreateStereoChannelLayout, 2, 0, 2},
        {&Create51ChannelLayout, 0, 6, 6},
        {&CreateLegacy51ChannelLayout, 0, 3, 6},
        {&Create_L_C_R_Ls_Rs_LFE_ChannelLayout, 0, 2, 6},
        {&CreateBroadcast51ChannelLayout, 0, 1, 6},
        {&CreateSmpteDtvChannelLayout, 0, 4, 8},
    };
    // The first match wins, and the flag has no effect on these named layouts.
    for (const Named& named : kNamed)
        if (AudioChannelLayoutDescriptionUnlocalized(named.make()) == description)
        {
            outLayoutCode = named.code;
            outChannels = named.channels;
            return named.kind;
        }
    for (uint32_t n = 1; n <= 32; ++n)
        if (AudioChannelLayoutDescriptionUnlocalized(CreateMultichannelLayout(n)) == description)
        {
            outLayoutCode = flag == u"d" ? 5 : 0;
            outChannels = n;
            return 0;
        }
    // Kind 0 is also a valid answer, so callers recognise an unknown description by the channel
    // count of 0.
    outLayoutCode = 0;
    outChannels = 0;
    return 0;
}
} // namespace KestrelServer::Export
