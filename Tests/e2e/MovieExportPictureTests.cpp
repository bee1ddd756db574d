// Movie export pictures over the socket: every client pixel format (row order and padded rows included) into
// every export route (compressed from 8-bit, 16-bit and Y'CbCr buffers, native samples, passed-through
// samples), at small, odd and HD sizes and both matrices. Each written movie is decoded by ffmpeg as it is
// tagged and compared with the pictures published, frame by frame.
#include "ExportClient.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

using MovieExportPictures = ServerProcessTest;

constexpr uint32_t kRowOrderTopDown = 0x400;
constexpr uint32_t kEncodedProperties = 0x000FC000;

enum class Layout
{
    BGRA,
    ARGB,
    AR15,
    AR16,
    UYVY,
    YUYV,
    V210,
    DNxHD, // samples of an ffmpeg-made DNxHD movie, fetched from the server as a client does
};

// The frames a client publishes.
struct ClientForm
{
    Layout layout;
    bool bottomUp;  // RGB rows stored bottom row first (row order 0)
    int padding;    // bytes beyond the minimum at the end of every row
    bool bt709;     // the matrix of Y'CbCr frames
    bool withAlpha; // the pictures carry a varying alpha
};

// What the export is asked to write, as the client's settings say it.
struct Route
{
    const char* codec;
    int qtPixelFormat; // the codec's buffer layout: 0 32-bit ARGB, 1 '2vuy', 2 'yuvs', 4 'b64a', 5 'v210'
    uint32_t pmPixelFormat; // the frames the export expects
    bool native;            // samples written as they are
    bool yuv;               // the export's frames are Y'CbCr
    int depth;              // video depth code
};

struct Row
{
    const char* name;
    ClientForm client;
    Route route;
    int width, height;
    double minimumPsnr; // against the published pictures, at the client's own depth
    // DV: the width the pictures are coded at when narrower than shown (the file is decoded, as tagged, to
    // the width shown), and the bytes of every sample (which says the DV system written).
    int codedWidth = 0;
    int sampleBytes = 0;
    int startCode = 0; // a size the codec cannot write is refused at the start
};

// The export formats of the image-conversion library's numbering.
constexpr uint32_t kPMARGB8 = 0x08, kPMAR16 = 0x14, kPMUYVY601 = 0x1D, kPMUYVY709 = 0x21D, kPMV210601 = 0x25,
                   kPMV210709 = 0x225;

constexpr ClientForm kARGB{Layout::ARGB, false, 0, false, false};
constexpr ClientForm kARGBAlpha{Layout::ARGB, false, 0, false, true};
constexpr ClientForm kARGBBottomUp{Layout::ARGB, true, 0, false, false};
constexpr ClientForm kBGRA{Layout::BGRA, false, 0, false, false};
constexpr ClientForm kBGRABottomUpPadded{Layout::BGRA, true, 16, false, false};
constexpr ClientForm kAR16{Layout::AR16, false, 0, false, true};
constexpr ClientForm kAR16BottomUp{Layout::AR16, true, 0, false, true};
constexpr ClientForm kAR15{Layout::AR15, false, 0, false, true};
constexpr ClientForm kUYVY601{Layout::UYVY, false, 0, false, false};
constexpr ClientForm kUYVY709{Layout::UYVY, false, 0, true, false};
constexpr ClientForm kUYVY601Padded{Layout::UYVY, false, 24, false, false};
constexpr ClientForm kYUYV709{Layout::YUYV, false, 0, true, false};
constexpr ClientForm kV210601{Layout::V210, false, 0, false, false};
constexpr ClientForm kV210709{Layout::V210, false, 0, true, false};
constexpr ClientForm kV210Padded{Layout::V210, false, 128, false, false};
constexpr ClientForm kDNxHD{Layout::DNxHD, false, 0, true, false};

constexpr Route Compressed(const char* codec)
{
    return {codec, 0, kPMARGB8, false, false, 2};
}
constexpr Route CompressedAlpha(const char* codec)
{
    return {codec, 0, kPMARGB8, false, false, 3};
}
constexpr Route Deep(const char* codec, int depth)
{
    return {codec, 4, kPMAR16, false, false, depth};
}
constexpr Route FromUYVY(const char* codec, bool bt709)
{
    return {codec, 1, bt709 ? kPMUYVY709 : kPMUYVY601, false, true, 2};
}
constexpr Route FromV210(const char* codec, bool bt709)
{
    return {codec, 5, bt709 ? kPMV210709 : kPMV210601, false, true, 2};
}
constexpr Route Native(const char* codec, uint32_t pm, int qt)
{
    return {codec, qt, pm, true, true, 2};
}

const Row kRows[] = {
    // 8-bit RGB: row orders, padding, the deep and alpha codecs.
    {"ARGB -> b64a", kARGB, Compressed("b64a"), 64, 48, 150},
    {"ARGB bottom-up -> apcn", kARGBBottomUp, Compressed("apcn"), 64, 48, 38},
    {"BGRA bottom-up padded -> jpeg", kBGRABottomUpPadded, Compressed("jpeg"), 64, 48, 29},
    {"BGRA -> avc1", kBGRA, Compressed("avc1"), 64, 48, 32},
    {"ARGB alpha -> ap4h", kARGBAlpha, CompressedAlpha("ap4h"), 64, 48, 50},
    {"ARGB alpha -> rle", kARGBAlpha, CompressedAlpha("rle "), 64, 48, 150},
    {"ARGB top-down -> apcn from bottom-up ARGB buffers",
     kARGB,
     {"apcn", 0, 0x0A, false, false, 38},
     64,
     48,
     38},
    // 16-bit: the whole range, alpha, and a frame whose layout the export's buffers do not have.
    {"AR16 -> b64a", kAR16, Deep("b64a", 5), 64, 48, 150},
    {"AR16 -> ap4h", kAR16, Deep("ap4h", 5), 64, 48, 58},
    {"AR16 -> ap4x", kAR16, Deep("ap4x", 5), 64, 48, 58},
    {"AR16 -> apch", kAR16, Deep("apch", 4), 64, 48, 40},
    {"AR16 bottom-up -> b64a", kAR16BottomUp, Deep("b64a", 5), 64, 48, 150},
    {"AR16 into 32-bit buffers -> apcn", kAR16, {"apcn", 0, kPMAR16, false, false, 38}, 64, 48, 38},
    {"AR15 -> b64a", kAR15, Deep("b64a", 5), 64, 48, 150},
    // Y'CbCr frames into Y'CbCr exports: the matrix converted to the export's.
    {"UYVY 601 -> apcn from 2vuy", kUYVY601, FromUYVY("apcn", false), 64, 48, 36},
    {"UYVY 709 -> apcn from 2vuy 601", kUYVY709, FromUYVY("apcn", false), 64, 48, 36},
    {"UYVY 601 -> apcn from 2vuy 709", kUYVY601, FromUYVY("apcn", true), 64, 48, 36},
    {"UYVY 709 -> jpeg", kUYVY709, FromUYVY("jpeg", true), 64, 48, 29},
    {"YUYV 709 -> mjpa", kYUYV709, FromUYVY("mjpa", true), 64, 48, 29},
    {"v210 709 -> apch from v210", kV210709, FromV210("apch", true), 64, 48, 39},
    // Native samples: stored as they are, padding dropped, matrix converted.
    {"UYVY 601 -> native 2vuy", kUYVY601, Native("2vuy", kPMUYVY601, 1), 64, 48, 37},
    {"UYVY 601 padded -> native 2vuy", kUYVY601Padded, Native("2vuy", kPMUYVY601, 1), 64, 48, 37},
    {"UYVY 709 -> native 2vuy 601", kUYVY709, Native("2vuy", kPMUYVY601, 1), 64, 48, 37},
    {"v210 601 -> native v210", kV210601, Native("v210", kPMV210601, 5), 64, 48, 40},
    {"v210 padded -> native v210", kV210Padded, Native("v210", kPMV210601, 5), 64, 48, 40},
    {"ARGB -> native v210 709", kARGB, Native("v210", kPMV210709, 5), 64, 48, 36},
    // Odd sizes: the last column and row as well kept as the rest.
    {"ARGB 63x47 -> apcn", kARGB, Compressed("apcn"), 63, 47, 38},
    {"ARGB 65x33 -> jpeg", kARGB, Compressed("jpeg"), 65, 33, 31},
    {"ARGB 63x47 -> mp4v", kARGB, Compressed("mp4v"), 63, 47, 30},
    {"UYVY 63x47 -> native 2vuy", kUYVY601, Native("2vuy", kPMUYVY601, 1), 63, 47, 38},
    {"UYVY 63x47 -> yuvs", kUYVY601, FromUYVY("yuvs", false), 63, 47, 38},
    {"ARGB 63x47 -> native 2vuy", kARGB, Native("2vuy", kPMUYVY601, 1), 63, 47, 38},
    {"ARGB 63x47 -> yuvs", kARGB, Compressed("yuvs"), 63, 47, 38},
    {"v210 63x47 -> native v210", kV210601, Native("v210", kPMV210601, 5), 63, 47, 39},
    {"ARGB 63x47 -> v210", kARGB, Compressed("v210"), 63, 47, 39},
    // HD from RGB: coded BT.709 and tagged so.
    {"ARGB HD -> mp4v", kARGB, Compressed("mp4v"), 256, 592, 33},
    {"ARGB HD -> CFHD", kARGB, Compressed("CFHD"), 256, 592, 36},
    {"ARGB HD -> v410", kARGB, Compressed("v410"), 256, 592, 150},
    {"ARGB HD -> 2vuy", kARGB, Compressed("2vuy"), 256, 592, 38},
    {"ARGB HD -> v210", kARGB, Compressed("v210"), 256, 592, 39},
    {"ARGB HD -> apcn", kARGB, Compressed("apcn"), 256, 592, 39},
    {"ARGB HD -> dvhq", kARGB, Compressed("dvhq"), 960, 720, 34},
    // DV from the pictures' full display size: DVCPRO HD coded narrower and shown 16:9, each code its system.
    {"ARGB 1280x720 -> dvhp", kARGB, Compressed("dvhp"), 1280, 720, 37, 960, 240000},
    {"ARGB 1280x720 -> dvhq", kARGB, Compressed("dvhq"), 1280, 720, 37, 960, 288000},
    {"ARGB 1920x1080 -> dvh6", kARGB, Compressed("dvh6"), 1920, 1080, 37, 1280, 480000},
    {"ARGB 1920x1080 -> dvh3", kARGB, Compressed("dvh3"), 1920, 1080, 37, 1280, 480000},
    {"ARGB 1920x1080 -> dvh5", kARGB, Compressed("dvh5"), 1920, 1080, 37, 1440, 576000},
    {"UYVY 709 1920x1080 -> dvh2", kUYVY709, FromUYVY("dvh2", true), 1920, 1080, 37, 1440, 576000},
    {"ARGB 720x480 -> dvc", kARGB, Compressed("dvc "), 720, 480, 39, 0, 120000},
    {"ARGB 720x576 -> dvcp", kARGB, Compressed("dvcp"), 720, 576, 41, 0, 144000},
    {"BGRA bottom-up 720x576 -> dvpp", kBGRABottomUpPadded, Compressed("dvpp"), 720, 576, 39, 0, 144000},
    {"UYVY 601 720x480 -> dv5n", kUYVY601, FromUYVY("dv5n", false), 720, 480, 41, 0, 240000},
    {"ARGB 720x576 -> dv5p", kARGB, Compressed("dv5p"), 720, 576, 41, 0, 288000},
    {"ARGB 1920x1080 -> dvhp is refused", kARGB, Compressed("dvhp"), 1920, 1080, 0, 0, 0, 19},
    {"ARGB 1440x1080 -> dvh6 is refused", kARGB, Compressed("dvh6"), 1440, 1080, 0, 0, 0, 19},
    {"ARGB 720x576 -> dvc is refused", kARGB, Compressed("dvc "), 720, 576, 0, 0, 0, 19},
    {"ARGB SD -> AVdn", kARGB, Compressed("AVdn"), 256, 144, 40},
    // Passed-through DNxHD samples, native and compressed.
    {"DNxHD pass-through -> native AVdn",
     kDNxHD,
     {"AVdn", 0, FourCC("AVd@"), true, false, 2},
     1280,
     720,
     150},
    {"DNxHD pass-through -> AVdn", kDNxHD, Compressed("AVdn"), 1280, 720, 150},
};

constexpr int kFrames = 2;

// The picture of frame `frame` as four components in 0..1 (r, g, b, a): smooth, different on every side and
// moving from frame to frame.
struct Picture
{
    int width = 0, height = 0;
    std::vector<double> rgba;
};

Picture MakePicture(int width, int height, int frame, bool alpha)
{
    Picture p{width, height, std::vector<double>(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            double* c = &p.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            c[0] = 0.1 + 0.8 * double(x) / double(std::max(1, width - 1));
            c[1] = 0.1 + 0.8 * double(y) / double(std::max(1, height - 1));
            c[2] = 0.5 + 0.35 * std::sin(2.0 * M_PI * double(x + 2 * y) / double(width) + 0.9 * frame);
            c[3] = alpha ? 0.3 + 0.7 * double(x + y) / double(width + height) : 1.0;
        }
    return p;
}

uint16_t To16(double v)
{
    return uint16_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
}
uint8_t To8(double v)
{
    return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// Y'CbCr of a colour in video range, 0..1 scale of `levels` codes (255 or 1023).
void ToYCbCr(const double* rgb, bool bt709, double& y, double& cb, double& cr)
{
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1.0 - kr - kb;
    const double luma = kr * rgb[0] + kg * rgb[1] + kb * rgb[2];
    y = luma;
    cb = (rgb[2] - luma) / (2.0 * (1.0 - kb));
    cr = (rgb[0] - luma) / (2.0 * (1.0 - kr));
}

int VideoCode(double v, bool chroma, int bits)
{
    const double scale = double(1 << (bits - 8));
    const double code = chroma ? (128.0 + 224.0 * v) * scale : (16.0 + 219.0 * v) * scale;
    return int(std::lround(std::clamp(code, 0.0, double((1 << bits) - 1))));
}

void Put16LE(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

size_t MinimumRowBytes(Layout layout, int width)
{
    switch (layout)
    {
    case Layout::AR15:
    case Layout::AR16:
        return size_t(width) * 8;
    case Layout::UYVY:
    case Layout::YUYV:
        return size_t(2 * (width + (width & 1)));
    case Layout::V210:
        return size_t((width + 47) / 48 * 128);
    default:
        return size_t(width) * 4;
    }
}

struct ClientFrame
{
    uint32_t fourcc = 0, properties = 0;
    int32_t rowBytes = 0;
    std::vector<uint8_t> pixels;
    // What the frame shows, in 16-bit components (r, g, b, a) per pixel.
    std::vector<uint16_t> shown;
};

// The frame as the client lays it out, and what it shows at the client's own precision.
ClientFrame Pack(const ClientForm& form, const Picture& p)
{
    ClientFrame f;
    const int w = p.width, h = p.height;
    const size_t stride = MinimumRowBytes(form.layout, w) + size_t(form.padding);
    f.rowBytes = int32_t(stride);
    f.pixels.assign(stride * size_t(h), 0);
    f.shown.assign(size_t(w) * size_t(h) * 4, 0);
    const auto at = [&](int x, int y) { return &p.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]; };
    const auto memoryRow = [&](int y) { return size_t(form.bottomUp ? h - 1 - y : y) * stride; };
    switch (form.layout)
    {
    case Layout::BGRA:
    case Layout::ARGB:
    case Layout::AR15:
    case Layout::AR16:
    {
        const bool bgra = form.layout == Layout::BGRA;
        f.fourcc = bgra                          ? FourCC("BGRA")
                   : form.layout == Layout::ARGB ? FourCC("ARGB")
                   : form.layout == Layout::AR15 ? FourCC("AR15")
                                                 : FourCC("AR16");
        const bool deep = form.layout == Layout::AR15 || form.layout == Layout::AR16;
        f.properties = (deep ? (form.layout == Layout::AR15 ? 0x0004108F : 0x00041090) : 0x00041088) |
                       (form.bottomUp ? 0 : kRowOrderTopDown);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const double* c = at(x, y);
                uint16_t* shown = &f.shown[(size_t(y) * size_t(w) + size_t(x)) * 4];
                const double argb[4] = {c[3], c[0], c[1], c[2]};
                uint8_t* out = &f.pixels[memoryRow(y) + size_t(x) * (deep ? 8 : 4)];
                for (int i = 0; i < 4; ++i)
                {
                    uint16_t value16 = 0;
                    if (form.layout == Layout::AR16)
                    {
                        value16 = To16(argb[i]);
                        Put16LE(f.pixels, size_t(out - f.pixels.data()) + size_t(2 * i), value16);
                    }
                    else if (form.layout == Layout::AR15)
                    {
                        const uint16_t v15 = uint16_t(std::lround(std::clamp(argb[i], 0.0, 1.0) * 32768.0));
                        Put16LE(f.pixels, size_t(out - f.pixels.data()) + size_t(2 * i), v15);
                        value16 = uint16_t(std::lround(double(v15) * 65535.0 / 32768.0));
                    }
                    else
                    {
                        const uint8_t v8 = To8(argb[i]);
                        out[bgra ? 3 - i : i] = v8;
                        value16 = v8; // 8-bit frames are compared in 8-bit terms
                    }
                    shown[i == 0 ? 3 : i - 1] = value16;
                }
            }
        break;
    }
    case Layout::UYVY:
    case Layout::YUYV:
    case Layout::V210:
    {
        const bool v210 = form.layout == Layout::V210;
        f.fourcc = v210 ? FourCC("v210") : form.layout == Layout::UYVY ? FourCC("UYVY") : FourCC("YUYV");
        f.properties = (v210 ? 0x0008018A : 0x00080108) | (form.bt709 ? 0x8000 : 0x4000);
        const int bits = v210 ? 10 : 8;
        std::vector<int> Y(static_cast<size_t>(w)), Cb(static_cast<size_t>((w + 1) / 2)),
            Cr(static_cast<size_t>((w + 1) / 2));
        for (int y = 0; y < h; ++y)
        {
            for (int x = 0; x < w; x += 2)
            {
                double y0, cb0, cr0, y1 = 0, cb1 = 0, cr1 = 0;
                ToYCbCr(at(x, y), form.bt709, y0, cb0, cr0);
                const bool pair = x + 1 < w;
                if (pair)
                    ToYCbCr(at(x + 1, y), form.bt709, y1, cb1, cr1);
                Y[size_t(x)] = VideoCode(y0, false, bits);
                if (pair)
                    Y[size_t(x + 1)] = VideoCode(y1, false, bits);
                Cb[size_t(x / 2)] = VideoCode(pair ? (cb0 + cb1) / 2 : cb0, true, bits);
                Cr[size_t(x / 2)] = VideoCode(pair ? (cr0 + cr1) / 2 : cr0, true, bits);
            }
            uint8_t* row = &f.pixels[memoryRow(y)];
            if (!v210)
            {
                for (int x = 0; x < w + (w & 1); x += 2)
                {
                    const uint8_t y0 = uint8_t(Y[size_t(x)]);
                    const uint8_t y1 = uint8_t(x + 1 < w ? Y[size_t(x + 1)] : Y[size_t(x)]);
                    const uint8_t cb = uint8_t(Cb[size_t(x / 2)]), cr = uint8_t(Cr[size_t(x / 2)]);
                    uint8_t* q = row + size_t(x) * 2;
                    if (form.layout == Layout::UYVY)
                    {
                        q[0] = cb, q[1] = y0, q[2] = cr, q[3] = y1;
                    }
                    else
                    {
                        q[0] = y0, q[1] = cb, q[2] = y1, q[3] = cr;
                    }
                }
            }
            else
            {
                const auto luma = [&](int x) { return uint32_t(Y[size_t(std::min(x, w - 1))]); };
                const auto chroma = [&](const std::vector<int>& c, int i)
                { return uint32_t(c[size_t(std::min(i, (w + 1) / 2 - 1))]); };
                for (int g = 0; g * 6 < w; ++g)
                {
                    const int x = g * 6, c = g * 3;
                    const uint32_t words[4] = {
                        chroma(Cb, c) | (luma(x) << 10) | (chroma(Cr, c) << 20),
                        luma(x + 1) | (chroma(Cb, c + 1) << 10) | (luma(x + 2) << 20),
                        chroma(Cr, c + 1) | (luma(x + 3) << 10) | (chroma(Cb, c + 2) << 20),
                        luma(x + 4) | (chroma(Cr, c + 2) << 10) | (luma(x + 5) << 20),
                    };
                    for (int i = 0; i < 4; ++i)
                        for (int b = 0; b < 4; ++b)
                            row[size_t(g) * 16 + size_t(i) * 4 + size_t(b)] = uint8_t(words[i] >> (8 * b));
                }
            }
        }
        // What a Y'CbCr frame shows is the picture it was made from; the 4:2:2 step is in the threshold.
        for (size_t i = 0; i < f.shown.size(); ++i)
            f.shown[i] =
                v210 ? ((i % 4) == 3 ? 65535 : To16(p.rgba[i])) : ((i % 4) == 3 ? 255 : To8(p.rgba[i]));
        break;
    }
    case Layout::DNxHD:
        break;
    }
    return f;
}

// ffmpeg's decode of every frame of the movie's first video track as RGBA of 8 or 16 bits a component, the
// colour conversion driven by the file's own tags.
std::vector<std::vector<uint16_t>> DecodeAll(const ImportTest::TempDir& dir, const std::string& movie,
                                             int width, int height, bool deep, const std::string& filter = "")
{
    const std::string out = dir.File("decoded.rgba");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:v:0 " + (filter.empty() ? "" : "-vf " + filter + " ") + "-pix_fmt " +
                        (deep ? "rgba64le" : "rgba") + " -f rawvideo " + ImportTest::Quoted(out) +
                        " </dev/null") != 0)
        return {};
    const std::vector<uint8_t> bytes = ReadAll(out);
    const size_t components = size_t(width) * size_t(height) * 4;
    const size_t frameBytes = components * (deep ? 2 : 1);
    std::vector<std::vector<uint16_t>> frames;
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
    {
        std::vector<uint16_t> frame(components);
        if (deep)
            std::memcpy(frame.data(), bytes.data() + at, frameBytes);
        else
            std::copy(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + frameBytes),
                      frame.begin());
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Whether a client form is compared in 16-bit terms.
bool IsDeep(Layout layout)
{
    return layout == Layout::AR15 || layout == Layout::AR16 || layout == Layout::V210;
}

struct Comparison
{
    double psnr = 0;        // over every pixel
    double worstColumn = 0; // the column that came out worst
    double worstRow = 0;
};

double PsnrOf(double squares, double count, double peak)
{
    return squares == 0 ? 200.0 : 10.0 * std::log10(peak * peak / (squares / count));
}

Comparison Compare(const std::vector<uint16_t>& decoded, const std::vector<uint16_t>& shown, int width,
                   int height, bool alpha, bool deep)
{
    const double peak = deep ? 65535.0 : 255.0;
    Comparison result;
    if (decoded.size() != shown.size() || decoded.empty())
        return result;
    const int components = alpha ? 4 : 3;
    std::vector<double> columns(static_cast<size_t>(width)), rows(static_cast<size_t>(height));
    double total = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
            {
                const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c);
                const double d = double(decoded[i]) - double(shown[i]);
                total += d * d;
                columns[size_t(x)] += d * d;
                rows[size_t(y)] += d * d;
            }
    result.psnr = PsnrOf(total, double(width) * height * components, peak);
    result.worstColumn = 200;
    for (double s : columns)
        result.worstColumn = std::min(result.worstColumn, PsnrOf(s, double(height) * components, peak));
    result.worstRow = 200;
    for (double s : rows)
        result.worstRow = std::min(result.worstRow, PsnrOf(s, double(width) * components, peak));
    return result;
}

// The stored samples of the movie's video track, read at the offsets ffprobe gives for its packets.
std::vector<std::vector<uint8_t>> StoredVideoSamples(const std::string& path)
{
    std::istringstream lines(Probe("-select_streams v:0 -show_entries packet=pos,size", path));
    const std::vector<uint8_t> file = ReadAll(path);
    std::vector<std::vector<uint8_t>> samples;
    for (std::string line; std::getline(lines, line);)
    {
        long long pos = -1, size = -1; // ffprobe writes the size before the position
        if (std::sscanf(line.c_str(), "%lld,%lld", &size, &pos) != 2 || pos < 0 || size < 0 ||
            size_t(pos + size) > file.size())
            return {};
        samples.emplace_back(file.begin() + pos, file.begin() + pos + size);
    }
    return samples;
}

// Reads and removes the block the server published under `guid`: the frame data after the 64-byte header.
std::vector<uint8_t> TakeFrameData(const std::string& guid)
{
    const std::string file = "/dev/shm/tether-" + guid;
    std::vector<uint8_t> bytes = ReadAll(file);
    ::unlink(file.c_str());
    if (bytes.size() < 64)
        return {};
    return std::vector<uint8_t>(bytes.begin() + 64, bytes.end());
}

// The 'colr' atom's primaries, transfer and matrix; empty when the file has none.
std::vector<int> ColourAtom(const std::string& path)
{
    const std::vector<uint8_t> file = ReadAll(path);
    static const uint8_t kTag[] = {'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c'};
    auto found = std::search(file.begin(), file.end(), std::begin(kTag), std::end(kTag));
    if (found == file.end() || file.end() - found < 14)
        return {};
    const auto word = [&](int at) { return (int(found[8 + at]) << 8) | int(found[9 + at]); };
    return {word(0), word(2), word(4)};
}

// The 'colr' numbers of the transfer and matrix names ffprobe prints; -1 for a name not listed. The two
// BT.601 matrix names are one matrix.
int TransferNumber(const std::string& name)
{
    static const std::pair<const char*, int> kNames[] = {{"bt709", 1},     {"bt470m", 4},    {"bt470bg", 5},
                                                         {"smpte170m", 6}, {"smpte240m", 7}, {"linear", 8}};
    for (const auto& [text, number] : kNames)
        if (name == text)
            return number;
    return -1;
}
int MatrixNumber(const std::string& name)
{
    static const std::pair<const char*, int> kNames[] = {{"gbr", 0},     {"bt709", 1},     {"fcc", 4},
                                                         {"bt470bg", 6}, {"smpte170m", 6}, {"smpte240m", 7}};
    for (const auto& [text, number] : kNames)
        if (name == text)
            return number;
    return -1;
}
} // namespace

TEST_F(MovieExportPictures, EveryClientFormatIntoEveryExportRouteWritesThePicturesPublished)
{
    ServerUnderTest server(NamedServer("export pictures"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;

    // Passed-through samples come the way a client gets them: from the server, out of a movie it opened.
    std::vector<std::vector<uint8_t>> dnxhdFrames;
    std::vector<Picture> dnxhdPictures;
    {
        const std::string source = folder.File("dnxhd-source.mov");
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                  "testsrc2=size=1280x720:rate=25 -frames:v 2 -c:v dnxhd -b:v 60M "
                                  "-pix_fmt yuv422p " +
                                  ImportTest::Quoted(source) + " </dev/null"),
                  0);
        const boost::any opened = client.Value(client.Call(
            "OpenMovieFromFile", {MakeValue(source), MakeValue(false), MakeValue(false), MakeValue(false)}));
        ASSERT_EQ(opened.type(), typeid(Object));
        const Object& record = boost::any_cast<const Object&>(opened);
        ASSERT_TRUE(record.count("MovieIdentifier"));
        const std::string movie = boost::any_cast<const std::string&>(*record.at("MovieIdentifier"));
        for (int i = 0; i < kFrames; ++i)
        {
            const std::string id = NewGuid();
            Object format;
            format["fourcc"] = MakeValue(int64_t(FourCC("ndV@")));
            format["properties"] = MakeValue(int64_t(kEncodedProperties));
            // Frame i of 25 a second, in the movie's time scale (ffmpeg's 12800).
            const boost::any got = client.Value(client.Call(
                "GetMovieVideo", {MakeValue(movie), MakeValue(id), MakeValue(int64_t(i * 512)),
                                  MakeValue(format), MakeValue(int64_t(1280)), MakeValue(int64_t(720))}));
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(AnyInteger(got), 0);
            dnxhdFrames.push_back(TakeFrameData(id));
            ASSERT_GT(dnxhdFrames.back().size(), 86u);
        }
        // What the samples show: ffmpeg's own decode of the source.
        for (const auto& frame : DecodeAll(folder, source, 1280, 720, false))
        {
            Picture p{1280, 720, std::vector<double>(frame.size())};
            for (size_t i = 0; i < frame.size(); ++i)
                p.rgba[i] = frame[i] / 255.0;
            dnxhdPictures.push_back(std::move(p));
        }
        ASSERT_EQ(dnxhdPictures.size(), size_t(kFrames));
    }

    for (const Row& row : kRows)
    {
        SCOPED_TRACE(row.name);
        const int width = row.width, height = row.height;
        const std::string path = folder.File("picture.mov");
        const std::string instance = NewGuid();
        Settings settings = VideoSettings(path, FourCC(*reinterpret_cast<const char(*)[5]>(row.route.codec)),
                                          width, height, kFrames);
        settings.Int("mQTPixelFormat", row.route.qtPixelFormat)
            .Int("mPMPixelFormat", row.route.pmPixelFormat)
            .Bool("mUsingKnNativeFormat", row.route.native)
            .Bool("mUsingYUVPixelFormat", row.route.yuv)
            .Int("mVideoBitDepth", row.route.depth);
        ::unlink(path.c_str());
        ASSERT_EQ(client.Start(instance, settings), row.startCode) << server.Log();
        if (row.startCode != 0)
        {
            EXPECT_EQ(client.Complete(instance, 0), row.startCode);
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused export made a file";
            continue;
        }

        std::vector<std::vector<uint16_t>> shown;
        for (int i = 0; i < kFrames + 1; ++i)
        {
            const bool passThrough = row.client.layout == Layout::DNxHD;
            const Picture picture = passThrough ? dnxhdPictures[size_t(std::min(i, kFrames - 1))]
                                                : MakePicture(width, height, i, row.client.withAlpha);
            ClientFrame frame = Pack(row.client, picture);
            if (passThrough)
            {
                frame.shown.resize(picture.rgba.size());
                for (size_t k = 0; k < picture.rgba.size(); ++k)
                    frame.shown[k] = To8(picture.rgba[k]);
            }
            shown.push_back(frame.shown);
            if (i == kFrames)
                break; // the picture after the last, to tell neighbouring frames apart
            const std::string id = NewGuid();
            const auto block =
                passThrough
                    ? FrameBlock(FourCC("ndV@"), kEncodedProperties, width, height, 0, dnxhdFrames[size_t(i)])
                    : FrameBlock(frame.fourcc, frame.properties, width, height, frame.rowBytes, frame.pixels);
            ASSERT_TRUE(Publish(id, block));
            EXPECT_EQ(client.Frame(instance, id, uint32_t(i)).first, 0) << "frame " << i;
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        const int storedWidth = row.codedWidth > 0 ? row.codedWidth : width;
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=width,height,nb_frames", path),
                  std::to_string(storedWidth) + "," + std::to_string(height) + "," + std::to_string(kFrames));
        if (row.codedWidth > 0)
        {
            // Shown at the size the client sent: 16:9, as the file tags it and as the DV stream says itself.
            EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=display_aspect_ratio", path), "16:9");
            const std::string stream = folder.File("picture.dv");
            ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                                      " -map 0:v:0 -c copy -f rawvideo " + ImportTest::Quoted(stream) +
                                      " </dev/null"),
                      0);
            EXPECT_EQ(Probe("-f dv -show_entries stream=display_aspect_ratio", stream), "16:9");
        }
        if (row.sampleBytes > 0)
        {
            const auto stored = StoredVideoSamples(path);
            ASSERT_EQ(stored.size(), size_t(kFrames));
            for (const auto& sample : stored)
                EXPECT_EQ(sample.size(), size_t(row.sampleBytes));
        }
        // The colour tag and the stream's own colour fields (which the decoder reports) say the same.
        const std::vector<int> colr = ColourAtom(path);
        if (!colr.empty())
        {
            std::istringstream fields(Probe("-select_streams v:0 -read_intervals %+#1 -show_entries "
                                            "frame=color_space,color_transfer",
                                            path));
            std::string matrix, transfer;
            std::getline(fields, matrix, ',');
            std::getline(fields, transfer, ',');
            if (MatrixNumber(matrix) >= 0)
            {
                EXPECT_EQ(colr[2] == 5 ? 6 : colr[2], MatrixNumber(matrix))
                    << "the stream's matrix: " << matrix;
            }
            if (TransferNumber(transfer) >= 0)
            {
                EXPECT_EQ(colr[1], TransferNumber(transfer)) << "the stream's transfer: " << transfer;
            }
        }

        if (row.client.layout == Layout::DNxHD)
        {
            // Passed through byte for byte: each stored sample is the sample after the frame's description.
            const auto stored = StoredVideoSamples(path);
            ASSERT_EQ(stored.size(), size_t(kFrames));
            for (int i = 0; i < kFrames; ++i)
            {
                const std::vector<uint8_t>& sent = dnxhdFrames[size_t(i)];
                uint32_t descriptionSize = 0;
                std::memcpy(&descriptionSize, sent.data(), 4);
                ASSERT_LT(descriptionSize, sent.size());
                EXPECT_TRUE(std::equal(sent.begin() + descriptionSize, sent.end(), stored[size_t(i)].begin(),
                                       stored[size_t(i)].end()))
                    << "sample " << i;
            }
        }
        const bool deep = IsDeep(row.client.layout);
        // Pictures coded narrower are decoded to the width their pixel aspect shows them at.
        const auto decoded = DecodeAll(folder, path, width, height, deep,
                                       row.codedWidth > 0 ? "scale=iw*sar:ih,setsar=1" : "");
        ASSERT_EQ(decoded.size(), size_t(kFrames));
        const bool alpha = row.client.withAlpha && (row.route.depth == 3 || row.route.depth == 5);
        for (int i = 0; i < kFrames; ++i)
        {
            const Comparison own = Compare(decoded[size_t(i)], shown[size_t(i)], width, height, alpha, deep);
            EXPECT_GE(own.psnr, row.minimumPsnr) << "frame " << i;
            // No column or row may be much worse than the picture: catches the edges of odd sizes.
            EXPECT_GE(own.worstColumn, row.minimumPsnr - 10) << "frame " << i;
            EXPECT_GE(own.worstRow, row.minimumPsnr - 10) << "frame " << i;
            if (row.client.layout != Layout::DNxHD || i + 1 < kFrames)
            {
                EXPECT_GT(own.psnr,
                          Compare(decoded[size_t(i)], shown[size_t(i) + 1], width, height, alpha, deep).psnr +
                              3)
                    << "frame " << i << " is its own picture, not the next";
            }
        }
    }
}

namespace
{
// One CompressAndWriteFrame: the test picture sent, the frame number and the frame count it is sent with.
struct SentFrame
{
    int picture;
    uint32_t number, count;
};

struct TimingRow
{
    const char* name;
    char codec[5];
    bool reorder, expandStills;
    int64_t ticksPerFrame;
    int32_t timescale, sampleSize;
    int startFrame; // of the exported range (mExportStartTime / mFramewellRate)
    std::vector<SentFrame> sent;
    // The movie's pictures in display order: the test picture each shows and how long, in time-scale units.
    std::vector<std::pair<int, int>> shown;
    int startCode = 0; // settings that give frames no length are refused at the start
};

constexpr int64_t kTicks2997 = kTicksPerSecond * 1001 / 30000;
constexpr int64_t kTicks23976 = kTicksPerSecond * 1001 / 24000;
constexpr int64_t kTicks5994 = kTicksPerSecond * 1001 / 60000;
constexpr int64_t kTicks25 = kTicksPerSecond / 25;

// Which of the `count` test pictures `rgb` is: the one it is nearest to, -1 when it is near none.
int WhichPicture(const std::vector<uint8_t>& rgb, int width, int height, int count)
{
    int best = -1;
    double bestPsnr = 30.0;
    for (int k = 0; k < count; ++k)
    {
        const double psnr = Psnr(rgb, ToRGB(TestPicture(width, height, k)));
        if (psnr > bestPsnr)
            bestPsnr = psnr, best = k;
    }
    return best;
}
} // namespace

// Frames sent as real clients send them: at the NTSC rates with their real ticks and time scales, held (a
// frame count above 1, as repeats or as one sample lasting them all), numbered out of order or twice, one
// frame alone, a range from the middle of a timeline, B-frames and long key-frame distances. Frames are
// written one after another in the order they come, each lasting its count; every written movie must show,
// in ffmpeg's decode and in the server's own reading of it, each picture for exactly that time, and neither
// ffprobe nor ffmpeg's decode may report an error.
TEST_F(MovieExportPictures, HeldReorderedAndRenumberedFramesShowTheirPicturesForTheirTimes)
{
    const TimingRow rows[] = {
        {"H.264 with B-frames, held stills expanded, 25 fps",
         "avc1",
         true,
         true,
         kTicks25,
         2500,
         100,
         0,
         {{0, 0, 3}, {1, 3, 1}, {2, 4, 4}, {3, 8, 2}},
         {{0, 300}, {1, 100}, {2, 400}, {3, 200}}},
        {"H.264 with B-frames, a held still first, 23.976 fps",
         "avc1",
         true,
         true,
         kTicks23976,
         24000,
         1001,
         0,
         {{0, 0, 2}, {1, 2, 1}, {2, 3, 1}, {3, 4, 3}},
         {{0, 2002}, {1, 1001}, {2, 1001}, {3, 3003}}},
        {"H.264 with B-frames, held frames repeated, 29.97 fps",
         "avc1",
         true,
         false,
         kTicks2997,
         30000,
         1001,
         0,
         {{0, 0, 2}, {1, 2, 1}, {2, 3, 2}},
         {{0, 1001}, {0, 1001}, {1, 1001}, {2, 1001}, {2, 1001}}},
        {"H.264 with B-frames, numbers out of order and repeated, 59.94 fps",
         "avc1",
         true,
         false,
         kTicks5994,
         60000,
         1001,
         0,
         {{0, 0, 1}, {2, 2, 1}, {1, 1, 1}, {3, 3, 1}, {3, 3, 1}, {4, 4, 1}},
         {{0, 1001}, {2, 1001}, {1, 1001}, {3, 1001}, {3, 1001}, {4, 1001}}},
        {"MPEG-4 with B-frames, held stills expanded, 25 fps",
         "mp4v",
         true,
         true,
         kTicks25,
         2500,
         100,
         0,
         {{0, 0, 3}, {1, 3, 1}, {2, 4, 4}, {3, 8, 2}},
         {{0, 300}, {1, 100}, {2, 400}, {3, 200}}},
        {"H.264 with B-frames, held stills expanded, a later range at 29.97 fps",
         "avc1",
         true,
         true,
         kTicks2997,
         30000,
         1001,
         100,
         {{0, 100, 2}, {1, 102, 1}, {2, 103, 3}},
         {{0, 2002}, {1, 1001}, {2, 3003}}},
        {"H.264 with B-frames, one frame",
         "avc1",
         true,
         false,
         kTicks25,
         2500,
         100,
         0,
         {{0, 0, 1}},
         {{0, 100}}},
        {"ProRes, held stills expanded, a later range at 23.976 fps",
         "apcn",
         false,
         true,
         kTicks23976,
         24000,
         1001,
         48,
         {{0, 48, 2}, {1, 50, 1}, {2, 51, 2}},
         {{0, 2002}, {1, 1001}, {2, 2002}}},
        {"H.264 without a frame length (sample size 0)",
         "avc1",
         true,
         false,
         kTicks25,
         2500,
         0,
         0,
         {{0, 0, 1}},
         {},
         19},
        {"ProRes without a frame length (sample size 0)",
         "apcn",
         false,
         false,
         kTicks25,
         2500,
         0,
         0,
         {{0, 0, 1}},
         {},
         19},
    };
    ServerUnderTest server(NamedServer("export frame timing"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int width = 64, height = 48;
    for (const TimingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = folder.File("timing-" + std::to_string(&row - rows) + ".mov");
        int frames = 0, pictures = 0;
        for (const SentFrame& f : row.sent)
            frames += int(f.count), pictures = std::max(pictures, f.picture + 1);
        const std::string instance = NewGuid();
        Settings settings = VideoSettings(path, FourCC(row.codec), width, height, frames);
        settings.Int("mFramewellRate", row.ticksPerFrame)
            .Int("mQTVideoTimescale", row.timescale)
            .Int("mQTVideoSampleSize", row.sampleSize)
            .Int("mExportStartTime", row.ticksPerFrame * row.startFrame)
            .Int("mExportEndTime", row.ticksPerFrame * (row.startFrame + frames))
            .Int("mKeyframeEveryNFrames", 100000)
            .Bool("mReorderFrames", row.reorder)
            .Bool("mExpandStills", row.expandStills);
        ASSERT_EQ(client.Start(instance, settings), row.startCode) << server.Log();
        if (row.startCode != 0)
        {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused export left a file";
            continue;
        }
        for (const SentFrame& f : row.sent)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                  TestPicture(width, height, f.picture))));
            ASSERT_EQ(client.Frame(instance, frame, f.number, f.count).first, 0);
        }
        ASSERT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(ImportTest::CommandOutput("ffprobe -v error " + ImportTest::Quoted(path) + " 2>&1"), "");
        EXPECT_EQ(ImportTest::CommandOutput("ffmpeg -v error -i " + ImportTest::Quoted(path) +
                                            " -f null - </dev/null 2>&1"),
                  "");
        std::string starts, expectedStarts;
        int64_t end = 0;
        for (const auto& picture : row.shown)
        {
            expectedStarts += (expectedStarts.empty() ? "" : "\n") + std::to_string(end);
            end += picture.second;
        }
        // One line a frame; H.264's first frame is followed by its side data, which the list leaves out.
        std::istringstream frameLines(Probe("-select_streams v:0 -show_entries frame=pts", path));
        for (std::string line; std::getline(frameLines, line);)
            if (!line.empty())
                starts += (starts.empty() ? "" : "\n") + line.substr(0, line.find(','));
        EXPECT_EQ(starts, expectedStarts);
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=duration_ts", path), std::to_string(end));
        for (size_t i = 0; i < row.shown.size(); ++i)
            EXPECT_EQ(WhichPicture(FfmpegFrame(folder, path, int(i)), width, height, pictures),
                      row.shown[i].first)
                << "ffmpeg's picture " << i;

        // The server's own reading of the movie it wrote: its rate and length, and the picture at each time.
        const boost::any opened = client.Value(client.Call(
            "OpenMovieFromFile", {MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)}));
        ASSERT_EQ(opened.type(), typeid(Object));
        const Object& record = boost::any_cast<const Object&>(opened);
        ASSERT_TRUE(record.count("MovieIdentifier") && record.count("MovieProperties"));
        const Object& video = Part(boost::any_cast<const Object&>(*record.at("MovieProperties")), "Video");
        EXPECT_EQ(Int(video, "Scale"), row.timescale);
        EXPECT_EQ(Int(video, "SampleSize"), row.sampleSize);
        EXPECT_EQ(Int(video, "Duration"), end);
        const std::string movie = boost::any_cast<const std::string&>(*record.at("MovieIdentifier"));
        int64_t at = 0;
        for (size_t i = 0; i < row.shown.size(); ++i)
        {
            // The middle of the picture's time: a held picture is the same throughout.
            const int64_t time = at + row.shown[i].second / 2;
            at += row.shown[i].second;
            Object format;
            format["fourcc"] = MakeValue(int64_t(kARGBFourCC));
            format["properties"] = MakeValue(int64_t(kARGBProperties));
            const std::string id = NewGuid();
            const boost::any got = client.Value(client.Call(
                "GetMovieVideo", {MakeValue(movie), MakeValue(id), MakeValue(time), MakeValue(format),
                                  MakeValue(int64_t(width)), MakeValue(int64_t(height))}));
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(AnyInteger(got), 0);
            EXPECT_EQ(WhichPicture(ToRGB(TakeFrameData(id)), width, height, pictures), row.shown[i].first)
                << "the server's picture at " << time;
        }
    }
}
} // namespace KestrelE2E
