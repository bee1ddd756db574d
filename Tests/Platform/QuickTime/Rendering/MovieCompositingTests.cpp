// Drawing movies of two video tracks: a full-frame track and a small inset track, both solid colours made
// by ffmpeg, whose track headers ('tkhd') and video media headers ('vmhd') are patched for layer, placement,
// enabled flag and graphics mode. The pixels drawn inside and outside the inset say which track is in front.
#include "MovieFixtures.h"

#include "Pixmill/Pixmill.h"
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

constexpr int kWidth = 192, kHeight = 108;         // the full-frame track
constexpr int kInsetWidth = 64, kInsetHeight = 36; // the inset track
constexpr int kInsetLeft = 100, kInsetTop = 50;    // where the inset is moved to by its matrix

struct Rgb
{
    int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255};

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

void PutBE(std::vector<uint8_t>& d, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        d[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Offsets of the atoms of `type` in file order (the type's offset minus 4: the atom's start).
std::vector<size_t> AtomsOf(const std::vector<uint8_t>& d, const char* type)
{
    std::vector<size_t> found;
    for (size_t i = 4; i + 4 <= d.size(); ++i)
        if (std::memcmp(&d[i], type, 4) == 0)
            found.push_back(i - 4);
    return found;
}

struct TrackPatch
{
    bool enabled;
    int16_t layer;
    int32_t left, top; // translation in pixels
    uint16_t graphicsMode;
    bool quarterTurn = false; // turned a quarter clockwise: (x, y) goes to (left - y, top + x)
};

// Patches the tracks' headers in file order (version 0 'tkhd'; ffmpeg writes those).
bool PatchTracks(const std::string& path, const std::vector<TrackPatch>& patches)
{
    std::vector<uint8_t> d = ReadBytes(path);
    const std::vector<size_t> tkhd = AtomsOf(d, "tkhd"), vmhd = AtomsOf(d, "vmhd");
    if (tkhd.size() != patches.size() || vmhd.size() != patches.size())
        return false;
    for (size_t i = 0; i < patches.size(); ++i)
    {
        const size_t t = tkhd[i];
        if (d[t + 8] != 0)
            return false;
        PutBE(d, t + 9, patches[i].enabled ? 3 : 2, 3);
        PutBE(d, t + 40, uint16_t(patches[i].layer), 2);
        PutBE(d, t + 42, 0, 2); // no alternate group
        PutBE(d, t + 48 + 24, uint32_t(patches[i].left * 65536), 4);
        PutBE(d, t + 48 + 28, uint32_t(patches[i].top * 65536), 4);
        PutBE(d, vmhd[i] + 12, patches[i].graphicsMode, 2);
        if (patches[i].quarterTurn)
        {
            PutBE(d, t + 48, 0, 4);
            PutBE(d, t + 52, 0x10000, 4);
            PutBE(d, t + 60, uint32_t(-0x10000), 4);
            PutBE(d, t + 64, 0, 4);
        }
    }
    return WriteBytes(path, d);
}

struct Inset
{
    const char* source; // lavfi source of the inset, before its format filter
    const char* pixFmt; // the inset's pixel format as png stores it
    const char* duration;
};

// A movie of the red full frame (0.6 s) and the inset; with `insetFirst` the inset is the movie's first
// track. Empty when ffmpeg failed.
std::string MakeMovie(const TempDir& dir, const std::string& name, const Inset& inset, bool insetFirst)
{
    const std::string path = dir.File(name);
    const std::string full = "-f lavfi -t 0.6 -i color=c=red:size=192x108:rate=10";
    const std::string small = std::string("-f lavfi -t ") + inset.duration + " -i \"" + inset.source +
                              ":size=64x36:rate=10,format=" + inset.pixFmt + "\"";
    const std::string command = "ffmpeg -v error -y " +
                                (insetFirst ? small + " " + full : full + " " + small) +
                                " -map 0 -map 1 -c:v png " + Quoted(path);
    return Run(command) == 0 ? path : std::string();
}

struct Drawn
{
    OSErr err = -1;
    OSType format = 0;
    int width = 0, height = 0;
    long rowBytes = 0;
    std::vector<uint8_t> pixels; // as the world holds them
    std::vector<uint8_t> argb;   // the same taken to packed 8-bit ARGB
    Rgb At(int x, int y) const
    {
        const uint8_t* p = argb.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
        return {p[1], p[2], p[3]};
    }
};

// Draws the movie at `seconds` into a new world of `format` and the given size.
Drawn Draw(const std::string& path, double seconds, OSType format, int width, int height)
{
    Drawn drawn;
    Movie movie = nullptr;
    GWorldPtr world = nullptr;
    Handle ref = nullptr;
    OSType type = 0;
    if (QTNewDataReferenceFromFullPath(path.c_str(), kQTNativeDefaultPathStyle, 0, &ref, &type) != noErr)
        return drawn;
    OSErr err = NewMovieFromDataRef(&movie, short(newMovieDontAskUnresolvedDataRefs), nullptr, ref, type);
    DisposeHandle(ref);
    Rect bounds;
    SetRect(&bounds, 0, 0, short(width), short(height));
    if (err == noErr && QTNewGWorld(&world, format, &bounds, nullptr, nullptr, 0) == noErr)
    {
        SetMovieGWorld(movie, world, nullptr);
        SetMovieTimeValue(movie, TimeValue(std::lround(seconds * GetMovieTimeScale(movie))));
        MoviesTask(movie, 0);
        drawn.err = GetMoviesError();
        PixMapHandle pixMap = GetGWorldPixMap(world);
        drawn.format = format;
        drawn.width = width;
        drawn.height = height;
        drawn.rowBytes = QTGetPixMapHandleRowBytes(pixMap);
        const auto* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pixMap));
        drawn.pixels.assign(base, base + drawn.rowBytes * height);
        drawn.argb.resize(size_t(width) * size_t(height) * 4);
        if (PM_Convert(base, drawn.rowBytes,
                       format == k32ARGBPixelFormat ? kPMPixelFormat_ARGB_8u : PM_PixelFormat(format),
                       drawn.argb.data(), ptrdiff_t(width) * 4, kPMPixelFormat_ARGB_8u, width, height,
                       1) != kPM_NoError)
            drawn.err = -1;
    }
    DisposeMovie(movie);
    DisposeGWorld(world);
    return drawn;
}

void ExpectColour(const Drawn& drawn, int x, int y, Rgb expected, const std::string& where)
{
    // Y'CbCr worlds take the colours through their matrix and back.
    const int tolerance = drawn.format == k32ARGBPixelFormat ? 3 : 6;
    const Rgb got = drawn.At(x, y);
    EXPECT_NEAR(got.r, expected.r, tolerance) << where << " at " << x << "," << y;
    EXPECT_NEAR(got.g, expected.g, tolerance) << where << " at " << x << "," << y;
    EXPECT_NEAR(got.b, expected.b, tolerance) << where << " at " << x << "," << y;
}

const Inset kOpaqueBlue{"color=c=blue", "rgb24", "0.6"};

struct LayerCase
{
    const char* name;
    Inset inset;
    bool insetFirst;
    TrackPatch full, small;
    double seconds;
    OSType format;
    int worldWidth, worldHeight;
    Rgb inside; // what the inset's area shows
};

// The world's pixel inside the inset's area and pixels around it, scaled to the world.
TEST(MovieCompositing, TracksAreDrawnInLayerOrderAtTheirPlaceAndOnlyWhenEnabledWithASample)
{
    TempDir dir;
    const TrackPatch back{true, 0, 0, 0, 0};
    const std::vector<LayerCase> cases = {
        {"inset in front",
         kOpaqueBlue,
         false,
         back,
         {true, -1, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kBlue},
        {"inset behind",
         kOpaqueBlue,
         false,
         back,
         {true, 1, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kRed},
        {"equal layers, full frame first",
         kOpaqueBlue,
         false,
         back,
         {true, 0, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kRed},
        {"equal layers, inset first",
         kOpaqueBlue,
         true,
         back,
         {true, 0, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kBlue},
        {"inset disabled",
         kOpaqueBlue,
         false,
         back,
         {false, -1, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kRed},
        {"inset has no sample then",
         {"color=c=blue", "rgb24", "0.2"},
         false,
         back,
         {true, -1, kInsetLeft, kInsetTop, 0},
         0.4,
         k32ARGBPixelFormat,
         kWidth,
         kHeight,
         kRed},
        {"inset in front, world half size",
         kOpaqueBlue,
         false,
         back,
         {true, -1, kInsetLeft, kInsetTop, 0},
         0.1,
         k32ARGBPixelFormat,
         kWidth / 2,
         kHeight / 2,
         kBlue},
        {"inset in front, 2vuy world",
         kOpaqueBlue,
         false,
         back,
         {true, -1, kInsetLeft, kInsetTop, 0},
         0.1,
         k2vuyPixelFormat,
         kWidth,
         kHeight,
         kBlue},
        {"inset behind, 2vuy world",
         kOpaqueBlue,
         false,
         back,
         {true, 1, kInsetLeft, kInsetTop, 0},
         0.1,
         k2vuyPixelFormat,
         kWidth,
         kHeight,
         kRed},
    };
    int n = 0;
    for (const LayerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = MakeMovie(dir, "m" + std::to_string(n++) + ".mov", c.inset, c.insetFirst);
        ASSERT_FALSE(path.empty());
        const std::vector<TrackPatch> patches = c.insetFirst ? std::vector<TrackPatch>{c.small, c.full}
                                                             : std::vector<TrackPatch>{c.full, c.small};
        ASSERT_TRUE(PatchTracks(path, patches));
        const Drawn drawn = Draw(path, c.seconds, c.format, c.worldWidth, c.worldHeight);
        ASSERT_EQ(drawn.err, noErr);
        // Movie coordinates to world pixels.
        const double sx = double(c.worldWidth) / kWidth, sy = double(c.worldHeight) / kHeight;
        auto at = [&](int x, int y, Rgb expected, const char* where)
        { ExpectColour(drawn, int(x * sx), int(y * sy), expected, where); };
        at(kInsetLeft + kInsetWidth / 2, kInsetTop + kInsetHeight / 2, c.inside, "inset centre");
        at(kInsetLeft + 2, kInsetTop + 2, c.inside, "inset top left");
        at(kInsetLeft + kInsetWidth - 3, kInsetTop + kInsetHeight - 3, c.inside, "inset bottom right");
        at(20, 20, kRed, "top left of the frame");
        at(kInsetLeft - 4, kInsetTop + 10, kRed, "left of the inset");
        at(kInsetLeft + kInsetWidth + 4, kInsetTop + 10, kRed, "right of the inset");
        at(kInsetLeft + 10, kInsetTop - 4, kRed, "above the inset");
        at(kWidth - 4, kHeight - 4, kRed, "bottom right of the frame");
    }
}

// The movie box shrinks to the tracks that are enabled; a world of the full frame's size then shows the
// inset alone, filling it.
TEST(MovieCompositing, AMovieWhoseOnlyEnabledTrackIsTheInsetShowsItOverTheWholeWorld)
{
    TempDir dir;
    const std::string path = MakeMovie(dir, "inset-only.mov", kOpaqueBlue, false);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(PatchTracks(path, {{false, 0, 0, 0, 0}, {true, -1, kInsetLeft, kInsetTop, 0}}));
    const Drawn drawn = Draw(path, 0.1, k32ARGBPixelFormat, kWidth, kHeight);
    ASSERT_EQ(drawn.err, noErr);
    ExpectColour(drawn, 2, 2, kBlue, "top left");
    ExpectColour(drawn, kWidth - 3, kHeight - 3, kBlue, "bottom right");
}

// A turned inset lands where its turned bounds are: 36 pixels wide and 64 high, left of its translation.
TEST(MovieCompositing, ATurnedInsetCoversItsTurnedBounds)
{
    TempDir dir;
    const std::string path = MakeMovie(dir, "turned.mov", kOpaqueBlue, false);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(PatchTracks(path, {{true, 0, 0, 0, 0}, {true, -1, 136, 20, 0, true}}));
    for (OSType format : {OSType(k32ARGBPixelFormat), OSType(k2vuyPixelFormat)})
    {
        const Drawn drawn = Draw(path, 0.1, format, kWidth, kHeight);
        ASSERT_EQ(drawn.err, noErr);
        ExpectColour(drawn, 118, 52, kBlue, "inside");
        ExpectColour(drawn, 102, 82, kBlue, "inside, bottom left");
        ExpectColour(drawn, 140, 52, kRed, "right of the turned bounds");
        ExpectColour(drawn, 118, 90, kRed, "below the turned bounds");
        ExpectColour(drawn, 118, 16, kRed, "above the turned bounds");
    }
}

// Areas no enabled track covers are black: the full frame moved right by 40 pixels leaves a strip.
TEST(MovieCompositing, AreasNoTrackCoversAreBlack)
{
    TempDir dir;
    const std::string path = MakeMovie(dir, "strip.mov", kOpaqueBlue, false);
    ASSERT_FALSE(path.empty());
    // The movie box runs from the inset's left (0) to the full frame's right (232).
    ASSERT_TRUE(PatchTracks(path, {{true, 0, 40, 0, 0}, {true, -1, 0, 0, 0}}));
    const Drawn drawn = Draw(path, 0.1, k32ARGBPixelFormat, 232, kHeight);
    ASSERT_EQ(drawn.err, noErr);
    ExpectColour(drawn, 10, 10, kBlue, "inset");
    ExpectColour(drawn, 20, 80, {0, 0, 0}, "uncovered strip");
    ExpectColour(drawn, 100, 80, kRed, "full frame");
    EXPECT_EQ(drawn.pixels[size_t(80 * drawn.rowBytes + 20 * 4)], 0xFF) << "black is opaque";
}

struct AlphaCase
{
    const char* name;
    const char* source; // the inset's colour, alpha 0.5
    uint16_t graphicsMode;
    Rgb inside;
};

// A half-transparent inset over red: alpha modes mix by the picture's alpha, copy ignores it. Blue at half
// alpha, stored straight, premultiplied against black or against white, all give the same mix.
TEST(MovieCompositing, GraphicsModesLayTheInsetOverTheFrameByItsAlpha)
{
    TempDir dir;
    const std::vector<AlphaCase> cases = {
        {"copy", "color=c=blue@0.5", 0, kBlue},
        {"dither copy", "color=c=blue@0.5", 0x40, kBlue},
        {"straight alpha", "color=c=blue@0.5", 0x100, {128, 0, 128}},
        {"premultiplied black", "color=c=0x000080@0.5", 0x102, {128, 0, 128}},
        {"premultiplied white", "color=c=0x8080FF@0.5", 0x101, {128, 0, 128}},
        {"blend draws as copy", "color=c=blue@0.5", 0x20, kBlue},
    };
    int n = 0;
    for (const AlphaCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            MakeMovie(dir, "a" + std::to_string(n++) + ".mov", {c.source, "rgba", "0.6"}, false);
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(
            PatchTracks(path, {{true, 0, 0, 0, 0}, {true, -1, kInsetLeft, kInsetTop, c.graphicsMode}}));
        for (OSType format : {OSType(k32ARGBPixelFormat), OSType(k2vuyPixelFormat),
                              OSType(k10BitYUV422PixelFormat), OSType(k64ARGBPixelFormat)})
        {
            const Drawn drawn = Draw(path, 0.1, format, kWidth, kHeight);
            ASSERT_EQ(drawn.err, noErr);
            ExpectColour(drawn, kInsetLeft + 30, kInsetTop + 18, c.inside, "inside");
            ExpectColour(drawn, 20, 20, kRed, "outside");
        }
    }
}
} // namespace
