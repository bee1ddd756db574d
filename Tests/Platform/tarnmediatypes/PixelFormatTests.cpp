/*
 * Pins down how a pixel format is encoded and what is computed from it. A format is a pair: a
 * four-character code packed into 32 bits, and a properties word of bit fields for colour model,
 * matrix, alpha, row order, packing and bit depth. The tests go from the code, to the properties,
 * to the sizes derived from both. Most are tables of literal values, so changing a constant or
 * moving a bit field shows up as a mismatch. The last test runs the ffmpeg command, which has to
 * be on the path, and compares frame sizes with the files it writes.
 */
#include "tarnmediatypes/PixelFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

using namespace tarnmediatypes;

TEST(PixelFormatCodes, FirstCharacterIsTheMostSignificantByte)
{
    EXPECT_EQ(MakeFourCC('v', 'i', 'd', 'e'), 0x76696465u);
    EXPECT_EQ(kPixelFormat_V210_422_10u.fourcc, 0x76323130u);
    // The fourth character here is a space, 0x20, which fills the low byte; a three-letter code
    // still takes all four bytes.
    EXPECT_EQ(kPixelFormat_NTSCDV25.fourcc, 0x64766320u);
}

TEST(PixelFormatCodes, NamedFormatsAreDistinctAndNoneIsPassThrough)
{
    // The key needs both words: the plain and the _709 variant of UYVY share the code 0x55595659
    // and differ only in their properties, 0x84108 against 0x88108.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const NamedPixelFormat& named : GetNamedPixelFormats())
    {
        EXPECT_TRUE(seen.insert({named.format.fourcc, named.format.properties}).second) << named.name;
        EXPECT_FALSE(IsPassThroughPixelFormat(named.format)) << named.name;
        EXPECT_NE(named.format.properties, kPixelFormatProperties_Unspecified) << named.name;
        // The properties take the low 20 bits only, so the upper twelve have to stay zero.
        EXPECT_EQ(named.format.properties & 0xFFF00000u, 0u) << named.name << ": reserved bits";
    }
    EXPECT_EQ(seen.size(), 18u);
}

TEST(PixelFormatCodes, CompressedPassThroughIsTheLastCharacterAtOrUnderscore)
{
    const struct
    {
        // Only the low byte of the code decides. 0x40 is '@' and 0x5F is '_', so the bare value
        // 0x40 counts, while 0x4000 has the '@' one byte higher and does not. Reversing the
        // characters of a pass-through code makes it an ordinary one.
        uint32_t fourcc;
        bool passThrough;
    } cases[] = {
        {MakeFourCC('n', 'c', 'p', '@'), true},
        {MakeFourCC('h', '4', 'p', '@'), true},
        {MakeFourCC('x', 'y', 'z', '_'), true},
        {MakeFourCC('@', 'p', 'c', 'n'), false},
        {MakeFourCC('a', 'p', 'c', 'n'), false},
        {MakeFourCC('v', '2', '1', '0'), false},
        {0x40u, true},
        {0x5Fu, true},
        {0x4000u, false},
        {0u, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPassThroughPixelFormat(PixelFormat{c.fourcc, kPixelFormatProperties_Encoded}),
                  c.passThrough)
            << std::hex << c.fourcc;
}

TEST(PixelFormatProperties, BitFieldsHoldTheValuesTheRendererTests)
{
    // The defaults and every named format are top-down; only RGB in its native order is bottom-up.
    EXPECT_EQ(kPixelFormatProperties_Unspecified, 0x3c000u);
    EXPECT_FALSE(IsBottomUpPixelFormat(kPixelFormatProperties_Unspecified));
    for (const NamedPixelFormat& named : GetNamedPixelFormats())
        EXPECT_FALSE(IsBottomUpPixelFormat(named.format.properties)) << named.name;

    const PixelFormatProperties bottomUpBGRA =
        MakePixelFormatProperties(kColourModel_RGB, kColourMatrix_None, kAlpha_Straight, kRowOrder_Native,
                                  kComponentLayout_Interleaved4, 8);
    const struct
    {
        // Bottom-up needs three things at once: model bits 0xC0000 equal to 0x40000 (RGB),
        // row-order bits 0xC00 equal to zero, and some bit set in the packing field 0x380. 0x40480
        // fails on the second, 0x40000 on the third. 0x7c380 passes although its matrix bits
        // 0x3C000 are all set.
        PixelFormatProperties properties;
        bool bottomUp;
    } cases[] = {
        {bottomUpBGRA, true}, {kPixelFormat_BGRA_4444_8u.properties, false},
        {0x40080u, true},  // RGB, native order, some packing
        {0x40000u, false}, // RGB without packing
        {0x40480u, false}, // RGB, explicit order
        {0x80080u, false}, // Y'CbCr
        {0xC0080u, false}, // encoded
        {0x7c380u, true},  // other fields do not matter
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBottomUpPixelFormat(c.properties), c.bottomUp) << std::hex << c.properties;

    // Checks the three conditions on the word that MakePixelFormatProperties built, so a shifted
    // field is caught here even if the predicate had shifted along with it.
    EXPECT_EQ(bottomUpBGRA & 0xC0000u, 0x40000u);
    EXPECT_EQ(bottomUpBGRA & 0xC00u, 0u);
    EXPECT_NE(bottomUpBGRA & 0x380u, 0u);
}

TEST(PixelFormatProperties, NamedFormatsHaveTheDocumentedWords)
{
    const struct
    {
        PixelFormat format;
        uint32_t fourcc;
        // Worked example: 0x41488 is 0x40000 RGB, 0x1000 straight alpha, 0x400 explicit row order,
        // 0x80 packing and 8 bits. The 15-bit formats end in F and the 10-bit ones in A. Among the
        // Y'CbCr and DV rows, 0x4000 or 0x8000 tells the two matrices apart.
        uint32_t properties;
    } cases[] = {
        {kPixelFormat_BGRA_4444_8u, 0x42475241u, 0x41488u},
        {kPixelFormat_ARGB_4444_8u, 0x41524742u, 0x41488u},
        {kPixelFormat_ARGB_4444_15u, 0x41523135u, 0x4148Fu},
        {kPixelFormat_PRGB_4444_15u, 0x50523135u, 0x4248Fu},
        {kPixelFormat_UYVY_422_8u, 0x55595659u, 0x84108u},
        {kPixelFormat_UYVY_422_8u_709, 0x55595659u, 0x88108u},
        {kPixelFormat_YUYV_422_8u, 0x59555956u, 0x84108u},
        {kPixelFormat_YUYV_422_8u_709, 0x59555956u, 0x88108u},
        {kPixelFormat_V210_422_10u, 0x76323130u, 0x8418Au},
        {kPixelFormat_V210_422_10u_709, 0x76323130u, 0x8818Au},
        {kPixelFormat_NTSCDV25, 0x64766320u, 0xC4000u},
        {kPixelFormat_PALDV25, 0x64766370u, 0xC4000u},
        {kPixelFormat_NTSCDV50, 0x6476356Eu, 0xC4000u},
        {kPixelFormat_PALDV50, 0x64763570u, 0xC4000u},
        {kPixelFormat_NTSC_DV100_1080i, 0x64766836u, 0xC8000u},
        {kPixelFormat_PAL_DV100_1080i, 0x64766835u, 0xC8000u},
        {kPixelFormat_NTSC_DV100_720p, 0x64766870u, 0xC8000u},
        {kPixelFormat_PAL_DV100_720p, 0x64766871u, 0xC8000u},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.format.fourcc, c.fourcc) << std::hex << c.fourcc;
        EXPECT_EQ(c.format.properties, c.properties) << std::hex << c.fourcc;
    }
    // Encoded model 0xC0000 together with a fully set matrix field 0x3C000, the same matrix bits
    // that make up the unspecified word.
    EXPECT_EQ(kPixelFormatProperties_Encoded, 0xFC000u);
}

TEST(PixelFormatLayout, MinimumRowBytesFollowTheLayout)
{
    const struct
    {
        PixelFormat format;
        uint32_t width;
        // UYVY stores two pixels in four bytes, so an odd width rounds up: 721 pixels need 361
        // pairs, 1444 bytes. V210 rows grow in blocks of 48 pixels and 128 bytes: 1920 / 48 = 40
        // blocks, 5120 bytes, and a single pixel still takes 128. Encoded formats have no rows and
        // give 0.
        uint32_t rowBytes;
    } cases[] = {
        {kPixelFormat_BGRA_4444_8u, 720, 2880},
        {kPixelFormat_ARGB_4444_15u, 720, 5760},
        {kPixelFormat_UYVY_422_8u, 720, 1440},
        {kPixelFormat_UYVY_422_8u, 721, 1444},
        {kPixelFormat_YUYV_422_8u_709, 1920, 3840},
        {kPixelFormat_V210_422_10u, 1920, 5120},
        {kPixelFormat_V210_422_10u, 720, 1920},
        {kPixelFormat_V210_422_10u, 1, 128},
        {kPixelFormat_NTSCDV25, 720, 0},
        {PixelFormat{MakeFourCC('a', 'b', 'c', '@'), kPixelFormatProperties_Encoded}, 720, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetMinimumRowBytes(c.format, c.width), c.rowBytes)
            << std::hex << c.format.fourcc << std::dec << " " << c.width;
}

// The DV frame sizes must be what a real DV stream holds: ffmpeg writes raw DV files, frame after frame.
TEST(PixelFormatLayout, DVFrameSizesMatchStreamsWrittenByFfmpeg)
{
    namespace fs = std::filesystem;
    // The clock value in the name keeps runs on the same machine from sharing a directory.
    const fs::path dir =
        fs::temp_directory_path() /
        ("kestrel_dv_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const struct
    {
        PixelFormat format;
        // The stored raster, not the displayed one: the DV100 formats keep fewer samples per line,
        // such as 960 for 720p. Size, rate and chroma layout together have to fit a DV profile
        // that the encoder knows.
        const char* size;
        const char* rate;
        const char* pixfmt;
    } cases[] = {
        {kPixelFormat_NTSCDV25, "720x480", "30000/1001", "yuv411p"},
        {kPixelFormat_PALDV25, "720x576", "25", "yuv420p"},
        {kPixelFormat_NTSCDV50, "720x480", "30000/1001", "yuv422p"},
        {kPixelFormat_PALDV50, "720x576", "25", "yuv422p"},
        {kPixelFormat_NTSC_DV100_1080i, "1280x1080", "30000/1001", "yuv422p"},
        {kPixelFormat_PAL_DV100_1080i, "1440x1080", "25", "yuv422p"},
        {kPixelFormat_NTSC_DV100_720p, "960x720", "60000/1001", "yuv422p"},
        {kPixelFormat_PAL_DV100_720p, "960x720", "50", "yuv422p"},
    };
    for (const auto& c : cases)
    {
        // One file name serves every case; the -y option lets ffmpeg overwrite the previous
        // stream.
        const fs::path file = dir / "frames.dv";
        const std::string command = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=") +
                                    c.size + ":rate=" + c.rate + " -frames:v 3 -pix_fmt " + c.pixfmt +
                                    " -c:v dvvideo -f dv '" + file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // A raw DV file has no header or index, so three frames are exactly three times the frame
        // size. For NTSC DV25 that is 3 * 120000 = 360000 bytes.
        EXPECT_EQ(fs::file_size(file), 3u * GetDVFrameByteSize(c.format)) << c.size << " at " << c.rate;
    }
    // A format that is not DV has no fixed frame size and reports 0.
    EXPECT_EQ(GetDVFrameByteSize(kPixelFormat_UYVY_422_8u), 0u);
    fs::remove_all(dir);
}
