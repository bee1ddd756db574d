#pragma once
// Fixture frames made by the ffmpeg command line, and picture comparison.
#include "QuickTime/ICMCompression.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace CompressionTest
{
inline constexpr OSType C(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

inline bool RunShell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

inline bool HasEncoder(const char* name)
{
    return RunShell(std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' ") + name + " '");
}

inline std::string TempPath(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kestrel-icm-" + std::to_string(getpid()) + "-" + name;
}

// `frames` frames of ffmpeg's moving test picture at the size, written by ffmpeg with `output` options
// (a raw pixel format, or a raw codec such as v210).
inline std::vector<uint8_t> FixtureFrames(int width, int height, int frames, const std::string& output)
{
    std::string path =
        TempPath(std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(frames) + "-" +
                 std::to_string(std::hash<std::string>()(output)) + ".raw");
    std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) + " " + output +
        " -f rawvideo " + path;
    if (!RunShell(command))
        return {};
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

// PSNR of the colour channels of two 32-bit ARGB pictures (rows of 4 x width bytes in `a`, of
// `strideB` bytes in `b`).
inline double ArgbPSNR(const uint8_t* a, const uint8_t* b, size_t strideB, int width, int height)
{
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 1; c < 4; ++c)
            {
                double d = double(a[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)]) -
                           double(b[size_t(y) * strideB + size_t(x) * 4 + size_t(c)]);
                sum += d * d;
            }
    double mse = sum / (double(width) * height * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}
} // namespace CompressionTest
