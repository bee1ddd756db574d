// audio: a movie's sound, as the server delivers it, written to a 32-bit float WAVE file.
#include "kestrel-client/Commands.h"
#include "kestrel-client/Replies.h"
#include "tarncore/Guid.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

namespace
{
// A WAVE file of 32-bit float samples, interleaved.
bool WriteFloatWav(const std::string& path, const std::vector<float>& samples, uint16_t channels,
                   uint32_t rate)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Puts the lowest byte first whatever the host's byte order, as RIFF wants: 18 goes out as 12
    // 00 00 00 in hex.
    auto put32 = [&](uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.put(char((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](uint16_t v)
    {
        out.put(char(v & 0xFF));
        out.put(char(v >> 8));
    };
    uint64_t dataBytes = uint64_t(samples.size()) * 4;
    // RIFF sizes are 32-bit. This limit leaves 255 bytes of room, enough for the 50 header bytes
    // added to the size below, so that sum cannot wrap.
    if (dataBytes > 0xFFFFFF00u)
        return false;
    uint32_t frameCount = channels ? uint32_t(samples.size() / channels) : 0;
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: "WAVE" (4), the 'fmt ' chunk (8 + 18), the 'fact'
    // chunk (8 + 4) and the 'data' header (8), then the samples. A change to any chunk has to
    // change this sum too.
    put32(uint32_t(4 + 26 + 12 + 8 + dataBytes));
    out.write("WAVE", 4);
    out.write("fmt ", 4);
    put32(18);
    put16(3); // IEEE float
    put16(channels);
    put32(rate);
    put32(rate * channels * 4);
    put16(uint16_t(channels * 4));
    put16(32);
    put16(0);
    out.write("fact", 4);
    put32(4);
    put32(frameCount);
    out.write("data", 4);
    put32(uint32_t(dataBytes));
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(dataBytes));
    return bool(out);
}
} // namespace

int AudioCommand(ClientSession& session)
{
    std::optional<OpenedMovie> opened = session.OpenMovie();
    if (!opened)
        return kErrorReply;
    if (!opened->parts)
        throw ClientSession::UnexpectedOpenReply(*opened);
    const std::string& path = opened->path;
    const std::string& out = session.Line().out;
    const Object* audio = opened->Part("Audio");
    int64_t channels = audio ? IntegerKey(*audio, "ChannelCount") : 0;
    auto rateValue = audio ? GetVariantInObject(*audio, "SampleRate") : nullptr;
    auto* rate = rateValue ? boost::any_cast<double>(rateValue.get()) : nullptr;
    // The first track's duration; its media counts time in samples for every usual sound format.
    int64_t frames = audio ? IntegerKey(*audio, "Duration") : 0;
    // The cast pointer is null unless the rate was sent as a double. The upper bound on channels
    // keeps the later 16-bit casts exact: 1024 channels make 4096 bytes a frame.
    if (channels < 1 || channels > 1024 || !rate || *rate < 1 || frames < 1)
    {
        std::cerr << "kestrel-client: " << path << " has no sound\n";
        return kErrorReply;
    }

    std::vector<float> interleaved;
    int64_t have = 0;
    while (have < frames)
    {
        // The request carries no position, so the loop takes each answer as following on from the
        // last. Every round names a fresh block.
        std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        int64_t got = session.AskInteger("GetMovieAudio", Array{MakeValue(opened->id), MakeValue(block)});
        const std::vector<uint8_t> bytes = ClientSession::TakeBlock(block);
        // The block is already taken, and so removed, before this check. Refusing zero frames also
        // keeps the loop from running forever, and the exact size keeps the copy below inside the
        // block.
        if (got <= 0 || bytes.size() != size_t(got) * size_t(channels) * 4)
            throw Failure(kServerFailed, "GetMovieAudio answered " + std::to_string(got) +
                                             " with a block of " + std::to_string(bytes.size()) + " bytes");
        // The block holds each channel's samples in turn; the file interleaves them.
        int64_t take = std::min(got, frames - have);
        // The last block may run past the movie's duration; only the frames still wanted are kept.
        interleaved.resize(size_t(have + take) * size_t(channels));
        // The source steps by got, the block's full length per channel, even when fewer frames are
        // taken. With 3 frames of 2 channels, frame 1 of channel 1 starts at byte (1 * 3 + 1) * 4
        // = 16.
        for (int64_t f = 0; f < take; ++f)
            for (int64_t c = 0; c < channels; ++c)
                std::memcpy(&interleaved[size_t((have + f) * channels + c)],
                            bytes.data() + size_t((c * got + f) * 4), 4);
        have += take;
    }
    if (!WriteFloatWav(out, interleaved, uint16_t(channels), uint32_t(*rate)))
        throw Failure(kErrorReply, "could not write " + out);
    std::cout << "wrote " << have << " frames of " << channels << " channels at " << *rate << " Hz to " << out
              << std::endl;
    session.CloseMovie(opened->id);
    return kSucceeded;
}
} // namespace KestrelClient
