// Movie frames over the socket: frames of ffmpeg-made movies fetched in every format the movie offers,
// taken from the published frame block and compared with ffmpeg's own decode of the same frame in the
// same layout; stored samples passed through byte for byte; the frame-request queue and its cancel.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "Loomcraft/PixelFormats.h"
#include "tarncore/Guid.h"
#include "tarnmediatypes/PixelFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

using MovieFrames = ServerProcessTest;
namespace tmt = tarnmediatypes;

// Held as a tmt::PixelFormat so it can stand in one braced list with the tmt constants; a
// range-for over such a list deduces a single element type.
constexpr tmt::PixelFormat kARGB16 = LC::kPixelFormat_ARGB_4444_16u;

// The two numbers that name a layout on the wire. Both matter: the same pair goes out in a request
// and must come back in the block's header, so tests compare fourcc and properties separately.
struct Format
{
    uint32_t fourcc = 0;
    uint32_t properties = 0;
};

// A published frame block: its header fields and its data.
struct FrameBlock
{
    // Stays false when there is no file under the name, when the file is shorter than the header,
    // or when its first four bytes are not the expected mark. Tests read false as "nothing was
    // published".
    bool present = false;
    Format format;
    int32_t width = 0, height = 0, rowBytes = 0;
    // The size the header claims. It is kept apart from data.size() because the file may hold more
    // or fewer bytes than that.
    uint64_t dataSize = 0;
    std::vector<uint8_t> data;
};

// Reads and removes the block published under `guid`.
FrameBlock TakeBlock(const std::string& guid)
{
    // Every early return hands back this default block, so a caller sees present == false and
    // empty data, never a half-filled header.
    FrameBlock block;
    const std::string file = "/dev/shm/tether-" + guid;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return block;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    // The file goes away before its contents are judged, so a malformed block is removed too and
    // does not stay in shared memory after the test. The error_code overload keeps a failed
    // removal from throwing.
    std::filesystem::remove(file, ignored);
    // The header takes 64 bytes and the samples begin right after it. The length has to be tested
    // first, since the reads below go as far as byte 47.
    if (bytes.size() < 64 || std::memcmp(bytes.data(), "FWVF", 4) != 0)
        return block;
    block.present = true;
    block.format = {LE32(bytes, 8), LE32(bytes, 12)};
    block.width = int32_t(LE32(bytes, 16));
    block.height = int32_t(LE32(bytes, 20));
    block.rowBytes = int32_t(LE32(bytes, 24));
    // The size is 64 bits wide, stored as two 32-bit halves with the low one first. A block of
    // 0x100000010 bytes has 0x10 at offset 40 and 1 at offset 44.
    block.dataSize = uint64_t(LE32(bytes, 40)) | (uint64_t(LE32(bytes, 44)) << 32);
    block.data.assign(bytes.begin() + 64, bytes.end());
    // Bytes past the claimed size are dropped, but a short block is not padded. Comparing
    // data.size() with the expected size therefore still catches a block that was cut off.
    if (block.data.size() > block.dataSize)
        block.data.resize(size_t(block.dataSize));
    return block;
}

// Adds frame requests to a movie session. Sending, reading the reply and taking the block are
// separate steps, so a test can queue many requests before it reads; GetFrame joins the three for
// the simple case.
class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    // Returns the message id without waiting for the reply, which the caller must match by that
    // id. The block will appear under `frameId`, so each request needs a name of its own. Time is
    // counted in the movie's units, where one frame lasts SampleSize.
    uint64_t SendFrameRequest(const std::string& movie, const std::string& frameId, int64_t time,
                              Format format, int64_t width, int64_t height)
    {
        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(format.fourcc));
        pixelFormat["properties"] = MakeValue(int64_t(format.properties));
        return mClient->SendRequest("GetMovieVideo",
                                    {MakeValue(movie), MakeValue(frameId), MakeValue(time),
                                     MakeValue(pixelFormat), MakeValue(width), MakeValue(height)});
    }

    // The reply value of a frame request (-1000 for an error reply).
    int64_t ValueOf(const wire::Message& reply)
    {
        // EXPECT records the failure and lets the method go on, so the error must be caught again
        // below before the result is cast. The -1000 returned then differs from the answers the
        // tests look for: 0, -1 and 4.
        EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
        if (!reply.errorIsNil)
            return -1000;
        return AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value"));
    }

    int64_t GetFrame(const std::string& movie, int64_t time, Format format, int64_t width, int64_t height,
                     FrameBlock& outBlock)
    {
        // A fresh name for each call means that the block taken below cannot be left over from an
        // earlier request.
        const std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        // The reply is read before the block is looked for. Taken in the other order, a frame
        // still being drawn would look as if it had not been published.
        int64_t value = ValueOf(Read(SendFrameRequest(movie, frameId, time, format, width, height)));
        // Done whatever the answer was, and it overwrites all of outBlock. A test can thus reuse
        // one FrameBlock and check after a refusal that present is false.
        outBlock = TakeBlock(frameId);
        return value;
    }

    // The client leaves: the server's last connection closes.
    void Leave() { mClient.reset(); }
};

// The result points into `properties`, which must outlive it. A value of another type makes
// any_cast throw, so a reply of the wrong shape stops the test instead of being misread.
const Object& VideoOf(const Object& properties)
{
    return boost::any_cast<const Object&>(*properties.at("Video"));
}
int64_t VideoInt(const Object& properties, const char* key)
{
    return AnyInteger(*VideoOf(properties).at(key));
}
// Keeps the order in which the server lists the formats. Tests rely on it: they look for the last
// uncompressed entry and for a pass-through format at the very end.
std::vector<Format> OfferedFormats(const Object& properties)
{
    std::vector<Format> out;
    for (const auto& entry : boost::any_cast<const Array&>(*VideoOf(properties).at("SupportedPixelFormats")))
    {
        const auto& f = boost::any_cast<const Object&>(*entry);
        out.push_back({uint32_t(AnyInteger(*f.at("fourcc"))), uint32_t(AnyInteger(*f.at("properties")))});
    }
    return out;
}

// Takes the highest byte first, so 0x41524742 becomes "ARGB". Used to label failures with the
// layout being tested.
std::string FourCCText(uint32_t code)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((code >> shift) & 0xFF);
    return s;
}

// The ffmpeg pixel format of an 8-bit layout; empty for the others.
std::string EightBitLayout(uint32_t fourcc)
{
    if (fourcc == FourCC("UYVY"))
        return "uyvy422";
    if (fourcc == FourCC("YUYV"))
        return "yuyv422";
    if (fourcc == FourCC("ARGB"))
        return "argb";
    if (fourcc == FourCC("BGRA"))
        return "bgra";
    // The empty answer doubles as the test for "not an 8-bit layout", both when the drawing layout
    // is picked from the offered formats and when FfmpegFrame chooses its route.
    return "";
}

// ffmpeg's decode of frame `index`, converted by ffmpeg to the layout of `fourcc` and brought to the
// frame block's form (rows of the block's row bytes). An 8-bit frame is drawn through a world of the
// movie's 8-bit layout `world` first, so ffmpeg converts through that layout too. Empty when there is no
// such layout here.
std::vector<uint8_t> FfmpegFrame(const ImportTest::TempDir& dir, const std::string& movie, int index,
                                 uint32_t fourcc, const std::string& world = "", int width = 0,
                                 int height = 0)
{
    const std::string target = EightBitLayout(fourcc);
    // The route with two conversions is taken when the wanted layout is 8-bit and differs from the
    // drawing layout. A deep layout has an empty target here, so it goes straight from the movie
    // even when a world is named.
    if (!world.empty() && !target.empty() && world != target)
    {
        const std::string step = dir.File("world.raw"), out = dir.File("converted.raw");
        // Raw video carries no header, so the second run must be told the picture's size and
        // layout. A caller that names a world must therefore pass width and height as well; the
        // defaults would give "0x0".
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        // The first run stores the chosen frame in the world's layout, the second converts that
        // file to the target. The comma inside eq() is escaped because ffmpeg splits filters at
        // commas, and the single quotes keep the shell from eating the backslash. Input from
        // /dev/null stops ffmpeg from reading the test's own stdin.
        if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                            " -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 -pix_fmt " +
                            world + " -f rawvideo " + ImportTest::Quoted(step) + " </dev/null") != 0 ||
            ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + world + " -s " +
                            size + " -i " + ImportTest::Quoted(step) + " -pix_fmt " + target +
                            " -f rawvideo " + ImportTest::Quoted(out) + " </dev/null") != 0)
            return {};
        return ReadFile(out);
    }
    // Here one ffmpeg run does it all. 'v210' is asked for as a codec since ffmpeg has no pixel
    // format of that name, and both deep RGB layouts are fetched as 16-bit RGBA and rearranged
    // further down.
    std::string output;
    if (fourcc == FourCC("UYVY"))
        output = "-pix_fmt uyvy422 -f rawvideo";
    else if (fourcc == FourCC("YUYV"))
        output = "-pix_fmt yuyv422 -f rawvideo";
    else if (fourcc == FourCC("ARGB"))
        output = "-pix_fmt argb -f rawvideo";
    else if (fourcc == FourCC("BGRA"))
        output = "-pix_fmt bgra -f rawvideo";
    else if (fourcc == FourCC("AR15") || fourcc == FourCC("AR16"))
        output = "-pix_fmt rgba64be -f rawvideo";
    else if (fourcc == FourCC("v210"))
        output = "-c:v v210 -f rawvideo";
    else
        return {};
    const std::string out = dir.File("reference.raw");
    // The select filter counts decoded pictures from 0 in the order they are shown, so `index`
    // means the same frame whether or not the stream holds B-frames.
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                                " -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 " + output +
                                " " + ImportTest::Quoted(out) + " </dev/null";
    // A failed run gives an empty buffer. Callers see that as a size that does not match, and Psnr
    // turns it into 0.
    if (ImportTest::Run(command) != 0)
        return {};
    std::vector<uint8_t> bytes = ReadFile(out);
    if (fourcc != FourCC("AR15") && fourcc != FourCC("AR16"))
        return bytes;
    // RGBA, 16-bit big-endian, to host-order A R G B words of 0..32768 ('AR15') or 0..65535 ('AR16').
    const bool full = fourcc == FourCC("AR16");
    std::vector<uint8_t> converted(bytes.size());
    // One pixel is eight bytes: four components of two bytes. The bound p + 8 keeps a trailing
    // partial pixel from being read past the end.
    for (size_t p = 0; p + 8 <= bytes.size(); p += 8)
    {
        uint16_t rgba[4];
        for (int c = 0; c < 4; ++c)
            rgba[c] = uint16_t((uint32_t(bytes[p + size_t(2 * c)]) << 8) | bytes[p + size_t(2 * c) + 1]);
        // ffmpeg writes alpha last and the block holds it first, so the order R G B A becomes A R
        // G B.
        const uint16_t argb[4] = {rgba[3], rgba[0], rgba[1], rgba[2]};
        for (int c = 0; c < 4; ++c)
        {
            // Scales 0..65535 to 0..32768 with rounding. 65535 gives (65535 * 32768 + 32767) /
            // 65535 = 32768, and the numerator is then 2147483647, which still fits 32 bits. For
            // 'AR16' the value passes unchanged.
            uint16_t v = full ? argb[c] : uint16_t((uint32_t(argb[c]) * 32768u + 32767u) / 65535u);
            // Copied in this machine's byte order, as the layout calls for host-order words;
            // ffmpeg's big-endian bytes were already put together above.
            std::memcpy(&converted[p + size_t(2 * c)], &v, 2);
        }
    }
    return converted;
}

// PSNR over the components of two equal-sized buffers (8-bit samples, or 16-bit words for 'AR15' with
// full scale 32768 and 'AR16' with 65535; 'v210' compared as its 10-bit components).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t fourcc)
{
    // Buffers of different sizes score 0, which fails every minimum used in these tests, instead
    // of being compared over the part they share.
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0, peak = 255.0;
    size_t count = 0;
    if (fourcc == FourCC("AR15") || fourcc == FourCC("AR16"))
    {
        // 'AR15' has its white at 32768, not at 32767 or 65535. With the wrong peak the same error
        // would score about 6 dB off. Alpha words are counted here along with the colours.
        peak = fourcc == FourCC("AR15") ? 32768.0 : 65535.0;
        for (size_t i = 0; i + 2 <= a.size(); i += 2)
        {
            uint16_t x, y;
            std::memcpy(&x, &a[i], 2);
            std::memcpy(&y, &b[i], 2);
            sum += (double(x) - y) * (double(x) - y);
            ++count;
        }
    }
    else if (fourcc == FourCC("v210"))
    {
        peak = 1023.0;
        for (size_t i = 0; i + 4 <= a.size(); i += 4)
        {
            // The word is put together from its bytes, lowest first, so the three 10-bit
            // components come out the same on any host. They sit at bits 0, 10 and 20; the top two
            // bits are padding and are not compared.
            uint32_t x = uint32_t(a[i]) | (uint32_t(a[i + 1]) << 8) | (uint32_t(a[i + 2]) << 16) |
                         (uint32_t(a[i + 3]) << 24);
            uint32_t y = uint32_t(b[i]) | (uint32_t(b[i + 1]) << 8) | (uint32_t(b[i + 2]) << 16) |
                         (uint32_t(b[i + 3]) << 24);
            for (int s = 0; s < 30; s += 10)
            {
                double d = double((x >> s) & 0x3FF) - double((y >> s) & 0x3FF);
                sum += d * d;
                ++count;
            }
        }
    }
    else
    {
        for (size_t i = 0; i < a.size(); ++i)
            sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        count = a.size();
    }
    // Identical buffers would divide by zero below. 200 stands for "equal" and lies above what a
    // differing frame can reach here: one 8-bit step in a single byte of a 192x108 ARGB frame
    // gives about 97 dB.
    if (sum == 0.0)
        return 200.0;
    // The mean squared error against the squared peak, in decibels. With 8-bit samples a mean
    // squared error of 1 gives 48.1 dB, and the 40 dB most tests ask for allows about 6.5, or some
    // 2.5 steps per component.
    return 10.0 * std::log10(peak * peak / (sum / double(count)));
}

// The share of colour components of a deep frame ('AR15', 'AR16', 'v210') that sit exactly on one of
// the 256 steps of an 8-bit component: near 1 for a picture that went through 8 bits.
double EightBitStepShare(const std::vector<uint8_t>& data, uint32_t fourcc)
{
    size_t steps = 0, count = 0;
    if (fourcc == FourCC("v210"))
    {
        for (size_t i = 0; i + 4 <= data.size(); i += 4)
        {
            const uint32_t word = uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8) |
                                  (uint32_t(data[i + 2]) << 16) | (uint32_t(data[i + 3]) << 24);
            for (int shift = 0; shift < 30; shift += 10)
            {
                // An 8-bit value widened to 10 bits by a shift of two has its low two bits clear:
                // 200 becomes 800. Evenly spread 10-bit values would do so about one time in four.
                steps += ((word >> shift) & 3u) == 0;
                ++count;
            }
        }
        // With nothing to count the share is 1, the result that speaks against a deep picture, so
        // an empty buffer does not pass for one that kept its depth.
        return count ? double(steps) / double(count) : 1.0;
    }
    // A lookup table over every 16-bit value, marking the 256 that an 8-bit component can turn
    // into. It is filled once per call so that the loop below does one lookup per component.
    std::vector<bool> isStep(65536, false);
    // Multiplying by 257 spreads 0..255 over 0..65535, and 'AR15' then goes through the same
    // rounding as in FfmpegFrame. For example 128 becomes 32896 in 'AR16' and 16448 in 'AR15'. A
    // different rounding would mark the neighbouring values and miss the real steps.
    for (uint32_t v = 0; v < 256; ++v)
        isStep[fourcc == FourCC("AR15") ? (v * 257u * 32768u + 32767u) / 65535u : v * 257u] = true;
    for (size_t i = 0; i + 2 <= data.size(); i += 2)
    {
        // The first word of each four is alpha. An opaque picture has it at full scale throughout,
        // which is one of the steps, and counting it would push the share up whatever the colours
        // do.
        if ((i / 2) % 4 == 0)
            continue; // alpha
        uint16_t v;
        std::memcpy(&v, &data[i], 2);
        steps += isStep[v];
        ++count;
    }
    return count ? double(steps) / double(count) : 1.0;
}

// One movie to make: its file name, the ffmpeg arguments that produce it, and whether the depth
// check applies to it.
struct RenderedMovie
{
    const char* name;
    const char* arguments;
    bool deep; // decoded to more than 8 bits
};

// Movies whose frames are decoded and converted; each frame of testsrc2 differs from its neighbours.
const std::vector<RenderedMovie>& RenderedMovies()
{
    // Each movie has ten pictures, numbered 0 to 9, so the frames a test picks and their
    // neighbours must stay in that range. The H.264 one may hold B-frames, whose stored order
    // differs from the order shown, so a server that counted stored samples would hand out the
    // wrong picture.
    static const std::vector<RenderedMovie> movies = {
        {"h264.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 1 -c:v libx264 -bf 2 -pix_fmt yuv420p",
         false},
        {"prores.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 1 -c:v prores_ks -profile:v 2", true},
        {"prores4444.mov",
         "-f lavfi -i testsrc2=size=192x108:rate=10 -t 1 -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le",
         true},
        {"mjpeg.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 1 -c:v mjpeg -pix_fmt yuvj422p -q:v 2",
         false},
        {"png.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 1 -c:v png -pix_fmt rgba", false},
    };
    return movies;
}
} // namespace

// For each movie and each uncompressed layout this checks three things: the header repeats what
// was asked for, the picture is close to ffmpeg's, and it is closer to that frame than to the next
// one. Deep layouts are also checked for having kept more than 8 bits.
TEST_F(MovieFrames, EveryOfferedFormatMatchesFfmpegsDecodeOfTheFrameAtThatTime)
{
    ImportTest::TempDir dir;
    Session session("frames");
    ASSERT_TRUE(session.Connected());
    for (const auto& fixture : RenderedMovies())
    {
        SCOPED_TRACE(fixture.name);
        const std::string path =
            ImportTest::MakeFfmpegMovie(dir.Path(), {fixture.name, fixture.arguments, "", false, false});
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        const int64_t width = VideoInt(properties, "Width"), height = VideoInt(properties, "Height");
        // The length of one frame in the movie's time units; multiplied by a frame number it gives
        // that frame's start. Zero would make every request below ask for frame 0, hence the check
        // that it is positive.
        const int64_t sampleSize = VideoInt(properties, "SampleSize");
        ASSERT_EQ(width, 192);
        ASSERT_EQ(height, 108);
        ASSERT_GT(sampleSize, 0);
        // The offered formats, and the other uncompressed layouts a client may ask for. The last offered
        // uncompressed format is the layout 8-bit frames are drawn in.
        std::vector<Format> formats = OfferedFormats(properties);
        std::string world;
        // There is no break, because the last 8-bit entry is the one wanted. The pass-through and
        // deep formats have no 8-bit layout and are skipped over.
        for (const Format& offered : formats)
            if (!EightBitLayout(offered.fourcc).empty())
                world = EightBitLayout(offered.fourcc);
        ASSERT_FALSE(world.empty());
        // Layouts the movie already offers may be added a second time; they are then simply
        // compared twice.
        for (const auto& other : {tmt::kPixelFormat_ARGB_4444_8u, tmt::kPixelFormat_BGRA_4444_8u,
                                  tmt::kPixelFormat_YUYV_422_8u, tmt::kPixelFormat_UYVY_422_8u,
                                  tmt::kPixelFormat_ARGB_4444_15u, kARGB16, tmt::kPixelFormat_V210_422_10u})
            formats.push_back({other.fourcc, other.properties});
        int compared = 0;
        for (const Format& format : formats)
        {
            // A pass-through format is known by the lowest byte of its code. Its block holds an
            // encoded sample, not pixels, so there is no decoded picture to compare it with.
            if ((format.fourcc & 0xFF) == '@' || (format.fourcc & 0xFF) == '_')
                continue; // passed-through samples are checked on their own
            SCOPED_TRACE(FourCCText(format.fourcc));
            // The first frame and two later ones. The highest neighbour used below is 8, which
            // still exists in a movie of ten frames.
            for (int index : {0, 3, 7})
            {
                SCOPED_TRACE(index);
                FrameBlock block;
                // Asked for at the movie's own size, so no scaling stands between the block and
                // the reference. ASSERT is used because the checks below mean nothing without a
                // block.
                ASSERT_EQ(session.GetFrame(movie, index * sampleSize, format, width, height, block), 0);
                ASSERT_TRUE(block.present);
                EXPECT_EQ(block.format.fourcc, format.fourcc);
                EXPECT_EQ(block.format.properties, format.properties);
                EXPECT_EQ(block.width, width);
                EXPECT_EQ(block.height, height);
                // 8-bit RGB is one conversion from the decoded picture; the other layouts come from the
                // layout 8-bit frames are drawn in.
                const bool rgb = format.fourcc == FourCC("ARGB") || format.fourcc == FourCC("BGRA");
                // For RGB the empty world sends FfmpegFrame down its single-conversion route. UYVY
                // and YUYV pass through the drawing layout first, so the chroma is resampled the
                // same number of times on both sides.
                const std::vector<uint8_t> reference =
                    FfmpegFrame(dir, path, index, format.fourcc, rgb ? "" : world, int(width), int(height));
                ASSERT_FALSE(reference.empty()) << "no ffmpeg layout for this format";
                ASSERT_EQ(block.data.size(), reference.size());
                EXPECT_GT(Psnr(block.data, reference, format.fourcc), 40.0);
                // A 10-bit decode keeps its depth in the deep layouts, as ffmpeg's own does.
                if (fixture.deep && (format.fourcc == FourCC("AR15") || format.fourcc == FourCC("AR16") ||
                                     format.fourcc == FourCC("v210")))
                {
                    // The reference sets the scale, since a plain test picture may have many
                    // components on 8-bit steps anyway. The margin of 0.1 allows for rounding; a
                    // picture squeezed through 8 bits would come out near 1.
                    EXPECT_LT(EightBitStepShare(block.data, format.fourcc),
                              EightBitStepShare(reference, format.fourcc) + 0.1);
                }
                // The neighbouring frame is a different picture: the time chose this one.
                const std::vector<uint8_t> neighbour =
                    FfmpegFrame(dir, path, index + 1, format.fourcc, world, int(width), int(height));
                EXPECT_LT(Psnr(block.data, neighbour, format.fourcc),
                          Psnr(block.data, reference, format.fourcc));
                ++compared;
            }
        }
        EXPECT_GT(compared, 0) << "the movie offers no uncompressed format";
    }
}

namespace
{
// The stored samples of the first video stream, one after another, as ffmpeg copies them out.
std::vector<uint8_t> StoredSamples(const ImportTest::TempDir& dir, const std::string& movie)
{
    // Copying without decoding into the raw format writes the packets back to back with no
    // container around them, so sample n of a movie with equal-sized samples starts at n times
    // that size.
    const std::string out = dir.File("samples.raw");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:v:0 -c copy -f rawvideo " + ImportTest::Quoted(out) + " </dev/null") != 0)
        return {};
    return ReadFile(out);
}

// Looks at the code alone; properties are not compared, so a test that cares about them must check
// the entry itself.
bool Offers(const std::vector<Format>& formats, uint32_t fourcc)
{
    for (const Format& f : formats)
        if (f.fourcc == fourcc)
            return true;
    return false;
}

bool CanBeReadNatively(const Object& properties)
{
    return boost::any_cast<bool>(*VideoOf(properties).at("CanBeReadAsNativePixelFormat"));
}

// Reads a value in this machine's byte order. Copying the bytes avoids a misaligned access, since
// `at` may be any offset; the caller must have checked that four bytes are there.
uint32_t HostU32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
int16_t HostI16(const std::vector<uint8_t>& b, size_t at)
{
    int16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}
} // namespace

// Opens each movie twice. The first time it must offer its stored layout alone and give out the
// very bytes in the file; the second time, opened for plain decoding, it must no longer count as
// natively readable.
TEST_F(MovieFrames, NativeMoviesOfferTheirStoredLayoutAndHandOutTheSampleUnchanged)
{
    struct Case
    {
        const char* name;
        const char* arguments;
        tmt::PixelFormat native;
        uint32_t sampleBytes;
    };
    // Each sample's size follows from its layout. UYVY takes two bytes a pixel. A v210 row packs 6
    // pixels into 16 bytes, so 192 pixels take 32 groups or 512 bytes, and 108 rows take 55296. DV
    // frames have one fixed size for each television standard.
    const Case cases[] = {
        // Thirty NTSC frames last exactly 1001 ms, so the track's duration in the file's millisecond scale
        // does not run past its media.
        {"dv.mov",
         "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -frames:v 30 -c:v dvvideo -pix_fmt yuv411p",
         tmt::kPixelFormat_NTSCDV25, 120000},
        {"dvpal.mov", "-f lavfi -i testsrc2=size=720x576:rate=25 -t 0.2 -c:v dvvideo -pix_fmt yuv420p",
         tmt::kPixelFormat_PALDV25, 144000},
        {"uyvy.mov",
         "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.5 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy",
         tmt::kPixelFormat_UYVY_422_8u, 192 * 108 * 2},
        {"v210.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.5 -c:v v210",
         tmt::kPixelFormat_V210_422_10u, 512 * 108},
    };
    ImportTest::TempDir dir;
    Session session("native");
    ASSERT_TRUE(session.Connected());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            ImportTest::MakeFfmpegMovie(dir.Path(), {c.name, c.arguments, "", false, false});
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        EXPECT_TRUE(CanBeReadNatively(properties));
        const std::vector<Format> offered = OfferedFormats(properties);
        // Exactly one entry: a natively read movie lists no drawing formats beside its stored
        // layout. This also guards the offered[0] used from here on.
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0].fourcc, c.native.fourcc);
        EXPECT_EQ(offered[0].properties, c.native.properties);

        const std::vector<uint8_t> stored = StoredSamples(dir, path);
        // Two whole samples must be there, because the comparison below reads up to the end of
        // sample 1.
        ASSERT_GE(stored.size(), size_t(c.sampleBytes) * 2);
        const int64_t sampleSize = VideoInt(properties, "SampleSize");
        for (int index : {0, 1})
        {
            FrameBlock block;
            ASSERT_EQ(session.GetFrame(movie, index * sampleSize, offered[0], VideoInt(properties, "Width"),
                                       VideoInt(properties, "Height"), block),
                      0);
            ASSERT_TRUE(block.present);
            ASSERT_EQ(block.data.size(), c.sampleBytes);
            // Works because all samples of one movie are the same size: frame 1 of the NTSC movie
            // starts at byte 120000 of the copy. The size check just above keeps the comparison
            // inside the stored bytes.
            EXPECT_TRUE(std::equal(block.data.begin(), block.data.end(),
                                   stored.begin() + ptrdiff_t(index) * ptrdiff_t(c.sampleBytes)))
                << "frame " << index << " is not the stored sample";
        }

        // Opened for plain decoding, the same movie is drawn: the rule's formats, no stored layout.
        Object plainProperties;
        const std::string plain = session.Open(path, plainProperties, true);
        ASSERT_FALSE(plain.empty());
        EXPECT_FALSE(CanBeReadNatively(plainProperties));
        // Applied just to the format coded 'dvc '. An uncompressed stored layout such as UYVY is
        // also an ordinary drawing layout, so finding it among the plain formats would prove
        // nothing.
        if (c.native.fourcc == FourCC("dvc "))
        {
            EXPECT_FALSE(Offers(OfferedFormats(plainProperties), c.native.fourcc));
        }
    }
}

// The format's code is the codec's code turned round with '@' as its lowest character: 'apcn'
// reversed is "ncpa", which becomes "ncp@". The block then holds the encoded sample, with or
// without an image description in front.
TEST_F(MovieFrames, PassedThroughFramesAreTheStoredSampleWithTheDescriptionFirstExceptForProRes)
{
    ImportTest::TempDir dir;
    Session session("passthrough");
    ASSERT_TRUE(session.Connected());
    struct Case
    {
        const char* name;
        const char* arguments;
        const char* codec;
        const char* passThrough; // the codec's characters last to first, the lowest one '@'
        bool withDescription;
    };
    const Case cases[] = {
        {"prores.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v prores_ks -profile:v 2", "apcn",
         "ncp@", false},
        {"rle.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v qtrle", "rle ", " el@", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            ImportTest::MakeFfmpegMovie(dir.Path(), {c.name, c.arguments, "", false, false});
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        // FourCC takes an array of five characters, but the table holds plain pointers. The cast
        // gives the array type back, which holds as long as each string has exactly four
        // characters and its closing zero.
        const uint32_t code = FourCC(*reinterpret_cast<const char(*)[5]>(c.passThrough));
        const std::vector<Format> offered = OfferedFormats(properties);
        ASSERT_TRUE(Offers(offered, code)) << "the pass-through format is offered";
        // The pass-through format comes last in the list, after the ones that are drawn. The
        // request below depends on that place by using offered.back().
        EXPECT_EQ(offered.back().fourcc, code);
        EXPECT_EQ(offered.back().properties, tmt::kPixelFormatProperties_Encoded);

        // ffmpeg's copy of the first sample: ProRes frames say their size in their first four bytes; the
        // first run-length sample is the only one of its frame time copied out alone.
        std::vector<uint8_t> stored = StoredSamples(dir, path);
        ASSERT_GT(stored.size(), 8u);
        FrameBlock block;
        ASSERT_EQ(session.GetFrame(movie, 0, offered.back(), 192, 108, block), 0);
        ASSERT_TRUE(block.present);
        EXPECT_EQ(block.format.fourcc, code);
        // An encoded sample has no rows, so the header gives a row size of zero instead of one
        // worked out from the width.
        EXPECT_EQ(block.rowBytes, 0);
        size_t sampleAt = 0;
        if (c.withDescription)
        {
            // 86 bytes is the fixed part of a QuickTime image description. It must be there in
            // full before the fields inside it are read.
            ASSERT_GE(block.data.size(), 86u);
            // The image description's fixed header in this machine's byte order.
            sampleAt = HostU32(block.data, 0);
            EXPECT_GE(sampleAt, 86u);
            // After its own 4-byte size the description holds the codec's true code, not the
            // reversed one with '@'. Width and height are 16-bit values at offsets 32 and 34.
            EXPECT_EQ(HostU32(block.data, 4), FourCC(*reinterpret_cast<const char(*)[5]>(c.codec)));
            EXPECT_EQ(HostI16(block.data, 32), 192);
            EXPECT_EQ(HostI16(block.data, 34), 108);
        }
        ASSERT_GT(block.data.size(), sampleAt);
        // What is left after the description. Without one sampleAt is still 0, and the whole block
        // is the sample.
        const size_t sampleSize = block.data.size() - sampleAt;
        if (!c.withDescription)
        {
            // ProRes stores its frame size big-endian, whatever this machine uses, so the bytes
            // are joined by hand. A block with a description or padding added would come out
            // larger than this number.
            EXPECT_EQ(sampleSize, size_t((uint32_t(stored[0]) << 24) | (uint32_t(stored[1]) << 16) |
                                         (uint32_t(stored[2]) << 8) | stored[3]))
                << "sized for the sample alone";
        }
        // The comparison takes its length from the block, so the stored bytes must reach at least
        // as far. They may go on longer, since the copy holds the later samples too.
        ASSERT_LE(sampleSize, stored.size());
        EXPECT_TRUE(std::equal(block.data.begin() + ptrdiff_t(sampleAt), block.data.end(), stored.begin()));
    }
}

// Frames in the client's own 8-bit RGB or 4:2:2 layout are drawn straight into the block: widths that are
// not a multiple of 16 and odd sizes, 4:2:0, 4:2:2 and full-range 4:4:4 sources, and a standard-definition
// picture whose stream says it is coded with the HD matrix, each against ffmpeg's own conversion of the same
// frame, which must also be the nearest of its neighbours.
TEST_F(MovieFrames, FramesDrawnStraightIntoTheClientsLayoutAreFfmpegsPictureOfThatFrame)
{
    struct Row
    {
        const char* name;
        const char* arguments;
        int width, height;
        std::vector<tmt::PixelFormat> formats;
    };
    const std::vector<Row> rows = {
        {"h264-edge.mov",
         "-f lavfi -i testsrc2=size=100x66:rate=10 -t 1 -c:v libx264 -bf 2 -pix_fmt yuv420p",
         100,
         66,
         {tmt::kPixelFormat_ARGB_4444_8u, tmt::kPixelFormat_BGRA_4444_8u, tmt::kPixelFormat_UYVY_422_8u,
          tmt::kPixelFormat_YUYV_422_8u}},
        {"prores-edge.mov",
         "-f lavfi -i testsrc2=size=102x58:rate=10 -t 1 -c:v prores_ks -profile:v 2",
         102,
         58,
         {tmt::kPixelFormat_ARGB_4444_8u, tmt::kPixelFormat_UYVY_422_8u}},
        {"mjpeg-odd-full.mov",
         "-f lavfi -i testsrc=size=99x67:rate=10 -t 1 -c:v mjpeg -pix_fmt yuvj444p -q:v 2",
         99,
         67,
         {tmt::kPixelFormat_BGRA_4444_8u, tmt::kPixelFormat_UYVY_422_8u}},
        {"sd-709.mov",
         "-f lavfi -i testsrc2=size=720x486:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p -colorspace bt709 "
         "-color_primaries bt709 -color_trc bt709",
         720,
         486,
         {tmt::kPixelFormat_ARGB_4444_8u}},
    };
    ImportTest::TempDir dir;
    Session session("in-place");
    ASSERT_TRUE(session.Connected());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path =
            ImportTest::MakeFfmpegMovie(dir.Path(), {row.name, row.arguments, "", false, false});
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        ASSERT_EQ(VideoInt(properties, "Width"), row.width);
        ASSERT_EQ(VideoInt(properties, "Height"), row.height);
        const int64_t sampleSize = VideoInt(properties, "SampleSize");
        ASSERT_GT(sampleSize, 0);
        for (const tmt::PixelFormat& layout : row.formats)
        {
            const Format format{layout.fourcc, layout.properties};
            SCOPED_TRACE(FourCCText(format.fourcc));
            // Both frames have a neighbour on each side within the ten pictures: 0 to 2 around the
            // first, 5 to 7 around the second.
            for (int index : {1, 6})
            {
                SCOPED_TRACE(index);
                FrameBlock block;
                ASSERT_EQ(session.GetFrame(movie, index * sampleSize, format, row.width, row.height, block),
                          0);
                ASSERT_TRUE(block.present);
                // Scores against the frame before, the frame asked for and the frame after, in
                // that order; entry 1 must win. Being off by one frame either way therefore fails,
                // even where neighbouring pictures look much alike.
                double psnr[3];
                for (int n = 0; n < 3; ++n)
                {
                    // No world is named, so ffmpeg converts once from the decoded picture,
                    // matching a frame drawn directly into the layout asked for.
                    const std::vector<uint8_t> reference =
                        FfmpegFrame(dir, path, index - 1 + n, format.fourcc);
                    ASSERT_EQ(block.data.size(), reference.size());
                    psnr[n] = Psnr(block.data, reference, format.fourcc);
                }
                EXPECT_GT(psnr[1], 40.0);
                EXPECT_GT(psnr[1], psnr[0]);
                EXPECT_GT(psnr[1], psnr[2]);
            }
        }
    }
}

// A world made for a new layout holds nothing yet: a time past the last picture shows the picture last
// drawn, whichever layout it was drawn in, as a movie read in one layout does.
TEST_F(MovieFrames, ATimePastTheLastPictureShowsThePictureLastDrawnInAnyLayout)
{
    ImportTest::TempDir dir;
    Session session("held");
    ASSERT_TRUE(session.Connected());
    // The picture track lasts one second and the sound two. The sound stretches the movie past the
    // last picture, which leaves a stretch of time that has no picture of its own.
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(), {"held.mov",
                     "-f lavfi -i testsrc2=size=160x90:rate=10:duration=1 -f lavfi -i "
                     "sine=sample_rate=48000:duration=2 -c:v prores_ks -profile:v 2 -c:a pcm_s16le",
                     "", false, false});
    ASSERT_FALSE(path.empty());
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    const int64_t sampleSize = VideoInt(properties, "SampleSize");
    ASSERT_GT(sampleSize, 0);
    const Format uyvy{tmt::kPixelFormat_UYVY_422_8u.fourcc, tmt::kPixelFormat_UYVY_422_8u.properties};
    const Format argb{tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties};
    const Format bgra{tmt::kPixelFormat_BGRA_4444_8u.fourcc, tmt::kPixelFormat_BGRA_4444_8u.properties};
    FrameBlock block;
    // Frame 4 becomes the picture last drawn. It is deliberately not the last one in the track, so
    // that showing the track's final picture can be told apart from holding the one drawn.
    ASSERT_EQ(session.GetFrame(movie, 4 * sampleSize, uyvy, 160, 90, block), 0);
    // Past the video, in two layouts the movie has not been drawn in yet.
    for (const Format& format : {argb, bgra})
    {
        SCOPED_TRACE(FourCCText(format.fourcc));
        // Frame time 15 is 1.5 s: past the ten pictures, which end at 1 s, yet still inside the 2
        // s of sound.
        ASSERT_EQ(session.GetFrame(movie, 15 * sampleSize, format, 160, 90, block), 0);
        ASSERT_TRUE(block.present);
        // The expected picture is frame 4 for both layouts. An empty picture or frame 9 would fall
        // short of the limit.
        const std::vector<uint8_t> shown = FfmpegFrame(dir, path, 4, format.fourcc);
        EXPECT_GT(Psnr(block.data, shown, format.fourcc), 40.0);
    }
}

TEST_F(MovieFrames, ASmallerFrameIsTheWholePictureScaledDown)
{
    ImportTest::TempDir dir;
    Session session("scaled");
    ASSERT_TRUE(session.Connected());
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(),
        {"big.mov", "-f lavfi -i testsrc2=size=384x216:rate=10 -t 0.3 -c:v prores_ks -profile:v 2", "", false,
         false});
    ASSERT_FALSE(path.empty());
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    FrameBlock block;
    const Format argb{tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties};
    // Half the movie's size in each direction. A server that cropped instead of scaling would
    // return the top left quarter, with a header that still looks right, so the pixels are
    // compared as well.
    ASSERT_EQ(session.GetFrame(movie, 0, argb, 192, 108, block), 0);
    ASSERT_TRUE(block.present);
    EXPECT_EQ(block.width, 192);
    EXPECT_EQ(block.height, 108);
    // ffmpeg's own scaling of the same frame to the same size.
    const std::string out = dir.File("scaled.raw");
    ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                              " -frames:v 1 -vf scale=192:108:flags=bicubic -pix_fmt argb -f rawvideo " +
                              ImportTest::Quoted(out) + " </dev/null"),
              0);
    const std::vector<uint8_t> reference = ReadFile(out);
    ASSERT_EQ(block.data.size(), reference.size());
    // Much looser than the 40 dB elsewhere, because two scalers need not weigh neighbouring pixels
    // alike. It allows a typical error of about 14 steps.
    EXPECT_GT(Psnr(block.data, reference, argb.fourcc), 25.0);
}

// Sends all requests before reading any reply, cancels the last one, and then sorts the replies by
// message id to check answers, order and blocks.
TEST_F(MovieFrames, QueuedRequestsAreAnsweredInOrderAndACancelledOneIsAnsweredMinusOneWithNothingPublished)
{
    ImportTest::TempDir dir;
    Session session("queue");
    ASSERT_TRUE(session.Connected());
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(),
        {"queue.mov", "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p", "",
         false, false});
    ASSERT_FALSE(path.empty());
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    const int64_t sampleSize = VideoInt(properties, "SampleSize");
    const Format argb{tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties};

    // One fewer than the 25 frames in the movie, so every request has a picture. The large size
    // keeps the server busy while the cancel is on its way.
    constexpr int kRequests = 24;
    std::vector<std::string> frameIds;
    std::vector<uint64_t> ids;
    for (int i = 0; i < kRequests; ++i)
    {
        frameIds.push_back(tarncore::utility::Guid::CreateUnique().AsUTF8String());
        ids.push_back(session.SendFrameRequest(movie, frameIds.back(), i * sampleSize, argb, 1280, 720));
    }
    // The last request is the furthest from being served, which gives the cancel the best chance
    // to find it still waiting.
    const std::string cancelled = frameIds.back();
    // A notification gets no reply of its own. The cancelled request still gets one, so the number
    // of replies to read remains kRequests.
    session.Client().SendNotification("CancelMovieVideo", {MakeValue(movie), MakeValue(cancelled)});

    // The cancel is answered at once, ahead of the requests still being served; the others in order.
    std::vector<uint64_t> order;
    std::map<uint64_t, int64_t> values;
    for (int i = 0; i < kRequests; ++i)
    {
        auto read = session.Client().ReadMessage(60s);
        ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem;
        order.push_back(read.message.msgid);
        values[read.message.msgid] = session.ValueOf(read.message);
    }
    // A reply that never came would read as 0 from the map and fail here, since a cancelled
    // request must answer -1.
    EXPECT_EQ(values[ids.back()], -1);
    std::vector<uint64_t> served;
    for (uint64_t id : order)
        if (id != ids.back())
            served.push_back(id);
    // The cancelled request is taken out of the list first, so this compares the 23 others against
    // the order in which they were sent.
    EXPECT_EQ(served, std::vector<uint64_t>(ids.begin(), ids.end() - 1));
    for (int i = 0; i + 1 < kRequests; ++i)
    {
        EXPECT_EQ(values[ids[size_t(i)]], 0);
        // The blocks are collected after all replies are in: each stays under its own name until
        // TakeBlock removes it, however many are waiting.
        FrameBlock block = TakeBlock(frameIds[size_t(i)]);
        EXPECT_TRUE(block.present) << "frame " << i;
        EXPECT_EQ(block.width, 1280);
    }
    EXPECT_FALSE(TakeBlock(cancelled).present) << "a cancelled request publishes nothing";
}

TEST_F(MovieFrames, AQuietMovieAnswersMinusOneAndAnUnknownMovieTheNotOpenError)
{
    ImportTest::TempDir dir;
    Session session("quiet");
    ASSERT_TRUE(session.Connected());
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(),
        {"quiet.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v mjpeg", "", false, false});
    ASSERT_FALSE(path.empty());
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    const Format uyvy{tmt::kPixelFormat_UYVY_422_8u.fourcc, tmt::kPixelFormat_UYVY_422_8u.properties};

    ASSERT_TRUE(session.Ask("QuietMovie", {MakeValue(movie)}).errorIsNil);
    FrameBlock block;
    // A quiet movie refuses with the same -1 as a cancelled request, and not with an error reply,
    // which ValueOf would report as a failure.
    EXPECT_EQ(session.GetFrame(movie, 0, uyvy, 192, 108, block), -1);
    EXPECT_FALSE(block.present);

    ASSERT_TRUE(session.Ask("UnquietMovie", {MakeValue(movie)}).errorIsNil);
    // The same request now succeeds, which shows that the refusal came from the quiet state and
    // not from the movie or the format.
    EXPECT_EQ(session.GetFrame(movie, 0, uyvy, 192, 108, block), 0);
    EXPECT_TRUE(block.present);

    // A size no frame can have is answered 4 and publishes nothing.
    EXPECT_EQ(session.GetFrame(movie, 0, uyvy, 0, 108, block), 4);
    EXPECT_FALSE(block.present);

    const std::string unknown = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    const std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    // Sent and read by hand, because GetFrame goes through ValueOf, which counts an error reply as
    // a test failure, and here the error is what is wanted.
    wire::Message reply = session.Read(session.SendFrameRequest(unknown, frameId, 0, uyvy, 192, 108));
    ASSERT_FALSE(reply.errorIsNil);
    const auto& error = boost::any_cast<const Array&>(reply.error);
    // The error is an array of two, with the code in front. The size is asserted before error[0]
    // is read.
    ASSERT_EQ(error.size(), 2u);
    EXPECT_EQ(AnyInteger(*error[0]), -10004);
    EXPECT_FALSE(TakeBlock(frameId).present);
}

namespace
{
// Rewrites the first track header's matrix of a movie file (a b u / c d v / x y w, big-endian).
bool SetTrackMatrixInFile(const std::string& path, const int32_t (&matrix)[9])
{
    // The file is changed in memory and written back at the same length, so the offsets and box
    // sizes elsewhere in it stay right.
    std::vector<uint8_t> bytes = ReadFile(path);
    const uint8_t tag[4] = {'t', 'k', 'h', 'd'};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(tag), std::end(tag));
    // After the type: version and flags, times, track id, reserved, duration, reserved, layer, group,
    // volume and reserved: 40 bytes, then the matrix.
    if (at == bytes.end() || bytes[size_t(at - bytes.begin()) + 4] != 0 ||
        size_t(at - bytes.begin()) + 4 + 40 + 36 > bytes.size())
        return false;
    // Skips the four type characters and the 40 bytes before the matrix. That distance holds for a
    // version 0 header; version 1 has wider time fields, which is why the check above turns other
    // versions away.
    size_t offset = size_t(at - bytes.begin()) + 4 + 40;
    for (int32_t value : matrix)
    {
        // Writes each value highest byte first. The cast to unsigned comes before the shift so
        // that negative entries come out in two's complement: -0x10000 is written as FF FF 00 00.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes[offset++] = uint8_t(uint32_t(value) >> shift);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}
} // namespace

TEST_F(MovieFrames, MirroredAndTurnedTracksAreDrawnThroughTheirMatrix)
{
    // 1.0 in the two fixed-point forms of a QuickTime matrix: 16.16 for most entries and 2.30 for
    // the last column.
    constexpr int32_t kOne = 0x10000, kW = 1 << 30;
    struct Case
    {
        const char* name;
        int32_t matrix[9];
        const char* filter;                // ffmpeg's filter for the same picture
        int32_t width = 192, height = 108; // the picture as shown
    };
    // A point moves to x' = a*x + c*y + tx and y' = b*x + d*y + ty. For the clockwise turn that is
    // x' = 108 - y and y' = x, so the top left corner goes to the top right of a 108x192 picture.
    // The offsets bring the turned picture back to positive coordinates.
    const Case cases[] = {
        {"mirrored", {-kOne, 0, 0, 0, kOne, 0, 192 * kOne, 0, kW}, "hflip"},
        {"upside-down", {kOne, 0, 0, 0, -kOne, 0, 0, 108 * kOne, kW}, "vflip"},
        {"turned", {-kOne, 0, 0, 0, -kOne, 0, 192 * kOne, 108 * kOne, kW}, "hflip,vflip"},
        {"quarter turn clockwise", {0, kOne, 0, -kOne, 0, 0, 108 * kOne, 0, kW}, "transpose=clock", 108, 192},
        {"quarter turn counter-clockwise",
         {0, -kOne, 0, kOne, 0, 0, 0, 192 * kOne, kW},
         "transpose=cclock",
         108,
         192},
        {"quarter turn and mirrored across the diagonal",
         {0, kOne, 0, kOne, 0, 0, 0, 0, kW},
         "transpose=cclock_flip",
         108,
         192},
        {"quarter turn and mirrored across the other diagonal",
         {0, -kOne, 0, -kOne, 0, 0, 108 * kOne, 192 * kOne, kW},
         "transpose=clock_flip",
         108,
         192},
    };
    ImportTest::TempDir dir;
    Session session("matrix");
    ASSERT_TRUE(session.Connected());
    const Format argb{tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".mov";
        // Made anew for each case since the matrix is rewritten in the file. PNG in RGBA loses
        // nothing and needs no colour conversion, which makes the exact comparison at the end
        // possible.
        const std::string path = ImportTest::MakeFfmpegMovie(
            dir.Path(),
            {name.c_str(), "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v png -pix_fmt rgba", "",
             false, false});
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(SetTrackMatrixInFile(path, c.matrix));
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        FrameBlock block;
        ASSERT_EQ(session.GetFrame(movie, 0, argb, c.width, c.height, block), 0);
        ASSERT_TRUE(block.present);
        const std::string out = dir.File("flipped.raw");
        // Without -noautorotate ffmpeg would follow the track's matrix by itself, and the filter
        // would then turn the picture a second time.
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -noautorotate -i " +
                                  ImportTest::Quoted(path) + " -frames:v 1 -vf " + c.filter +
                                  " -pix_fmt argb -f rawvideo " + ImportTest::Quoted(out) + " </dev/null"),
                  0);
        const std::vector<uint8_t> reference = ReadFile(out);
        ASSERT_EQ(block.data.size(), reference.size());
        // Mirrors and quarter turns only move whole pixels, so the bytes must be equal. The PSNR
        // is there to show in a failure how far off the picture is.
        EXPECT_TRUE(block.data == reference) << "PSNR " << Psnr(block.data, reference, argb.fourcc);
    }
}
} // namespace KestrelE2E

namespace KestrelE2E
{
// With 4:2:2 the pixels cannot simply be moved: chroma is halved across the width, and after a
// quarter turn that direction has become the height. Luma and chroma are therefore judged apart.
TEST_F(MovieFrames, QuarterTurnedTracksOfYCbCrMoviesAreDrawnTurned)
{
    constexpr int32_t kOne = 0x10000, kW = 1 << 30;
    ImportTest::TempDir dir;
    Session session("quarter turn");
    ASSERT_TRUE(session.Connected());
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(),
        {"turned.mov", "-f lavfi -i testsrc2=size=192x108:rate=10 -t 0.3 -c:v prores_ks -profile:v 2", "",
         false, false});
    ASSERT_FALSE(path.empty());
    const int32_t clockwise[9] = {0, kOne, 0, -kOne, 0, 0, 108 * kOne, 0, kW};
    ASSERT_TRUE(SetTrackMatrixInFile(path, clockwise));
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    const Format uyvy{tmt::kPixelFormat_UYVY_422_8u.fourcc, tmt::kPixelFormat_UYVY_422_8u.properties};
    FrameBlock block;
    ASSERT_EQ(session.GetFrame(movie, 0, uyvy, 108, 192, block), 0);
    ASSERT_TRUE(block.present);
    EXPECT_EQ(block.width, 108);
    EXPECT_EQ(block.height, 192);
    const std::string out = dir.File("turned.raw");
    ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -noautorotate -i " +
                              ImportTest::Quoted(path) +
                              " -frames:v 1 -vf transpose=clock -pix_fmt uyvy422 -f rawvideo " +
                              ImportTest::Quoted(out) + " </dev/null"),
              0);
    const std::vector<uint8_t> reference = ReadFile(out);
    ASSERT_EQ(block.data.size(), reference.size());
    // Luma turns pixel for pixel, so it is ffmpeg's exactly; chroma, subsampled along the other axis once
    // turned, is resampled with a simpler filter than ffmpeg's and only has to be close.
    size_t lumaDiffering = 0;
    double chromaError = 0;
    // UYVY stores U, Y, V, Y, so the odd bytes are luma and the even ones chroma. Luma differences
    // are counted, chroma ones summed as squares.
    for (size_t i = 0; i < reference.size(); ++i)
        if (i % 2 == 1)
            lumaDiffering += block.data[i] != reference[i];
        else
            chromaError += std::pow(double(block.data[i]) - double(reference[i]), 2);
    EXPECT_EQ(lumaDiffering, 0u);
    // Half of the bytes are chroma, hence the division by size / 2. The floor of 1e-9 avoids
    // dividing by zero when the chroma matches exactly; the result is then about 138 dB.
    const double chromaPsnr =
        10 * std::log10(255.0 * 255.0 / std::max(chromaError / (reference.size() / 2), 1e-9));
    EXPECT_GT(chromaPsnr, 30.0);
}
} // namespace KestrelE2E

namespace KestrelE2E
{
// Starts and ends a server a hundred times, each time with a frame request still open, because a
// block forgotten at shutdown depends on timing and one run might miss it.
TEST_F(MovieFrames, AHundredCleanServerLivesLeaveNoSharedBlockBehind)
{
    ImportTest::TempDir dir;
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(), {"lives.mov", "-f lavfi -i testsrc2=size=1920x1080:rate=10 -frames:v 1 -c:v mjpeg", "",
                     false, false});
    ASSERT_FALSE(path.empty());
    auto leftBy = [](int pid)
    {
        std::vector<std::string> left;
        // The closing dash matters: without it the mark for process 12 would also match blocks of
        // process 123.
        const std::string mark = "tether-tmp-" + std::to_string(pid) + "-";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind(mark, 0) == 0)
                left.push_back(entry.path().filename().string());
        return left;
    };
    for (int life = 0; life < 100; ++life)
    {
        SCOPED_TRACE(life);
        Session session("lives");
        ASSERT_TRUE(session.Connected());
        // Process ids come round again: blocks a killed process of the same id left are not this one's.
        const int pid = session.Server().Pid();
        // Taken before the movie is opened and any frame is asked for, so that what was there
        // already can be told from what this server makes.
        const std::vector<std::string> before = leftBy(pid);
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        // A frame size asked for again is made ahead on a thread of the server's own: the second frame is
        // asked for and not waited for, so that the server shuts down while it makes blocks of that size.
        FrameBlock block;
        ASSERT_EQ(session.GetFrame(
                      movie, 0,
                      {tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties},
                      1920, 1080, block),
                  0);
        ASSERT_TRUE(block.present);
        // The name of a frame whose block nobody will take. It is kept so that its published form
        // can be looked for once the server is gone.
        const std::vector<std::string> unread = {tarncore::utility::Guid::CreateUnique().AsUTF8String()};
        session.SendFrameRequest(
            movie, unread.back(), 0,
            {tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties}, 1920, 1080);
        // Closing the connection is what makes the server end, so it has to come before the wait
        // for its exit.
        session.Leave();
        ASSERT_TRUE(session.Server().Process().WaitForExit(10s)) << "still running after its client left";
        // A crash would also end the process, so the way it ended and its exit code are checked
        // before the leftovers are counted.
        ASSERT_TRUE(session.Server().Process().ExitedNormally()) << session.Server().Process().DescribeExit();
        ASSERT_EQ(session.Server().Process().GetExitCode(), 0) << session.Server().Log();
        std::vector<std::string> left;
        // Covers temporary blocks, which carry the process id in their names. Published blocks are
        // named by guid alone and have to be looked up one at a time below.
        for (const std::string& name : leftBy(pid))
            if (std::find(before.begin(), before.end(), name) == before.end())
                left.push_back(name);
        for (const std::string& guid : unread)
            if (std::filesystem::exists("/dev/shm/tether-" + guid))
                left.push_back("tether-" + guid);
        EXPECT_TRUE(left.empty()) << left.size() << " blocks left, the first " << left.front();
        // Clears away what was found, so that one failing round does not leave memory in use for
        // the rounds after it.
        for (const std::string& name : left)
            std::filesystem::remove("/dev/shm/" + name);
    }
}
} // namespace KestrelE2E

namespace KestrelE2E
{
// Frames asked for in a burst, large and small, with a name already taken among them and other requests in
// between, are answered in the order asked; when a frame's answer arrives its block is already there, whole,
// with the size asked for; the frame whose name was taken answers 4 and leaves the block there untouched;
// and a request of another kind is answered after every frame asked for before it.
TEST_F(MovieFrames, ABurstOfFrameRequestsIsAnsweredInOrderEachBlockThereBeforeItsAnswer)
{
    ImportTest::TempDir dir;
    const std::string path = ImportTest::MakeFfmpegMovie(
        dir.Path(),
        {"burst.mov", "-f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 -c:v mjpeg", "", false, false});
    ASSERT_FALSE(path.empty());
    Session session("burst");
    ASSERT_TRUE(session.Connected());
    Object properties;
    const std::string movie = session.Open(path, properties);
    ASSERT_FALSE(movie.empty());
    const int64_t sampleSize = VideoInt(properties, "SampleSize");
    const Format argb{tmt::kPixelFormat_ARGB_4444_8u.fourcc, tmt::kPixelFormat_ARGB_4444_8u.properties};
    const std::string taken = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the first request goes out.
        std::ofstream(("/dev/shm/tether-" + taken).c_str(), std::ios::binary) << "someone else's";
        ::chmod(("/dev/shm/tether-" + taken).c_str(), 0600);
    }
    // What was sent, in sending order. The replies are checked against this list entry by entry,
    // so a request must be added at the moment it is sent.
    struct Asked
    {
        uint64_t msgid;
        std::string guid; // empty for a request that is not a frame
        int64_t width, height;
    };
    std::vector<Asked> asked;
    // Large and small sizes take turns, so a 64x48 frame follows a 1920x1080 one. If frames were
    // answered as soon as each was finished, the small ones would overtake and the order check
    // would show it.
    const int64_t sizes[][2] = {{1920, 1080}, {64, 48}, {3840, 2160}, {320, 240}, {1280, 720}, {16, 16}};
    // Entries 9 and 17 are requests of another kind and entry 13 uses the taken name. All three
    // sit in the middle, with frames waiting before and after them.
    for (int i = 0; i < 24; ++i)
    {
        if (i == 9 || i == 17)
        {
            asked.push_back({session.Client().SendRequest("QTGetImportableFileExtensions", {}), "", 0, 0});
            continue;
        }
        const std::string guid = i == 13 ? taken : tarncore::utility::Guid::CreateUnique().AsUTF8String();
        const int64_t w = sizes[i % 6][0], h = sizes[i % 6][1];
        // The movie has ten pictures, so the frame number wraps round: request 23 asks for frame
        // 3.
        asked.push_back(
            {session.SendFrameRequest(movie, guid, (i % 10) * sampleSize, argb, w, h), guid, w, h});
    }
    for (size_t n = 0; n < asked.size(); ++n)
    {
        SCOPED_TRACE(n);
        auto read = session.Client().ReadMessage(60s);
        ASSERT_EQ(read.status, KestrelClient::WireClient::ReadStatus::Message) << read.problem;
        // ASSERT ends the test here, because once one reply is out of place the later ones would
        // be compared with the wrong entries.
        ASSERT_EQ(read.message.msgid, asked[n].msgid) << "answered out of order";
        if (asked[n].guid.empty())
        {
            EXPECT_TRUE(read.message.errorIsNil);
            continue;
        }
        // Read directly and not through TakeBlock, which would delete the file and report no
        // block, as the text has no frame header. The contents have to be seen unchanged.
        if (asked[n].guid == taken)
        {
            EXPECT_EQ(session.ValueOf(read.message), 4);
            std::ifstream in("/dev/shm/tether-" + taken, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
            std::filesystem::remove("/dev/shm/tether-" + taken);
            continue;
        }
        EXPECT_EQ(session.ValueOf(read.message), 0);
        // Taken right after this reply is read and before the next one, so a block published later
        // than its answer would be missed and fail the test.
        const FrameBlock block = TakeBlock(asked[n].guid);
        ASSERT_TRUE(block.present) << "answered before its block was there";
        EXPECT_EQ(block.width, asked[n].width);
        EXPECT_EQ(block.height, asked[n].height);
        // ARGB takes four bytes a pixel with no padding between rows: 16x16 gives 1024 bytes and
        // 3840x2160 gives 33177600.
        EXPECT_EQ(block.dataSize, uint64_t(asked[n].width * asked[n].height * 4));
        // TakeBlock trims a long block but leaves a short one as it is, so a difference here means
        // that the block was not whole when its answer came.
        EXPECT_EQ(block.data.size(), block.dataSize);
    }
}
} // namespace KestrelE2E
