// Sound in exported movies over the socket: one table of the forms a client's sound takes (format, sample
// type, layout, block size, output buffer size, with or without video and checkpoints). Each movie is decoded
// by ffmpeg and compared with what was sent, sample for sample for uncompressed sound and by length and
// signal-to-noise ratio for compressed sound; its movie header and the file around the media are measured.
// Then what the client gets wrong (misplaced, mis-sized and unplaceable blocks, unknown layouts) and a disk
// that fills up.
#include "ExportClient.h"
#include "support/Commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/mount.h>
#include <thread>

namespace KestrelE2E
{
namespace
{
using namespace std::chrono_literals;
using tarncore::serialization::MakeValue;

using MovieExportSound = ServerProcessTest;

constexpr int64_t kTicks25 = kTicksPerSecond / 25;

// What a decoder gives back, as a float, for the float sample `s` stored as sample type `type`.
double Stored(int type, float s)
{
    switch (type)
    {
    case 1:
        return s >= 1.0f ? 127.0 / 128.0 : double(int32_t(s * 128.0f)) / 128.0;
    case 2:
        return s >= 1.0f ? 127.0 / 128.0 : double(int32_t(s * 128.0f)) / 128.0;
    case 3:
        return s >= 1.0f ? 32767.0 / 32768.0 : double(int32_t(s * 32768.0f)) / 32768.0;
    case 4:
        return s >= 1.0f ? double(0x7FFFFF) / 8388608.0
                         : double(int32_t(double(s) * 2147483648.0) >> 8) / 8388608.0;
    case 5:
        return s >= 1.0f ? 2147483647.0 / 2147483648.0
                         : double(int32_t(double(s) * 2147483648.0)) / 2147483648.0;
    default:
        return s;
    }
}

double Number(const std::string& text)
{
    return text.empty() ? -1.0 : std::atof(text.c_str());
}

// The movie's sound track `index` decoded by ffmpeg as interleaved floats.
std::vector<float> DecodedFloats(const ImportTest::TempDir& dir, const std::string& movie, int index)
{
    const std::string out = dir.File("decoded.f32");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:a:" + std::to_string(index) + " -c:a pcm_f32le -f f32le " +
                        ImportTest::Quoted(out) + " </dev/null") != 0)
        return {};
    const std::vector<uint8_t> bytes = ReadAll(out);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// The top-level atoms of a movie file: the movie header's size, the bytes inside media data atoms and the
// bytes of everything else (file type, free space, atom headers).
struct FileLayout
{
    uint64_t header = 0;
    uint64_t media = 0;
    uint64_t other = 0;
    int headers = 0;
};

FileLayout LayoutOf(const std::string& path)
{
    const std::vector<uint8_t> file = ReadAll(path);
    auto u32 = [&](size_t at)
    {
        return (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) | (uint32_t(file[at + 2]) << 8) |
               file[at + 3];
    };
    FileLayout layout;
    for (size_t pos = 0; pos + 8 <= file.size();)
    {
        uint64_t size = u32(pos);
        const uint32_t type = u32(pos + 4);
        uint64_t head = 8;
        if (size == 1 && pos + 16 <= file.size())
        {
            size = (uint64_t(u32(pos + 8)) << 32) | u32(pos + 12);
            head = 16;
        }
        else if (size == 0)
            size = file.size() - pos;
        if (size < head || pos + size > file.size())
        {
            ADD_FAILURE() << "atom at " << pos << " of " << path << " runs past the end";
            break;
        }
        if (type == FourCC("moov"))
        {
            layout.header += size;
            ++layout.headers;
        }
        else if (type == FourCC("mdat"))
        {
            layout.media += size - head;
            layout.other += head;
        }
        else
            layout.other += size;
        pos += size;
    }
    return layout;
}

double SignalToNoise(const std::vector<double>& want, const std::vector<double>& got, size_t from)
{
    double signal = 0.0, noise = 0.0;
    for (size_t n = from; n < std::min(want.size(), got.size()); ++n)
    {
        signal += want[n] * want[n];
        noise += (got[n] - want[n]) * (got[n] - want[n]);
    }
    return signal <= 0.0 ? 0.0 : 10.0 * std::log10(signal / std::max(noise, 1e-20));
}

struct SoundRow
{
    const char* name;
    const char* codec; // "" uncompressed
    int type;
    const char* layout;
    std::vector<int> channelOf; // decoded channel k is the block's channel channelOf[k]
    int rate;
    int block;
    int buffer;
    bool video;
    bool checkpoint;
    double minimumSnr; // compressed only: in dB, from the end of the first packet
};

const std::vector<SoundRow>& SoundRows()
{
    static const std::vector<SoundRow> rows = {
        {"s16 stereo, 1000-sample blocks", "", 3, "Stereo;f;", {0, 1}, 48000, 1000, 1024, false, false, 0},
        {"u8 mono, small blocks, large buffer", "", 1, "Mono;f;", {0}, 44100, 441, 8192, false, false, 0},
        {"s8 stereo beside video", "", 2, "Stereo;f;", {0, 1}, 48000, 1920, 1920, true, false, 0},
        {"s24 stereo, odd blocks beside video",
         "",
         4,
         "Stereo;f;",
         {0, 1},
         48000,
         1601,
         2002,
         true,
         false,
         0},
        {"s32 stereo, blocks longer than the buffer",
         "",
         5,
         "Stereo;f;",
         {0, 1},
         48000,
         5000,
         1024,
         true,
         false,
         0},
        {"float standard 5.1",
         "",
         6,
         "5.1 (L R C LFE Ls Rs);f;",
         {0, 1, 2, 3, 4, 5},
         48000,
         2400,
         4096,
         false,
         false,
         0},
        {"s16 legacy 5.1 beside video",
         "",
         3,
         "5.1 Legacy (L R Ls Rs C LFE);f;",
         {0, 1, 4, 5, 2, 3},
         48000,
         2000,
         2000,
         true,
         false,
         0},
        {"s16 L C R Ls Rs LFE",
         "",
         3,
         "5.1 (L C R Ls Rs LFE);f;",
         {0, 2, 1, 4, 5, 3},
         48000,
         3000,
         4096,
         false,
         false,
         0},
        {"s16 stereo with no flag", "", 3, "Stereo;", {0, 1}, 48000, 4800, 4800, false, false, 0},
        {"s16 stereo beside video with checkpoints",
         "",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         1500,
         1920,
         true,
         true,
         0},
        {"s16 stereo audio only with checkpoints",
         "",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         2400,
         4096,
         false,
         true,
         0},
        {"AAC, small blocks, large buffer",
         "aac ",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         256,
         8192,
         false,
         false,
         20},
        {"AAC, large blocks, small buffer beside video",
         "aac ",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         8192,
         1024,
         true,
         false,
         20},
        {"MP3, small blocks, large buffer",
         ".mp3",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         1000,
         8192,
         false,
         false,
         15},
        {"MP3 beside video with checkpoints",
         ".mp3",
         3,
         "Stereo;f;",
         {0, 1},
         44100,
         512,
         16384,
         true,
         true,
         15},
        {"AC-3, small blocks, large buffer",
         "ac-3",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         1000,
         8192,
         false,
         false,
         15},
        {"AC-3 large blocks beside video",
         "ac-3",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         6000,
         2048,
         true,
         false,
         15},
        {"ALAC from 16-bit", "alac", 3, "Stereo;f;", {0, 1}, 48000, 700, 8192, false, false, 0},
        {"ALAC from 24-bit beside video", "alac", 4, "Stereo;f;", {0, 1}, 48000, 3000, 4096, true, false, 0},
        // Apple Lossless codes eight channels with front centres where SMPTE DTV has Lt and Rt: all eight
        // reach the file, bit for bit.
        {"ALAC SMPTE DTV, eight channels",
         "alac",
         3,
         "SMPTE DTV (L R C LFE Ls Rs Lt Rt);f;",
         {0, 1, 2, 3, 4, 5, 6, 7},
         48000,
         1000,
         4096,
         false,
         false,
         0},
        {"IMA 4:1 mono, odd blocks", "ima4", 3, "Mono;f;", {0}, 44100, 333, 8192, false, false, 15},
        {"IMA 4:1 stereo, large blocks beside video",
         "ima4",
         3,
         "Stereo;f;",
         {0, 1},
         48000,
         9000,
         4096,
         true,
         false,
         15},
    };
    return rows;
}

uint32_t CodecCode(const char* codec)
{
    return codec[0] == '\0' ? 0
                            : (uint32_t(uint8_t(codec[0])) << 24) | (uint32_t(uint8_t(codec[1])) << 16) |
                                  (uint32_t(uint8_t(codec[2])) << 8) | uint32_t(uint8_t(codec[3]));
}

Settings SoundSettings(const std::string& path, const SoundRow& row, int frames, uint64_t samples)
{
    const int64_t endTime = row.video ? kTicks25 * frames : int64_t(samples) * (kTicksPerSecond / row.rate);
    Settings s = row.video ? VideoSettings(path, FourCC("apcn"), 64, 48, frames) : Settings();
    s.Text("mFilePath", path)
        .Int("mTicksPerSecond", kTicksPerSecond)
        .Bool("mExportAudio", true)
        .Int("mExportEndTime", endTime)
        .Int("mAudioFrameRate", row.rate)
        .Int("mAudioSampleType", row.type)
        .Text("mAudioTrackLayoutCustom", row.layout)
        .Int("mSamplesPerOutputBuffer", row.buffer)
        .Int("mAudioCodecFourCC", CodecCode(row.codec))
        .Int("mAudioBitrate", row.codec[0] == '\0' || std::string(row.codec) == "alac" ? 0 : 192);
    return s;
}

TEST_F(MovieExportSound, EveryFormLandsInTheMovieAsSentInAHeaderThatStaysSmall)
{
    ServerUnderTest server(NamedServer("export sound table"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    int index = 0;
    for (const SoundRow& row : SoundRows())
    {
        SCOPED_TRACE(row.name);
        client.Notify("SetQTFlushIterval", {MakeValue(int64_t(0))});
        const std::string path = folder.File("sound" + std::to_string(index++) + ".mov");
        const std::string instance = NewGuid();
        const int channels = int(row.channelOf.size());
        const int frames = 20; // 0.8 s
        const uint64_t total = uint64_t(row.rate) * frames / 25;
        ASSERT_EQ(client.Start(instance, SoundSettings(path, row, frames, total)), 0) << server.Log();
        const std::vector<float> sent = ToneBlock(channels, 0, total, row.rate);

        // Blocks in order, each sent before the frame whose time it reaches; answered at once without video.
        std::vector<std::pair<uint64_t, uint64_t>> requests; // message id, start sample
        std::vector<uint64_t> sizes;
        uint64_t next = 0;
        for (int frame = 0; frame <= frames; ++frame)
        {
            const uint64_t until = std::min<uint64_t>(total, uint64_t(row.rate) * uint64_t(frame + 1) / 25);
            while (next < until || (frame == frames && next < total))
            {
                const uint64_t count = std::min<uint64_t>(uint64_t(row.block), total - next);
                std::vector<float> planes(size_t(channels) * count);
                for (int c = 0; c < channels; ++c)
                    std::copy_n(sent.begin() + std::ptrdiff_t(size_t(c) * total + next), count,
                                planes.begin() + std::ptrdiff_t(size_t(c) * count));
                const std::string block = NewGuid();
                ASSERT_TRUE(Publish(block, Bytes(planes)));
                const uint64_t id = client.SendAudio(instance, block, next, count);
                if (!row.video)
                    EXPECT_EQ(client.AudioReply(id, 10s),
                              (std::array<int64_t, 3>{0, int64_t(next), int64_t(count)}));
                else
                    requests.push_back({id, next});
                sizes.push_back(count);
                next += count;
            }
            if (row.video && frame < frames)
            {
                const std::string picture = NewGuid();
                ASSERT_TRUE(Publish(picture, FrameBlock(kARGBFourCC, kARGBProperties, 64, 48, 64 * 4,
                                                        TestPicture(64, 48, frame))));
                EXPECT_EQ(client.Frame(instance, picture, uint32_t(frame)).first, 0);
            }
            if (row.checkpoint && frame == 8)
            {
                // Requests are served in turn on the main thread: once this one is answered, the checkpoint
                // that followed the last frame or block is complete. The file as it stands plays the sound
                // saved so far, sample for sample where it is uncompressed.
                client.Value(client.Call("IsQuicktimePresent", {}));
                const std::vector<float> saved = DecodedFloats(folder, path, 0);
                ASSERT_FALSE(saved.empty()) << "the checkpoint left no playable sound";
                EXPECT_LE(saved.size(), size_t(next) * size_t(channels));
                size_t mismatches = 0;
                for (size_t at = 0; row.codec[0] == '\0' && at < saved.size() / size_t(channels); ++at)
                    for (int k = 0; k < channels; ++k)
                        if (std::fabs(double(saved[at * size_t(channels) + size_t(k)]) -
                                      Stored(row.type, sent[size_t(row.channelOf[size_t(k)]) * total + at])) >
                            1e-9)
                            ++mismatches;
                EXPECT_EQ(mismatches, 0u);
            }
            if (row.checkpoint && (frame == 5 || frame == 12))
            {
                // A checkpoint is due at the next frame or block: the interval is set while the export runs.
                client.Notify("SetQTFlushIterval", {MakeValue(int64_t(1))});
                std::this_thread::sleep_for(1050ms);
            }
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        for (size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(client.AudioReply(requests[i].first, 10s),
                      (std::array<int64_t, 3>{0, int64_t(requests[i].second), int64_t(sizes[i])}))
                << "block " << i;

        const std::vector<float> decoded = DecodedFloats(folder, path, 0);
        ASSERT_FALSE(decoded.empty()) << "no sound track";
        const size_t decodedFrames = decoded.size() / size_t(channels);
        if (row.codec[0] == '\0' || std::string(row.codec) == "alac")
        {
            // Uncompressed and lossless: every sample where it was sent, with the value its type holds.
            ASSERT_EQ(decodedFrames, total);
            size_t mismatches = 0;
            for (size_t n = 0; n < total; ++n)
                for (int k = 0; k < channels; ++k)
                {
                    const double want = Stored(row.type, sent[size_t(row.channelOf[size_t(k)]) * total + n]);
                    if (std::fabs(double(decoded[n * size_t(channels) + size_t(k)]) - want) > 1e-9)
                        ++mismatches;
                }
            EXPECT_EQ(mismatches, 0u);
        }
        else
        {
            // Compressed: all of it, lined up with what was sent. The track plays exactly what was sent; a
            // decode of every packet may run on to the end of the last one.
            const double seconds = Number(Probe("-select_streams a:0 -show_entries stream=duration", path));
            EXPECT_NEAR(seconds * row.rate, double(total), 0.002 * row.rate);
            EXPECT_GE(double(decodedFrames), double(total) - 0.002 * row.rate);
            EXPECT_LE(decodedFrames, total + 1536);
            for (int k = 0; k < channels; ++k)
            {
                std::vector<double> want(total), got(decodedFrames);
                for (size_t n = 0; n < total; ++n)
                    want[n] = sent[size_t(row.channelOf[size_t(k)]) * total + n];
                for (size_t n = 0; n < decodedFrames; ++n)
                    got[n] = decoded[n * size_t(channels) + size_t(k)];
                EXPECT_GT(SignalToNoise(want, got, 2048), row.minimumSnr) << "channel " << k;
            }
        }

        // One movie header, small beside the media; around the media nothing but a few atom heads and, after
        // checkpoints, a bounded amount of free space.
        const FileLayout layout = LayoutOf(path);
        EXPECT_EQ(layout.headers, 1);
        EXPECT_LT(layout.header, 16384u + layout.media / 50) << "media " << layout.media;
        EXPECT_LT(layout.other, 1024u + (row.checkpoint ? 2 * 16384u : 0u)) << "media " << layout.media;
    }
}

// A stereo 16-bit export of sound only, 48000 samples a second, ending at `seconds`.
Settings StereoOnly(const std::string& path, double seconds, int buffer)
{
    Settings s;
    s.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
    WithStereoAudio(s, 48000, buffer, int64_t(seconds * double(kTicksPerSecond)));
    return s;
}

std::string PublishTone(int channels, uint64_t start, uint64_t count)
{
    const std::string block = NewGuid();
    EXPECT_TRUE(Publish(block, Bytes(ToneBlock(channels, start, count, 48000))));
    return block;
}

TEST_F(MovieExportSound, EachBlockPlaysAtItsOwnStartAndEveryRequestIsAnsweredOnce)
{
    ServerUnderTest server(NamedServer("export sound placement"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    client.Notify("SetQTFlushIterval", {MakeValue(int64_t(0))});
    ImportTest::TempDir folder;
    const std::string path = folder.File("placed.mov");
    const std::string instance = NewGuid();
    const uint64_t end = 48000, n = 4800;
    ASSERT_EQ(client.Start(instance, StereoOnly(path, 1.0, int(n))), 0) << server.Log();
    using Reply = std::array<int64_t, 3>;
    struct Request
    {
        const char* name;
        int channels;     // channels in the published block
        uint64_t samples; // samples per channel in the published block
        uint64_t start;
        uint64_t count;
        Reply reply;
    };
    const Request requests[] = {
        {"first block", 2, n, 0, n, {0, 0, int64_t(n)}},
        {"a block shorter than it claims", 2, 100, n, n, {6, 0, 0}},
        {"after a gap the client left", 2, n, 2 * n, n, {0, int64_t(2 * n), int64_t(n)}},
        {"six channels where the export has two", 6, n, 3 * n, n, {6, 0, 0}},
        {"a block over sound already written", 2, n / 2, 2 * n + n / 2, n / 2, {6, 0, 0}},
        {"right after the placed block", 2, n, 3 * n, n, {0, int64_t(3 * n), int64_t(n)}},
        {"at the end sample", 2, 100, end, 100, {6, 0, 0}},
        {"past the end", 2, 100, end + 5000, 100, {6, 0, 0}},
        {"reaching past the end", 2, n, end - n / 2, n, {0, int64_t(end - n / 2), int64_t(n)}},
        {"after the end was reached", 2, 100, end - 100, 100, {6, 0, 0}},
    };
    for (const Request& r : requests)
    {
        SCOPED_TRACE(r.name);
        const std::string block = PublishTone(r.channels, r.start, r.samples);
        EXPECT_EQ(client.Audio(instance, block, r.start, r.count), r.reply);
    }
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

    // Without video the movie keeps the sound's own time scale.
    const std::vector<uint8_t> file = ReadAll(path);
    const std::string text(file.begin(), file.end());
    const size_t header = text.find("mvhd");
    ASSERT_NE(header, std::string::npos);
    ASSERT_LT(header + 20, file.size());
    EXPECT_EQ((uint32_t(file[header + 16]) << 24) | (uint32_t(file[header + 17]) << 16) |
                  (uint32_t(file[header + 18]) << 8) | file[header + 19],
              48000u);

    // Sound where each placed block was sent and silence between; the last block cut at the end.
    const std::vector<int16_t> decoded = DecodedAudio(folder, path);
    ASSERT_EQ(decoded.size(), size_t(end) * 2);
    const std::vector<float> tone = ToneBlock(2, 0, end, 48000);
    auto placed = [&](uint64_t at) { return at < n || (at >= 2 * n && at < 4 * n) || at >= end - n / 2; };
    size_t mismatches = 0;
    for (uint64_t at = 0; at < end; ++at)
        for (size_t c = 0; c < 2; ++c)
            if (decoded[size_t(at) * 2 + c] != (placed(at) ? Sixteen(tone[c * size_t(end) + size_t(at)]) : 0))
                ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// Beside video, blocks wait for the frames: blocks asked for out of order meet their places all the same,
// and a gap between them is silence, so the sound stays in step with the pictures.
TEST_F(MovieExportSound, BlocksWaitingForTheVideoAreWrittenInStartOrder)
{
    ServerUnderTest server(NamedServer("export sound out of order"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    client.Notify("SetQTFlushIterval", {MakeValue(int64_t(0))});
    ImportTest::TempDir folder;
    const std::string path = folder.File("ordered.mov");
    const std::string instance = NewGuid();
    const int frames = 10;
    const uint64_t n = 1920, total = n * frames;
    Settings settings = VideoSettings(path, FourCC("apcn"), 64, 48, frames);
    WithStereoAudio(settings, 48000, int(n), kTicks25 * frames);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    // Blocks 3, 1, 0 and then 5 to 9; block 2 and 4 never come.
    std::vector<std::pair<uint64_t, uint64_t>> requests; // message id, start
    for (uint64_t block : {3, 1, 0, 5, 6, 7, 8, 9})
        requests.push_back(
            {client.SendAudio(instance, PublishTone(2, block * n, n), block * n, n), block * n});
    for (int i = 0; i < frames; ++i)
    {
        const std::string picture = NewGuid();
        ASSERT_TRUE(Publish(
            picture, FrameBlock(kARGBFourCC, kARGBProperties, 64, 48, 64 * 4, TestPicture(64, 48, i))));
        EXPECT_EQ(client.Frame(instance, picture, uint32_t(i)).first, 0);
    }
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
    for (const auto& request : requests)
        EXPECT_EQ(client.AudioReply(request.first, 10s),
                  (std::array<int64_t, 3>{0, int64_t(request.second), int64_t(n)}))
            << "block at " << request.second;

    const std::vector<int16_t> decoded = DecodedAudio(folder, path);
    ASSERT_EQ(decoded.size(), size_t(total) * 2);
    const std::vector<float> tone = ToneBlock(2, 0, total, 48000);
    size_t mismatches = 0;
    for (uint64_t at = 0; at < total; ++at)
    {
        const bool sent = at / n != 2 && at / n != 4;
        for (size_t c = 0; c < 2; ++c)
            if (decoded[size_t(at) * 2 + c] != (sent ? Sixteen(tone[c * size_t(total) + size_t(at)]) : 0))
                ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MovieExportSound, LayoutTextsAreKnownOrTheStartIsRefused)
{
    ServerUnderTest server(NamedServer("export sound layouts"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    struct LayoutCase
    {
        const char* text;
        int channels; // mAudioNumChannels; 0 none
        int64_t start;
        const char* probed; // codec, rate, channels of the first sound track
        const char* layout = nullptr; // ffprobe's name of its channel layout, where it has one
    };
    const LayoutCase cases[] = {
        {"Stereo;f;", 0, 0, "pcm_s16le,48000,2", "stereo"},
        {"Stereo;", 0, 0, "pcm_s16le,48000,2", "stereo"},
        {"Mono;f;", 0, 0, "pcm_s16le,48000,1", "mono"},
        {"5.1 (L R C LFE Ls Rs);f;", 0, 0, "pcm_s16le,48000,6", "5.1"},
        {"5.1 Broadcast (L R C LFE Ls Rs);f;", 0, 0, "pcm_s16le,48000,6", "5.1"},
        {"5.1 Legacy (L R Ls Rs C LFE);f;", 0, 0, "pcm_s16le,48000,6"},
        {"5.1 (L C R Ls Rs LFE);f;", 0, 0, "pcm_s16le,48000,6"},
        {"SMPTE DTV (L R C LFE Ls Rs Lt Rt);f;", 0, 0, "pcm_s16le,48000,8"},
        {"3 Channels;d;", 0, 0, "pcm_s16le,48000,3"},
        {"", 2, 0, "pcm_s16le,48000,2"},
        {"", 1, 0, "pcm_s16le,48000,1", "mono"},
        {"stereo;f;", 0, 6, ""},
        {"Stereo 2;f;", 2, 6, ""},
        {"", 0, 6, ""},
    };
    int index = 0;
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::string path = folder.File("layout" + std::to_string(index++) + ".mov");
        const std::string instance = NewGuid();
        Settings settings = StereoOnly(path, 0.1, 4800);
        settings.Text("mAudioTrackLayoutCustom", c.text).Int("mAudioNumChannels", c.channels);
        ASSERT_EQ(client.Start(instance, settings), c.start) << server.Log();
        const std::string probed = c.probed;
        const int channels = probed.empty() ? 2 : probed.back() - '0';
        const std::string block = PublishTone(channels, 0, 4800);
        const std::array<int64_t, 3> reply = client.Audio(instance, block, 0, 4800);
        EXPECT_EQ(reply[0], c.start);
        EXPECT_EQ(client.Complete(instance, 0), c.start);
        if (!probed.empty())
        {
            EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", path),
                      probed);
        }
        if (c.layout)
        {
            EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=channel_layout", path), c.layout);
        }
    }
}

TEST_F(MovieExportSound, BlocksQueuedInASessionThatIsReplacedAreAnswered)
{
    ServerUnderTest server(NamedServer("export sound replaced"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string instance = NewGuid();
    Settings settings = VideoSettings(folder.File("first.mov"), FourCC("apcn"), 64, 48, 25);
    WithStereoAudio(settings, 48000, 1920, kTicksPerSecond);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    // Beside video, blocks wait for the frames: none came, so both are still queued.
    std::vector<uint64_t> waiting;
    for (uint64_t start : {uint64_t(0), uint64_t(1920)})
        waiting.push_back(client.SendAudio(instance, PublishTone(2, start, 1920), start, 1920));
    EXPECT_EQ(client.AudioReply(waiting[0], 300ms)[0], -2000);

    Settings again = VideoSettings(folder.File("second.mov"), FourCC("apcn"), 64, 48, 25);
    EXPECT_EQ(client.Start(instance, again), 0) << server.Log();
    for (uint64_t id : waiting)
        EXPECT_EQ(client.AudioReply(id, 10s), (std::array<int64_t, 3>{6, 0, 0}));
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
}

// A folder on a file system of `bytes`, mounted for the test and gone with it; empty (with the reason) where
// the machine does not let the test mount one.
class SmallDisk
{
public:
    SmallDisk(const std::string& folder, size_t bytes) : mFolder(folder)
    {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mMounted = true;
        else
            mProblem = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mMounted)
            ::umount2(mFolder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mMounted; }
    const std::string& Problem() const { return mProblem; }

private:
    std::string mFolder;
    bool mMounted = false;
    std::string mProblem;
};

TEST_F(MovieExportSound, ADiskThatFillsUpReportsItsFirstFailureAndLeavesOnlyWhatWasSaved)
{
    ImportTest::TempDir folder;
    const std::string mountPoint = folder.File("small");
    ASSERT_EQ(ImportTest::Run("mkdir -p " + ImportTest::Quoted(mountPoint)), 0);
    SmallDisk disk(mountPoint, 256 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << "no small file system could be mounted for the test (" << disk.Problem() << ")";
    ServerUnderTest server(NamedServer("export sound small disk"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const uint64_t n = 4800, blocks = 30; // 576000 bytes of sound for 256 KB
    const std::vector<float> tone = ToneBlock(2, 0, n * blocks, 48000);
    for (bool checkpoint : {false, true})
    {
        SCOPED_TRACE(checkpoint ? "with a checkpoint" : "without checkpoints");
        client.Notify("SetQTFlushIterval", {MakeValue(int64_t(0))});
        const std::string path = mountPoint + (checkpoint ? "/saved.mov" : "/unsaved.mov");
        ImportTest::Run("rm -f " + mountPoint + "/*.mov");
        const std::string instance = NewGuid();
        ASSERT_EQ(client.Start(instance, StereoOnly(path, double(n * blocks) / 48000.0, int(n))), 0)
            << server.Log();
        int64_t firstFailure = 0;
        for (uint64_t i = 0; i < blocks; ++i)
        {
            if (checkpoint && i == 4)
            {
                client.Notify("SetQTFlushIterval", {MakeValue(int64_t(1))});
                std::this_thread::sleep_for(1050ms);
            }
            const std::string block = PublishTone(2, i * n, n);
            const std::array<int64_t, 3> reply = client.Audio(instance, block, i * n, n);
            if (firstFailure == 0)
                firstFailure = reply[0];
            else
                EXPECT_EQ(reply[0], firstFailure) << "block " << i;
        }
        EXPECT_EQ(firstFailure, 4);
        EXPECT_EQ(client.Complete(instance, 0), 4) << server.Log();

        // The file holds one good movie or none: whatever its header claims is there, sample for sample.
        const FileLayout layout = LayoutOf(path);
        if (checkpoint)
        {
            EXPECT_EQ(layout.headers, 1);
        }
        if (layout.headers == 0)
        {
            EXPECT_NE(ImportTest::Run("ffprobe -v quiet " + ImportTest::Quoted(path)), 0);
            continue;
        }
        EXPECT_EQ(layout.headers, 1);
        const std::vector<int16_t> decoded = DecodedAudio(folder, path);
        ASSERT_FALSE(decoded.empty());
        if (checkpoint)
        {
            EXPECT_GE(decoded.size(), 4 * n * 2);
        }
        size_t mismatches = 0;
        for (size_t at = 0; at < decoded.size() / 2; ++at)
            for (size_t c = 0; c < 2; ++c)
                if (decoded[at * 2 + c] != Sixteen(tone[c * size_t(n * blocks) + at]))
                    ++mismatches;
        EXPECT_EQ(mismatches, 0u);
    }
}
} // namespace
} // namespace KestrelE2E
