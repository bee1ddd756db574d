// The DV field merge on frames made by the ffmpeg command line, its result decoded by ffmpeg again: the
// lower field shows the first frame, the upper field the second, and everything but the video blocks is
// the first frame's.
#include "Pixmill/Pixmill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class DVMerge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mDir = std::filesystem::temp_directory_path() /
               ("pixmill-dv-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    // One NTSC DV25 frame of a solid colour, with silent audio.
    std::vector<uint8_t> MakeFrame(const std::string& colour)
    {
        const std::string out = (mDir / (colour + ".dv")).string();
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=" + colour +
            ":size=720x480:rate=30000/1001 -f lavfi -i anullsrc=sample_rate=48000:channel_layout=stereo "
            "-t 0.2 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -f dv " +
            out;
        if (std::system(command.c_str()) != 0)
            return {};
        std::vector<uint8_t> bytes = ReadAll(out);
        if (bytes.size() > 120000)
            bytes.resize(120000);
        return bytes;
    }
    // The luma of a DV frame as ffmpeg decodes it.
    std::vector<uint8_t> Luma(const std::vector<uint8_t>& frame)
    {
        const std::string in = (mDir / "merged.dv").string(), out = (mDir / "merged.gray").string();
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        const std::string command = "ffmpeg -nostdin -loglevel error -y -f dv -i " + in +
                                    " -frames:v 1 -pix_fmt gray -f rawvideo " + out;
        if (std::system(command.c_str()) != 0)
            return {};
        return ReadAll(out);
    }
    std::filesystem::path mDir;
};

double MeanOfRows(const std::vector<uint8_t>& luma, int parity)
{
    double sum = 0;
    int count = 0;
    for (int y = parity; y < 480; y += 2)
        for (int x = 0; x < 720; ++x, ++count)
            sum += luma[size_t(y) * 720 + size_t(x)];
    return sum / count;
}

TEST_F(DVMerge, LowerFieldComesFromTheFirstFrameAndUpperFromTheSecond)
{
    const std::vector<uint8_t> white = MakeFrame("white"), black = MakeFrame("black");
    ASSERT_EQ(white.size(), 120000u);
    ASSERT_EQ(black.size(), 120000u);
    std::vector<uint8_t> merged(120000);
    ASSERT_EQ(PM_MergeDV(white.data(), black.data(), merged.data(), 120000, 4), merged.data());

    const std::vector<uint8_t> luma = Luma(merged);
    ASSERT_EQ(luma.size(), 720u * 480u);
    EXPECT_GT(MeanOfRows(luma, 1), 220.0); // odd rows: the lower field, from the first frame
    EXPECT_LT(MeanOfRows(luma, 0), 30.0);  // even rows: the upper field, from the second

    // Header, subcode, auxiliary and audio blocks are the first frame's, byte for byte.
    size_t otherBlocks = 0;
    for (size_t offset = 0; offset < merged.size(); offset += 80)
        if ((white[offset] >> 5) != 4)
        {
            ++otherBlocks;
            ASSERT_EQ(0, std::memcmp(&merged[offset], &white[offset], 80)) << "block at " << offset;
        }
    EXPECT_EQ(otherBlocks, 10u * 15u);
}

TEST_F(DVMerge, BuffersThatAreNotDVFramesAreRefused)
{
    std::vector<uint8_t> junk(120000, 0x55), target(120000);
    EXPECT_EQ(PM_MergeDV(junk.data(), junk.data(), target.data(), 120000, 1), nullptr);
    EXPECT_EQ(PM_MergeDV(junk.data(), junk.data(), target.data(), 1000, 1), nullptr);
    EXPECT_EQ(PM_MergeDV(nullptr, junk.data(), target.data(), 120000, 1), nullptr);
}
} // namespace
