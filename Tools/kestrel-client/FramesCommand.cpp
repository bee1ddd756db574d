// frames: every frame of a movie fetched in an RGB pixel format and written as a PNG picture.
#include "kestrel-client/Commands.h"
#include "kestrel-client/PngWriter.h"
#include "kestrel-client/Replies.h"
#include "tarncore/Guid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

// Fetches one frame at a time: the server renders it into a shared block, the block is taken and
// checked, its pixels are reordered to RGBA and the picture is written before the next frame is
// asked for. Memory use therefore does not grow with the length of the movie.
int FramesCommand(ClientSession& session)
{
    std::optional<OpenedMovie> opened = session.OpenMovie();
    if (!opened)
        return kErrorReply;
    const Object* video = opened->Part("Video");
    if (!video)
        throw ClientSession::UnexpectedOpenReply(*opened);
    const std::string& path = opened->path;
    const CommandLine& line = session.Line();
    std::error_code error;
    const int64_t width = IntegerKey(*video, "Width"), height = IntegerKey(*video, "Height");
    const int64_t sampleSize = IntegerKey(*video, "SampleSize"), duration = IntegerKey(*video, "Duration");
    // A still picture (a movie of one picture) has no frame rate: it is one frame, at time 0.
    const bool still = sampleSize == 0 && duration == 0;
    if (width < 1 || height < 1 || width > 16384 || height > 16384 ||
        (!still && (sampleSize < 1 || duration < 1)))
    {
        std::cerr << "kestrel-client: " << path << " has no video\n";
        return kErrorReply;
    }
    // The error code is not looked at; the test below decides, so a folder that already exists is
    // fine and a plain file of that name is not.
    std::filesystem::create_directories(line.out, error);
    if (!std::filesystem::is_directory(line.out))
        throw Failure(kErrorReply, "could not make the folder " + line.out);

    // The media types' codes and properties of the formats this command reads.
    const bool deep = line.format == "AR15";
    // The format must be one of the three names by now: any other would get the code of AR15 with
    // the four-byte pixel layout.
    const uint32_t fourcc = line.format == "ARGB"   ? 0x41524742u
                            : line.format == "BGRA" ? 0x42475241u
                                                    : 0x41523135u;
    const uint32_t formatProperties = deep ? 0x0004148Fu : 0x00041488u;
    Object pixelFormat;
    pixelFormat["fourcc"] = MakeValue(int64_t(fourcc));
    pixelFormat["properties"] = MakeValue(int64_t(formatProperties));
    // The still case also avoids dividing by a sampleSize of 0. Otherwise a last frame cut short
    // counts as one: 10 units at 4 a frame give 3.
    const int64_t count = still ? 1 : (duration + sampleSize - 1) / sampleSize;
    for (int64_t n = 0; n < count; ++n)
    {
        std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        int64_t got = session.AskInteger(
            "GetMovieVideo", Array{MakeValue(opened->id), MakeValue(block), MakeValue(n * sampleSize),
                                   MakeValue(pixelFormat), MakeValue(width), MakeValue(height)});
        const std::vector<uint8_t> bytes = ClientSession::TakeBlock(block);
        const size_t pixels = size_t(width) * size_t(height);
        const size_t bytesPerPixel = deep ? 8 : 4;
        // The size is checked before any pixel is read, since the loop below trusts it. A
        // 1920x1080 frame needs 8294464 bytes, or 16588864 in AR15; a larger block is accepted.
        if (got != 0 || bytes.size() < 64 + pixels * bytesPerPixel)
            throw Failure(kServerFailed, "GetMovieVideo answered " + std::to_string(got) + " for frame " +
                                             std::to_string(n) + " with " + std::to_string(bytes.size()) +
                                             " bytes");
        // The block's rows are its minimum row bytes: the pixels follow the 64-byte header directly.
        std::vector<uint8_t> rgba(pixels * 4);
        const uint8_t* p = bytes.data() + 64;
        for (size_t i = 0; i < pixels; ++i)
        {
            uint8_t a, r, g, b;
            if (deep)
            {
                uint16_t c[4];
                // Copied out rather than read through a cast pointer, which would break the
                // alignment and aliasing rules. The four values are in the machine's byte order.
                std::memcpy(c, p + i * 8, 8);
                // Full scale is 32768, not 65535. Larger values are clamped, and adding 16384
                // rounds to the nearest: 16384 becomes 128 and 32768 becomes 255.
                auto to8 = [](uint16_t v)
                { return uint8_t((std::min<uint32_t>(v, 32768u) * 255u + 16384u) / 32768u); };
                a = to8(c[0]), r = to8(c[1]), g = to8(c[2]), b = to8(c[3]);
            }
            else if (fourcc == 0x41524742u)
                a = p[i * 4], r = p[i * 4 + 1], g = p[i * 4 + 2], b = p[i * 4 + 3];
            else
                b = p[i * 4], g = p[i * 4 + 1], r = p[i * 4 + 2], a = p[i * 4 + 3];
            // The order the PNG writer takes, whatever the source format; alpha is copied as it is
            // and the colours are not multiplied by it.
            rgba[i * 4] = r, rgba[i * 4 + 1] = g, rgba[i * 4 + 2] = b, rgba[i * 4 + 3] = a;
        }
        char name[32];
        // Five digits keep the names in frame order up to frame 99999; later ones just grow
        // longer. Even 19 digits make 30 characters with the terminator, which fits the buffer.
        std::snprintf(name, sizeof name, "frame-%05lld.png", static_cast<long long>(n));
        const std::string out = (std::filesystem::path(line.out) / name).string();
        if (!WriteRgbaPng(out, rgba, uint32_t(width), uint32_t(height)))
            throw Failure(kErrorReply, "could not write " + out);
    }
    std::cout << "wrote " << count << " frames of " << width << "x" << height << " to " << line.out
              << std::endl;

    session.CloseMovie(opened->id);
    return kSucceeded;
}
} // namespace KestrelClient
