/*
 * Makes media files with ffmpeg and describes them through ffprobe, giving importer tests an
 * independent account of streams and packets. Commands go through Run, which captures their text;
 * Probe splits ffprobe's compact lines into named fields and builds streams first, then attaches
 * packets to them. ReadRange and Adler32Hex let a test take the bytes at a packet's position and
 * compare their checksum with the one ffprobe reported.
 */
#include "ImporterFixtures.h"
#include "support/Commands.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ImporterTest
{

// The captured text is handed over even when the command fails; a null output discards it.
bool Run(const std::string& command, std::string* output)
{
    std::string text;
    bool exitedWithZero = kestreltest::Capture(command, text);
    if (output)
        *output = text;
    return exitedWithZero;
}

bool MakeWithFfmpeg(const std::string& arguments, const std::string& path)
{
    return Run("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " " +
               kestreltest::Quoted(path)) &&
           std::filesystem::exists(path);
}

namespace
{
// "packet|stream_index=0|pos=36" gives two fields; the leading word has no '=' and is dropped.
// Only the first '=' splits, so a value may contain more.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::stringstream in(line);
    std::string item;
    while (std::getline(in, item, '|'))
    {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return fields;
}

// Missing and non-numeric values such as "N/A" both read as 0.
double Number(const std::map<std::string, std::string>& fields, const std::string& key)
{
    auto at = fields.find(key);
    if (at == fields.end())
        return 0;
    char* end = nullptr;
    double value = std::strtod(at->second.c_str(), &end);
    return end == at->second.c_str() ? 0 : value;
}
} // namespace

std::vector<ProbedStream> Probe(const std::string& path)
{
    std::vector<ProbedStream> streams;
    std::string text;
    if (!Run("ffprobe -v error -show_entries "
             "stream=index,codec_type,codec_name,start_time,duration,r_frame_rate,sample_rate,"
             "channels -of compact '" +
                 path + "'",
             &text))
        return streams;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("stream|", 0) != 0)
            continue;
        auto f = Fields(line);
        ProbedStream s;
        s.codecType = f["codec_type"];
        s.codecName = f["codec_name"];
        s.duration = Number(f, "duration");
        s.startTime = Number(f, "start_time");
        // Kept as text because it is a fraction: Number would stop at the slash and turn
        // "30000/1001" into 30000.
        s.rFrameRate = f["r_frame_rate"];
        s.sampleRate = int(Number(f, "sample_rate"));
        s.channels = int(Number(f, "channels"));
        streams.push_back(s);
    }
    // A failure here returns nothing at all, so a caller never sees streams without their packets.
    if (!Run("ffprobe -v error -show_data_hash adler32 -show_entries "
             "packet=stream_index,pos,size,flags,data_hash "
             "-of compact '" +
                 path + "'",
             &text))
        return {};
    // A new stream is needed because the first loop left the old one at its end.
    lines = std::stringstream(text);
    while (std::getline(lines, line))
    {
        if (line.rfind("packet|", 0) != 0)
            continue;
        auto f = Fields(line);
        // The index is used as a position in streams, which relies on ffprobe listing streams in
        // index order.
        size_t index = size_t(Number(f, "stream_index"));
        if (index >= streams.size())
            continue;
        ProbedPacket p;
        // -1 marks an unknown position, since 0 would look like a real offset.
        p.pos = f["pos"] == "N/A" ? -1 : int64_t(Number(f, "pos"));
        p.size = uint32_t(Number(f, "size"));
        p.hash = f["data_hash"];
        p.key = f["flags"].find('K') != std::string::npos;
        streams[index].packets.push_back(p);
    }
    return streams;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, size_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(size);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
    // A range running past the end of the file returns just the bytes that were read.
    if (size_t(in.gcount()) != size)
        bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// Uses ffprobe's spelling so the strings compare directly. For the bytes of "abc", a ends at 295
// and b at 589, giving "adler32:024d0127".
std::string Adler32Hex(const std::vector<uint8_t>& bytes)
{
    uint32_t a = 1, b = 0;
    for (uint8_t byte : bytes)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    char text[32];
    std::snprintf(text, sizeof text, "adler32:%08x", (b << 16) | a);
    return text;
}

} // namespace ImporterTest
