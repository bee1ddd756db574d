#pragma once
// Fixture files made by the ffmpeg command line in a folder of the test's own, and what ffprobe and
// ffmpeg say about them.
#include "support/TempDir.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ImporterTest
{

class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-importers") {}
};

// Runs a shell command; its standard output, or nothing when it fails.
bool Run(const std::string& command, std::string* output = nullptr);

// ffmpeg with `arguments` writing `path` (quiet, overwriting); false when it failed.
bool MakeWithFfmpeg(const std::string& arguments, const std::string& path);

struct ProbedPacket
{
    int64_t pos = -1;
    uint32_t size = 0;
    std::string hash; // ffprobe's adler32 of the packet's data, hex
    bool key = false;
};

struct ProbedStream
{
    std::string codecType; // "video", "audio"
    std::string codecName;
    double duration = 0;
    double startTime = 0;
    std::string rFrameRate;
    int sampleRate = 0;
    int channels = 0;
    std::vector<ProbedPacket> packets;
};

// ffprobe's streams of `path`, each with its packets.
std::vector<ProbedStream> Probe(const std::string& path);

std::vector<uint8_t> ReadFile(const std::string& path);
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, size_t size);

// The adler32 of the bytes as ffprobe prints it.
std::string Adler32Hex(const std::vector<uint8_t>& bytes);

} // namespace ImporterTest
