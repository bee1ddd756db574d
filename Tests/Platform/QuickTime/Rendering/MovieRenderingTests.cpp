// Drawing movies into offscreen worlds at a requested gamma level: pictures of ffmpeg-made movies whose
// description states their gamma, drawn through the gamma transfer and compared with ffmpeg's own decode
// taken through the same transfer; the level the world reports is the one its pixels have.
#include "MovieFixtures.h"

#include "QuickTime/MovieRendering.h"
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/QDOffscreen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
using namespace ImportTest;

constexpr int kWidth = 192, kHeight = 108;

struct OpenedMovie
{
    Movie movie = nullptr;
    GWorldPtr world = nullptr;
    ~OpenedMovie()
    {
        DisposeMovie(movie);
        DisposeGWorld(world);
    }
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Draws frame 0 of the movie into a new 32-bit ARGB world asking for `gamma`; the world's rows packed.
std::vector<uint8_t> Draw(const std::string& path, Fixed gamma, Fixed& outReported)
{
    OpenedMovie opened;
    Handle ref = nullptr;
    OSType type = 0;
    if (QTNewDataReferenceFromFullPath(path.c_str(), kQTNativeDefaultPathStyle, 0, &ref, &type) != noErr)
        return {};
    const OSErr err =
        NewMovieFromDataRef(&opened.movie, short(newMovieDontAskUnresolvedDataRefs), nullptr, ref, type);
    DisposeHandle(ref);
    Rect bounds;
    SetRect(&bounds, 0, 0, kWidth, kHeight);
    if (err != noErr || QTNewGWorld(&opened.world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
        return {};
    PixMapHandle pixMap = GetGWorldPixMap(opened.world);
    EXPECT_EQ(QTSetPixMapHandleRequestedGammaLevel(pixMap, gamma), noErr);
    SetMovieGWorld(opened.movie, opened.world, nullptr);
    SetMovieTimeValue(opened.movie, 0);
    MoviesTask(opened.movie, 0);
    EXPECT_EQ(GetMoviesError(), noErr);
    outReported = QTGetPixMapHandleGammaLevel(pixMap);
    const auto* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pixMap));
    const long rowBytes = QTGetPixMapHandleRowBytes(pixMap);
    std::vector<uint8_t> pixels;
    for (int y = 0; y < kHeight; ++y)
        pixels.insert(pixels.end(), base + y * rowBytes, base + y * rowBytes + kWidth * 4);
    return pixels;
}

TEST(MovieRenderingGamma, PicturesAreBroughtFromTheirStatedGammaToTheRequestedOneAndReportIt)
{
    TempDir dir;
    const std::string source = "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v png -pix_fmt rgba";
    const std::string stated =
        MakeFfmpegMovie(dir.Path(), {"stated.mov", (source + " -movflags +write_gama -mov_gamma 1.8").c_str(),
                                     "png ", false, false});
    const std::string unstated =
        MakeFfmpegMovie(dir.Path(), {"unstated.mov", source.c_str(), "png ", false, false});
    ASSERT_FALSE(stated.empty());
    ASSERT_FALSE(unstated.empty());
    const std::string out = dir.File("decoded.raw");
    ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(stated) +
                              " -frames:v 1 -pix_fmt argb -f rawvideo " + Quoted(out) + " </dev/null"),
              0);
    const std::vector<uint8_t> decoded = ReadFile(out);
    ASSERT_EQ(decoded.size(), size_t(kWidth * kHeight * 4));

    constexpr Fixed k18 = 0x1CCCD, kOne = 0x10000, k25 = 0x28000;
    struct Case
    {
        const char* name;
        bool statesGamma;
        Fixed requested;
        Fixed reported;  // what the world says its pixels are at
        double exponent; // of the transfer from ffmpeg's decode; 1 for none
    };
    const Case cases[] = {
        {"to 1.0", true, kOne, kOne, double(k18) / double(kOne)},
        {"to 2.5", true, k25, k25, double(k18) / double(k25)},
        {"at the source's own level", true, k18, k18, 1.0},
        {"at the source level", true, kQTUseSourceGammaLevel, k18, 1.0},
        {"with no level asked for", true, 0, k18, 1.0},
        {"from a picture that does not state its gamma", false, kOne, 0, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixed reported = -2;
        const std::vector<uint8_t> drawn = Draw(c.statesGamma ? stated : unstated, c.requested, reported);
        ASSERT_EQ(drawn.size(), decoded.size());
        EXPECT_EQ(reported, c.reported);
        std::vector<uint8_t> expected = decoded;
        if (c.exponent != 1.0)
            for (size_t i = 0; i < expected.size(); ++i)
                if (i % 4 != 0)
                    expected[i] =
                        uint8_t(std::trunc(std::pow(expected[i] / 255.0, c.exponent) * 255.0 + 0.5));
        size_t differing = 0;
        for (size_t i = 0; i < drawn.size(); ++i)
            differing += drawn[i] != expected[i];
        EXPECT_EQ(differing, 0u);
        // The transfer really changes the picture (mid greys move).
        if (c.exponent != 1.0)
        {
            EXPECT_NE(drawn, decoded);
        }
    }
}
} // namespace
