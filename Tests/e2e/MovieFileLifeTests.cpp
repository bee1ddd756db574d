// What happens to files around the server, over the socket. An open movie keeps serving the movie that was
// opened, frame by frame and sample by sample against ffmpeg's decode of a copy, whatever happens to its
// names afterwards (renamed, moved, deleted, replaced, exported over), for its own file and for a media file
// it references. An export or a trim makes its file as a new file at the path, so a reader of the old file
// keeps its bytes, and a failed start never changes or removes what is at the path: a file, a symbolic link,
// a FIFO, a folder, a socket, a device.
#include "ExportClient.h"
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;
using ImportTest::Quoted;
using ImportTest::Run;

using MovieFileLife = ServerProcessTest;

// MakeMovie spells the same size out as text in its ffmpeg command, and FfmpegFrames cuts raw
// output by these numbers, so the two must change together or every frame is sliced at the wrong
// place.
constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 25; // one second at 25 frames a second
// MakeMovie writes this rate as text too and makes one second of sound, so the first test expects
// exactly this many samples in each decoded plane.
constexpr int kRate = 48000;
constexpr int kChannels = 2;

using Planes = std::vector<std::vector<float>>;

// ffmpeg's decode of every frame of the first video stream as RGB rows.
std::vector<std::vector<uint8_t>> FfmpegFrames(const ImportTest::TempDir& folder, const std::string& path)
{
    // Every call writes the same scratch name and -y overwrites it, so the result has to be read
    // back before the next call. The empty standard input keeps ffmpeg from waiting on or eating
    // the test's own input.
    const std::string out = folder.File("frames.rgb");
    std::vector<std::vector<uint8_t>> frames;
    if (Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
            " -map 0:v:0 -pix_fmt rgb24 -f rawvideo " + Quoted(out) + " </dev/null") != 0)
        return frames;
    const std::vector<uint8_t> bytes = ReadAll(out);
    // Three bytes a pixel without row padding: 96 * 64 * 3 = 18432 bytes a frame, so 25 frames
    // make 460800 bytes.
    const size_t size = size_t(kWidth) * kHeight * 3;
    // The bound drops an incomplete frame at the end, so a cut-off decode shows up as a frame
    // count that is too low and not as a read past the buffer.
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        frames.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + size));
    return frames;
}

// ffmpeg's decode of the first sound stream as float planes.
Planes FfmpegAudio(const ImportTest::TempDir& folder, const std::string& path)
{
    const std::string out = folder.File("audio.f32");
    // The planes exist before ffmpeg runs, so a failed decode still returns two planes, both
    // empty, and callers may index planes[0] without a check.
    Planes planes(kChannels);
    if (Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
            " -map 0:a:0 -c:a pcm_f32le -f f32le " + Quoted(out) + " </dev/null") != 0)
        return planes;
    const std::vector<uint8_t> bytes = ReadAll(out);
    // One frame is a 4-byte float for each of two channels, 8 bytes. A second at 48000 is 384000
    // bytes, which gives back 48000 frames.
    const size_t frames = bytes.size() / (4 * kChannels);
    for (int c = 0; c < kChannels; ++c)
        planes[size_t(c)].resize(frames);
    // ffmpeg writes the channels interleaved while the server's audio is compared plane by plane.
    // Frame 10 of channel 1 is at byte (10 * 2 + 1) * 4 = 84. The copy takes the little-endian
    // bytes as they are, so it relies on a little-endian host.
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(&planes[size_t(c)][i], bytes.data() + (i * kChannels + size_t(c)) * 4, 4);
    return planes;
}

// A movie of `kFrames` frames of `video` and two tones, in the container the name's extension says.
bool MakeMovie(const std::string& path, const std::string& video, int toneA, int toneB)
{
    // The source name goes into the command unquoted and is followed directly by its options, so
    // it must be a bare lavfi source such as testsrc. The bar between the two sine expressions
    // separates the channels, and the single quotes keep the shell from acting on it. The sound is
    // stored as PCM, which is what allows the very tight tolerance when it is compared later.
    return Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + video +
               "=size=96x64:rate=25 -f lavfi -i "
               "'aevalsrc=0.5*sin(" +
               std::to_string(toneA) + "*2*PI*t)|0.5*sin(" + std::to_string(toneB) +
               "*2*PI*t):s=48000' -t 1 -c:v mjpeg -pix_fmt yuvj420p -q:v 2 -c:a pcm_s16le " + Quoted(path) +
               " </dev/null") == 0;
}

// What the opened movie must keep serving: ffmpeg's decode of a copy made before anything changed.
struct Expected
{
    std::vector<std::vector<uint8_t>> frames;
    Planes audio;
};

class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    int64_t ValueOf(const wire::Message& reply) { return ReplyValue(reply); }

    // The data of frame `n` in the format asked for, as published (empty when the request did not answer 0).
    std::vector<uint8_t> FrameData(const std::string& movie, int64_t sampleSize, int n, uint32_t fourcc,
                                   uint32_t properties, int width, int height, int64_t& outCode)
    {
        // The position asked for is n * sampleSize, with sampleSize taken from the Video part of
        // the open reply. With a sample size of 100, frame 7 is asked for at 700.
        Object format{{"fourcc", MakeValue(int64_t(fourcc))}, {"properties", MakeValue(int64_t(properties))}};
        std::vector<uint8_t> data;
        outCode = GetFrameBlock(movie, n * sampleSize, format, width, height, data);
        return outCode == 0 ? data : std::vector<uint8_t>();
    }

    // Frame `n` as RGB rows (empty when the request did not answer 0 or published nothing).
    std::vector<uint8_t> Frame(const std::string& movie, int64_t sampleSize, int n, int width, int height,
                               int64_t& outCode)
    {
        // Each request gets its own identifier, and the block is taken under that same identifier,
        // so a picture left from an earlier request cannot be mistaken for this one.
        const std::string guid = NewGuid();
        Object format{{"fourcc", MakeValue(int64_t(kARGBFourCC))},
                      {"properties", MakeValue(int64_t(kARGBProperties))}};
        outCode = ValueOf(
            Ask("GetMovieVideo", {MakeValue(movie), MakeValue(guid), MakeValue(n * sampleSize),
                                  MakeValue(format), MakeValue(int64_t(width)), MakeValue(int64_t(height))}));
        // The block is taken before the code is looked at, so a request that failed goes through
        // the same step as one that succeeded.
        const std::vector<uint8_t> block = TakePublished(guid);
        // Pixels start at byte 64, so a shorter block has no room for its header. The result is
        // then empty even if the code is 0, which is why callers check the size as well as the
        // code.
        if (outCode != 0 || block.size() < 64)
            return {};
        // The row stride comes from the block's header rather than from the width, so rows with
        // padding at their end are still read correctly.
        const size_t rowBytes = LE32(block, 24);
        std::vector<uint8_t> rgb;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                // With a stride of 384, pixel x = 2 of row y = 1 is at 64 + 384 + 8 = 456.
                const size_t at = 64 + size_t(y) * rowBytes + size_t(x) * 4;
                // A block that ends too early gives an empty picture and not a partial one, so a
                // size check is enough to catch it.
                if (at + 4 > block.size())
                    return {};
                // The four bytes are alpha, red, green, blue. Alpha is skipped so that the rows
                // have the same layout as ffmpeg's rgb24.
                rgb.insert(rgb.end(), {block[at + 1], block[at + 2], block[at + 3]});
            }
        return rgb;
    }

    // The movie's audio from its start, `frames` frames of every channel.
    Planes Audio(const std::string& movie, size_t frames, int channels)
    {
        // GetMovieAudio is given no position, so the restart is what makes the result begin at
        // sample 0 even after an earlier call has read part of the sound.
        EXPECT_TRUE(Ask("RestartMovieAudio", {MakeValue(movie)}).errorIsNil);
        Planes planes(static_cast<size_t>(channels));
        // The cap of 16 requests ends the loop if the server keeps answering with small blocks.
        // The result is then short, and the caller's comparison reports it. At least one channel
        // is needed, because planes[0] measures the progress.
        for (int request = 0; request < 16 && planes[0].size() < frames; ++request)
        {
            const std::string guid = NewGuid();
            const int64_t count = ValueOf(Ask("GetMovieAudio", {MakeValue(movie), MakeValue(guid)}));
            const std::vector<uint8_t> bytes = TakePublished(guid);
            // A count of zero or less ends the reading, and so does a block too small for what the
            // count promises. For 4800 frames of two channels the block must have at least 4800 *
            // 2 * 4 = 38400 bytes.
            if (count <= 0 || bytes.size() < size_t(count) * size_t(channels) * 4)
                break;
            for (int c = 0; c < channels; ++c)
            {
                // Unlike ffmpeg's output, the block is planar: all of channel 0, then all of
                // channel 1. With a count of 4800, channel 1 starts at float 4800.
                const float* plane = reinterpret_cast<const float*>(bytes.data()) + size_t(c) * size_t(count);
                planes[size_t(c)].insert(planes[size_t(c)].end(), plane, plane + count);
            }
        }
        // The last block may run past the number asked for, so the planes are cut back. The
        // minimum keeps a short plane short; padding it with zeros would hide missing sound from
        // the comparison.
        for (auto& plane : planes)
            plane.resize(std::min(plane.size(), frames));
        return planes;
    }
};

// Every frame is the one ffmpeg decodes at that position (not only close: closer than its neighbours), and
// the audio is ffmpeg's, sample for sample.
void ExpectServesTheOpenedMovie(Session& session, const std::string& movie, int64_t sampleSize,
                                const Expected& expected)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so the calling test
    // goes on to its checks of the open descriptor and to the close.
    ASSERT_EQ(expected.frames.size(), size_t(kFrames));
    // The first and last frames are the edges of the movie, and the other two lie inside it.
    for (int n : {0, 7, 13, kFrames - 1})
    {
        int64_t code = 0;
        const std::vector<uint8_t> got = session.Frame(movie, sampleSize, n, kWidth, kHeight, code);
        ASSERT_EQ(code, 0) << "frame " << n;
        // The sizes are compared first so that Psnr gets two pictures of the same length, 18432
        // bytes each.
        ASSERT_EQ(got.size(), expected.frames[0].size()) << "frame " << n;
        const double own = Psnr(got, expected.frames[size_t(n)]);
        EXPECT_GT(own, 26.0) << "frame " << n; // JPEG through two Y'CbCr to RGB conversions
        // Neighbouring frames of a test pattern can look alike enough to pass the threshold alone.
        // Being closer to its own frame than to both neighbours rules out an answer that is one
        // frame off. Frame 0 has no neighbour before it and frame 24 none after it, hence the
        // range check.
        for (int other : {n - 1, n + 1})
            if (other >= 0 && other < kFrames)
            {
                EXPECT_GT(own, Psnr(got, expected.frames[size_t(other)]))
                    << "frame " << n << " against " << other;
            }
    }
    // The server is asked for exactly as many samples as ffmpeg decoded, so a movie whose sound
    // ends early shows up as a shorter plane.
    const Planes audio = session.Audio(movie, expected.audio[0].size(), kChannels);
    for (int c = 0; c < kChannels; ++c)
        ExpectSamePlane(audio[size_t(c)], expected.audio[size_t(c)], 1e-6, 0, "channel " + std::to_string(c));
}

// One picture of a solid colour per frame, for the reference movie's media file.
std::vector<uint8_t> SolidFrame(int n)
{
    std::vector<uint8_t> rgb(16 * 16 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3)
    {
        // Frames 0 to 3 get red 10, 50, 90, 130, green 200, 170, 140, 110 and blue 90, 110, 130,
        // 150, so no two are alike. The formulas stay within a byte up to n = 6; at 7 red would be
        // 290 and green -10, and both would wrap.
        rgb[i] = uint8_t(40 * n + 10);
        rgb[i + 1] = uint8_t(200 - 30 * n);
        rgb[i + 2] = uint8_t(90 + 20 * n);
    }
    return rgb;
}

Handle PathRef(const std::string& path)
{
    // The caller owns the returned handle and has to dispose of it. The type reported is dropped
    // because the callers name AliasDataHandlerSubType themselves, and the handle stays null if
    // none was made.
    Handle ref = nullptr;
    OSType type = 0;
    QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &type);
    return ref;
}

// A movie whose only track takes its four 16x16 frames from `media`, a file of its own.
bool MakeReferenceMovie(const std::string& movie, const std::string& media)
{
    // The media file is made empty first, so that the data reference below names a file that
    // exists when samples are added to it.
    if (!ImportTest::WriteFile(media, {}))
        return false;
    Handle ref = PathRef(movie);
    DataHandler dh = nullptr;
    Movie made = nullptr;
    OSErr err =
        CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &made);
    DisposeHandle(ref);
    if (err != noErr)
        return false;
    // The handle is cleared, so the description fields that are not set below are zero.
    Handle desc = NewHandleClear(kImageDescriptionStoredSize);
    auto* image = reinterpret_cast<ImageDescription*>(*desc);
    image->idSize = kImageDescriptionStoredSize;
    image->cType = FOUR_CHAR_CODE("raw ");
    // Data references are counted from 1, so this is the media's first one: the separate file
    // given to NewTrackMedia.
    image->dataRefIndex = 1;
    image->width = 16;
    image->height = 16;
    image->depth = 24;
    image->clutID = -1;
    // Track sizes are 16.16 fixed point, so 16 << 16 is 16.0 pixels. The volume is 0 because the
    // track has no sound.
    Track track = NewMovieTrack(made, 16 << 16, 16 << 16, 0);
    Handle mediaRef = PathRef(media);
    Media trackMedia = NewTrackMedia(track, VideoMediaType, 600, mediaRef, AliasDataHandlerSubType);
    DisposeHandle(mediaRef);
    // The first error ends the loop, and the later steps each test it too, so the function returns
    // the error that happened first.
    for (int n = 0; n < 4 && err == noErr; ++n)
    {
        const std::vector<uint8_t> pixels = SolidFrame(n);
        // Each sample lasts 20 units of the media's 600 a second, which is 30 frames a second. The
        // pixels go in uncompressed, so the server's frames can be compared for equality later.
        err = AddMediaSample2(trackMedia, pixels.data(), pixels.size(), 20, 0,
                              reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0, nullptr);
    }
    DisposeHandle(desc);
    // Four samples of 20 units make the 80 units inserted here, at rate 0x10000, which is 1.0 in
    // fixed point. Changing the number of frames or their duration means changing this too.
    if (err == noErr)
        err = InsertMediaIntoTrack(track, 0, 0, 80, 0x10000);
    if (err == noErr)
        err = AddMovieToStorage(made, dh);
    // The storage and the movie are released whether or not the steps above worked. The movie
    // header was already added by then, and it needs the storage open.
    CloseMovieStorage(dh);
    DisposeMovie(made);
    return err == noErr;
}

// An export of three Photo JPEG frames to `path` through the server: its start code, and the completion's
// when it started.
int64_t ExportThreeFrames(ExportClient& client, const std::string& path, int64_t& outCompletion)
{
    const std::string instance = NewGuid();
    const int64_t start = client.Start(instance, VideoSettings(path, FourCC("jpeg"), kWidth, kHeight, 3));
    // Minus one stands for a completion that was never asked for, so a failed start cannot look
    // like a completion that answered 0.
    outCompletion = -1;
    if (start != 0)
        return start;
    for (int i = 0; i < 3; ++i)
    {
        const std::string frame = NewGuid();
        // The picture is published before the request that names it, because the request carries
        // only the identifier and the frame's number.
        EXPECT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, kWidth, kHeight, kWidth * 4,
                                              TestPicture(kWidth, kHeight, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
    }
    outCompletion = client.Complete(instance, 0);
    return start;
}

// Whether the process has a descriptor open on the file (device and inode) `file` names now.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
};
FileIdentity IdentityOf(const std::string& file)
{
    // This follows symbolic links and describes the file the name leads to at this moment. It has
    // to be taken before a test changes the name, since a file keeps its device and inode through
    // a rename but the name may then lead to another file. A missing file gives zeros.
    struct stat info;
    return ::stat(file.c_str(), &info) == 0 ? FileIdentity{info.st_dev, info.st_ino} : FileIdentity{};
}
bool Holds(int pid, const FileIdentity& file)
{
    // Each entry of the process's descriptor folder leads to the open file itself, so a match is
    // found even after the file was renamed or its last name was removed. If the folder cannot be
    // read, the loop does not run and the answer is false. The true seen while the movie is open
    // is therefore what gives meaning to the false after the close.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    {
        struct stat info;
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == file.device &&
            info.st_ino == file.inode)
            return true;
    }
    return false;
}

enum class Change
{
    Rename,    // to another name in the same folder
    Move,      // into another folder
    Delete,    // the name removed
    Replace,   // another movie renamed over the name
    ExportOver // the server itself exports a new movie to the name
};
} // namespace

// Each row opens its own copy of a fixture, changes what is at the copy's name, and then compares
// what the server serves with a decode made from the fixture beforehand. The rows share one
// server, so a descriptor kept after a close would stay visible in it.
TEST_F(MovieFileLife, AnOpenMovieServesTheMovieThatWasOpenedWhateverHappensToItsName)
{
    struct Case
    {
        const char* name;
        const char* container; // the fixture's extension
        Change change;
        bool readBefore; // frames and audio read before the change, or nothing
    };
    const Case cases[] = {
        {"renamed before any read", "mov", Change::Rename, false},
        {"renamed after reads", "mov", Change::Rename, true},
        {"moved to another folder", "mov", Change::Move, true},
        {"deleted before any read", "mov", Change::Delete, false},
        {"deleted after reads", "mov", Change::Delete, true},
        {"replaced before any read", "mov", Change::Replace, false},
        {"replaced after reads", "mov", Change::Replace, true},
        {"exported over before any read", "mov", Change::ExportOver, false},
        {"exported over after reads", "mov", Change::ExportOver, true},
        {"AVI renamed before any read", "avi", Change::Rename, false},
        {"AVI replaced after reads", "avi", Change::Replace, true},
    };
    ImportTest::TempDir folder;
    std::filesystem::create_directory(folder.File("elsewhere"));
    std::map<std::string, std::string> fixtures;
    std::map<std::string, Expected> expected;
    for (const char* container : {"mov", "avi"})
    {
        const std::string path = folder.File(std::string("fixture.") + container);
        ASSERT_TRUE(MakeMovie(path, "testsrc", 440, 660));
        fixtures[container] = path;
        // The two decodes reuse scratch files in the folder, so they run one container after the
        // other and their results are kept in memory.
        expected[container] = {FfmpegFrames(folder, path), FfmpegAudio(folder, path)};
        ASSERT_EQ(expected[container].frames.size(), size_t(kFrames));
        ASSERT_EQ(expected[container].audio[0].size(), size_t(kRate));
    }
    const std::string other = folder.File("other.mov");
    // The replacement differs in both picture and tones (1000 and 1500 against 440 and 660), so a
    // server that went back to the name would fail the frame check and the sound check.
    ASSERT_TRUE(MakeMovie(other, "smptebars", 1000, 1500));

    Session session("open movie life");
    ASSERT_TRUE(session.Connected());
    // The exporter talks to the same server that holds the movie open, so in the export rows one
    // process both reads the old file and makes the new one at its name.
    ExportClient exporter(session.Server());
    ASSERT_TRUE(exporter.Connected());
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("open" + std::to_string(index) + "." + c.container);
        // The copy throws if the name already exists, so each row needs its own index.
        std::filesystem::copy_file(fixtures[c.container], path);
        const FileIdentity opened = IdentityOf(path);
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0) << session.Server().Log();
        const int64_t sampleSize = Int(Part(properties, "Video"), "SampleSize");
        ASSERT_GT(sampleSize, 0);
        // Rows without these reads leave the server nothing that an earlier frame or sound request
        // could have loaded. In the others, frame 3 is read because it is not one of the frames
        // checked later (0, 7, 13, 24), so those still have to be fetched after the change.
        if (c.readBefore)
        {
            int64_t code = 0;
            EXPECT_FALSE(session.Frame(movie, sampleSize, 3, kWidth, kHeight, code).empty());
            EXPECT_EQ(session.Audio(movie, 1000, kChannels)[0].size(), 1000u);
        }

        switch (c.change)
        {
        case Change::Rename:
            std::filesystem::rename(path, path + ".renamed");
            break;
        case Change::Move:
            std::filesystem::rename(path, folder.File("elsewhere/open" + std::to_string(index)));
            break;
        case Change::Delete:
            std::filesystem::remove(path);
            break;
        case Change::Replace:
            // The new movie is written under another name and then renamed over the path. Copying
            // straight onto the path would overwrite the bytes of the very file the server has
            // open, which is a different situation from a replaced name.
            std::filesystem::copy_file(other, path + ".new");
            std::filesystem::rename(path + ".new", path);
            break;
        case Change::ExportOver:
        {
            int64_t completion = 0;
            ASSERT_EQ(ExportThreeFrames(exporter, path, completion), 0) << session.Server().Log();
            EXPECT_EQ(completion, 0);
            // Three frames at the path, against 25 in the fixture, show that the name now leads to
            // the export while the open movie goes on serving the old file.
            EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "3");
            break;
        }
        }
        ExpectServesTheOpenedMovie(session, movie, sampleSize, expected[c.container]);
        // The movie holds its file while it is open, and lets it go when it is closed.
        EXPECT_TRUE(Holds(session.Server().Pid(), opened));
        EXPECT_TRUE(session.Ask("CloseMovie", {MakeValue(movie)}).errorIsNil);
        EXPECT_FALSE(Holds(session.Server().Pid(), opened));
        ++index;
    }
}

// Here the stored ProRes samples are asked for undecoded and compared byte for byte, so a sample
// from the wrong file or offset cannot pass as a similar picture.
TEST_F(MovieFileLife, PassedThroughSamplesComeFromTheFileThatWasOpened)
{
    struct Case
    {
        const char* name;
        Change change;
        bool readBefore;
    };
    const Case cases[] = {
        {"renamed before any read", Change::Rename, false},
        {"renamed after reads", Change::Rename, true},
        {"deleted after reads", Change::Delete, true},
        {"replaced before any read", Change::Replace, false},
    };
    constexpr uint32_t kProResPassThrough = 0x6E637040; // 'ncp@'
    constexpr uint32_t kEncodedProperties = 0x000FC000;
    ImportTest::TempDir folder;
    auto prores = [&](const std::string& path, const char* source)
    {
        return ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + std::string(source) +
                               "=size=96x64:rate=25 -frames:v 6 -c:v prores_ks -profile:v 2 " + Quoted(path) +
                               " </dev/null") == 0;
    };
    const std::string fixture = folder.File("prores.mov");
    const std::string other = folder.File("other.mov");
    ASSERT_TRUE(prores(fixture, "testsrc"));
    ASSERT_TRUE(prores(other, "smptebars"));
    // ffmpeg's copy of the stored samples; each ProRes frame starts with its own size.
    const std::string copied = folder.File("samples.bin");
    // Copying to the data format writes the packets one after another with nothing between them,
    // so the sizes inside the samples are the only way to find where each begins.
    ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(fixture) +
                              " -map 0:v -c copy -f data " + Quoted(copied) + " </dev/null"),
              0);
    const std::vector<uint8_t> all = ReadAll(copied);
    std::vector<std::vector<uint8_t>> samples;
    for (size_t at = 0; at + 4 <= all.size();)
    {
        // The size is big-endian and counts its own four bytes: 00 00 08 00 is 2048, and the next
        // sample starts 2048 bytes further on.
        const size_t size =
            (size_t(all[at]) << 24) | (size_t(all[at + 1]) << 16) | (size_t(all[at + 2]) << 8) | all[at + 3];
        // A size of 0 would leave the position where it is and the loop would never end, so small
        // sizes stop the test here. The check below keeps the copy inside the buffer.
        ASSERT_GT(size, 8u);
        ASSERT_LE(at + size, all.size());
        samples.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + size));
        at += size;
    }
    ASSERT_EQ(samples.size(), 6u);

    Session session("passed-through samples");
    ASSERT_TRUE(session.Connected());
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("open" + std::to_string(index++) + ".mov");
        std::filesystem::copy_file(fixture, path);
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0) << session.Server().Log();
        const int64_t sampleSize = Int(Part(properties, "Video"), "SampleSize");
        ASSERT_GT(sampleSize, 0);
        int64_t code = 0;
        if (c.readBefore)
        {
            // The code needs no check of its own here, because a failed request gives empty data
            // and that never equals a sample. Sample 1 is not among those read after the change
            // (0, 3 and 5).
            EXPECT_TRUE(session.FrameData(movie, sampleSize, 1, kProResPassThrough, kEncodedProperties,
                                          kWidth, kHeight, code) == samples[1]);
        }
        // The last branch takes every remaining kind of change as a replacement, so a row using
        // Move or ExportOver would need a branch of its own.
        if (c.change == Change::Rename)
            std::filesystem::rename(path, path + ".renamed");
        else if (c.change == Change::Delete)
            std::filesystem::remove(path);
        else
        {
            std::filesystem::copy_file(other, path + ".new");
            std::filesystem::rename(path + ".new", path);
        }
        for (int n : {0, 3, 5})
        {
            const std::vector<uint8_t> got = session.FrameData(movie, sampleSize, n, kProResPassThrough,
                                                               kEncodedProperties, kWidth, kHeight, code);
            EXPECT_EQ(code, 0) << "frame " << n;
            EXPECT_TRUE(got == samples[size_t(n)]) << "frame " << n << " is not the stored sample";
        }
        EXPECT_TRUE(session.Ask("CloseMovie", {MakeValue(movie)}).errorIsNil);
    }
}

TEST_F(MovieFileLife, AReferencedMediaFileIsHeldFromTheOpenOrTheOpenFails)
{
    struct Case
    {
        const char* name;
        bool removeMediaBeforeOpen;
        bool renameMovie;  // after the open
        bool deleteMedia;  // after the open
        bool replaceMedia; // after the open: another file of the same size under the name
        // What OpenMovie must answer. With a code other than 0 the row ends right after the open,
        // since there is no movie to read or close.
        int64_t openCode;
    };
    const Case cases[] = {
        {"media deleted after the open", false, false, true, false, 0},
        {"media replaced after the open", false, false, false, true, 0},
        {"movie renamed and media deleted", false, true, true, false, 0},
        {"media missing at the open", true, false, false, false, 10},
    };
    ImportTest::TempDir folder;
    Session session("referenced media");
    ASSERT_TRUE(session.Connected());
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string movie = folder.File("reference" + std::to_string(index) + ".mov");
        const std::string media = folder.File("media" + std::to_string(index) + ".dat");
        ++index;
        ASSERT_TRUE(MakeReferenceMovie(movie, media));
        const std::vector<uint8_t> mediaBytes = ReadAll(media);
        // Four frames of 768 bytes are 3072. This shows that the samples really went to the
        // separate file; if they were inside the movie file, removing the media would prove
        // nothing.
        ASSERT_EQ(mediaBytes.size(), 4u * 16 * 16 * 3);
        if (c.removeMediaBeforeOpen)
            std::filesystem::remove(media);
        std::string id;
        Object properties;
        ASSERT_EQ(session.OpenMovie(movie, id, properties), c.openCode) << session.Server().Log();
        if (c.openCode != 0)
            continue;
        const int64_t sampleSize = Int(Part(properties, "Video"), "SampleSize");
        ASSERT_GT(sampleSize, 0);
        if (c.renameMovie)
            std::filesystem::rename(movie, movie + ".renamed");
        if (c.deleteMedia)
            std::filesystem::remove(media);
        if (c.replaceMedia)
        {
            // The replacement has the same size but other bytes, so a read from it would succeed
            // and give wrong colours. A size check or a read error could not tell the two files
            // apart.
            ASSERT_TRUE(ImportTest::WriteFile(media + ".new", std::vector<uint8_t>(mediaBytes.size(), 0xEE)));
            std::filesystem::rename(media + ".new", media);
        }
        for (int n = 0; n < 4; ++n)
        {
            int64_t code = 0;
            const std::vector<uint8_t> got = session.Frame(id, sampleSize, n, 16, 16, code);
            ASSERT_EQ(code, 0) << "frame " << n;
            // The stored pixels are uncompressed, so equality is asked for and not a similarity
            // threshold.
            EXPECT_EQ(got, SolidFrame(n)) << "frame " << n;
        }
        EXPECT_TRUE(session.Ask("CloseMovie", {MakeValue(id)}).errorIsNil);
    }
}

namespace
{
enum class Destination
{
    Nothing, // no file at the path
    File,    // a regular file
    Symlink, // a symbolic link to a regular file
    Fifo,    // a FIFO
    Folder,  // a folder
    Socket,  // a bound Unix socket
    Device,  // a character device node (made only where mknod works)
};

std::string KindAt(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link is reported as a link and not as the file
    // behind it. If the lookup fails, as it does for a path in a folder that does not exist, the
    // answer is "nothing".
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return "nothing";
    if (S_ISREG(info.st_mode))
        return "file";
    if (S_ISLNK(info.st_mode))
        return "link";
    if (S_ISFIFO(info.st_mode))
        return "fifo";
    if (S_ISDIR(info.st_mode))
        return "folder";
    if (S_ISSOCK(info.st_mode))
        return "socket";
    if (S_ISCHR(info.st_mode))
        return "device";
    return "other";
}

// Makes `kind` at `path`; false (with a message) where this machine does not let the test make it.
bool MakeDestination(Destination kind, const std::string& path, const std::string& target,
                     const std::vector<uint8_t>& bytes, int& socketFd)
{
    // The target is used only for the symbolic link, and the bytes only where a regular file is
    // written. socketFd is set only for the socket, and the caller closes it when the row is done.
    switch (kind)
    {
    case Destination::Nothing:
        return true;
    case Destination::File:
        return ImportTest::WriteFile(path, bytes);
    case Destination::Symlink:
        return ImportTest::WriteFile(target, bytes) && ::symlink(target.c_str(), path.c_str()) == 0;
    case Destination::Fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case Destination::Folder:
        return std::filesystem::create_directory(path);
    case Destination::Socket:
    {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address has a fixed array for the path, which must also hold the ending zero, so a
        // path as long as the array is already too long. The copy below takes size + 1 bytes for
        // that reason.
        if (socketFd < 0 || path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Binding is what creates the socket's entry at the path.
        return ::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    case Destination::Device:
        // The null device's numbers: harmless even if something did write to it.
        if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        {
            std::printf("[  NOTE    ] mknod is not allowed here (%s): the device row is skipped\n",
                        std::strerror(errno));
            return false;
        }
        return true;
    }
    return false;
}
} // namespace

// Each row puts something at the destination, starts an export that has to fail, and then checks
// that the same kind of thing, with the same content where it can be compared, is still there.
TEST_F(MovieFileLife, AFailedStartLeavesWhateverIsAtTheDestinationAsItWas)
{
    struct Case
    {
        const char* name;
        Destination kind;
        const char* fileName;
        uint32_t codec;
        const char* settingsBlob; // base64 text, empty for none
        uint32_t audioCodec;      // with sound at audioRate when not 0
        int audioRate;
        int64_t startCode;
    };
    const uint32_t jpeg = FourCC("jpeg");
    const uint32_t unknown = FourCC("zzzz");
    // In these rows a refused video codec or its settings answers 19, a refused sound codec or
    // rate answers 6, and a destination where no movie file can be made answers 11.
    const Case cases[] = {
        {"unknown codec next to a file", Destination::File, "a.mov", unknown, "", 0, 0, 19},
        {"settings that are not the server's", Destination::File, "b.mov", jpeg, "AAAAGHNvbWVib2R5IGVsc2Vz",
         0, 0, 19},
        {"a size the codec refuses", Destination::File, "c.mov", FourCC("dvc "), "", 0, 0, 19},
        {"an audio codec that is not there", Destination::File, "d.mov", jpeg, "", unknown, kRate, 6},
        {"an audio rate the codec refuses", Destination::File, "d2.mov", jpeg, "", FourCC("ac-3"), 22050, 6},
        {"a backslash name, unknown codec", Destination::File, "e\\f.mov", unknown, "", 0, 0, 19},
        {"a symbolic link, unknown codec", Destination::Symlink, "g.mov", unknown, "", 0, 0, 19},
        {"a FIFO", Destination::Fifo, "h.mov", jpeg, "", 0, 0, 11},
        {"a folder", Destination::Folder, "i.mov", jpeg, "", 0, 0, 11},
        {"a socket", Destination::Socket, "j.mov", jpeg, "", 0, 0, 11},
        {"a device", Destination::Device, "k.mov", jpeg, "", 0, 0, 11},
        {"a folder that does not exist", Destination::Nothing, "none/l.mov", jpeg, "", 0, 0, 11},
    };
    ImportTest::TempDir folder;
    // A known length and a repeated byte make truncation, growth and overwriting all show up when
    // the file is compared afterwards.
    const std::vector<uint8_t> bytes(14000, 0x5A);
    ServerUnderTest server(NamedServer("failed start"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.fileName);
        const std::string target = path + ".target";
        int socketFd = -1;
        // Only the device row may be skipped. A failure to make anything else stops the test, so a
        // row cannot silently drop out.
        if (!MakeDestination(c.kind, path, target, bytes, socketFd))
        {
            ASSERT_EQ(c.kind, Destination::Device) << std::strerror(errno);
            continue;
        }
        const std::string kindBefore = KindAt(path);
        Settings settings = VideoSettings(path, c.codec, kWidth, kHeight, 2);
        if (*c.settingsBlob)
            settings.Text("mVideoCodecPrefsData", c.settingsBlob);
        // The length given is two frames at 25 a second, 80 milliseconds, in step with the two
        // frames in the video settings.
        if (c.audioCodec != 0)
            WithStereoAudio(settings, c.audioRate, 4800, kTicksPerSecond / 25 * 2)
                .Int("mAudioCodecFourCC", int64_t(c.audioCodec));
        const std::string instance = NewGuid();
        EXPECT_EQ(client.Start(instance, settings), c.startCode) << server.Log();
        // Completing an export whose start failed answers the start's code again, so a client that
        // only looks at the completion still learns why.
        EXPECT_EQ(client.Complete(instance, 0), c.startCode);

        EXPECT_EQ(KindAt(path), kindBefore);
        // Contents are compared for regular files only. Opening a FIFO for reading with no writer
        // would block the test, so for the special kinds the check of the kind has to do.
        if (c.kind == Destination::File)
        {
            EXPECT_EQ(ReadAll(path), bytes);
        }
        if (c.kind == Destination::Symlink)
        {
            EXPECT_EQ(std::filesystem::read_symlink(path).string(), target);
            EXPECT_EQ(ReadAll(target), bytes);
        }
        if (c.kind == Destination::Nothing)
        {
            // A failed start must not leave behind a parent folder it made on the way.
            EXPECT_FALSE(std::filesystem::exists(folder.File("none")));
        }
        // No temporary file is left beside the destination either.
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            EXPECT_EQ(entry.path().filename().string().find(".kestrel-"), std::string::npos) << entry.path();
        if (socketFd >= 0)
            ::close(socketFd);
    }
}

TEST_F(MovieFileLife, AnExportIsANewFileAtItsPathAndKeepsBackslashesInItsName)
{
    struct Case
    {
        const char* name;
        Destination kind;
        const char* fileName;
        const char* writtenAs; // the file that holds the movie afterwards, relative to the folder
        bool trim;             // written by TrimMovie rather than by an export
    };
    const Case cases[] = {
        {"a new file", Destination::Nothing, "new.mov", "new.mov", false},
        {"over a file", Destination::File, "over.mov", "over.mov", false},
        {"through a symbolic link", Destination::Symlink, "link.mov", "link.mov.target", false},
        {"a backslash in the name", Destination::Nothing, "a\\b.mov", "a\\b.mov", false},
        {"a backslash after a folder's name", Destination::File, "sub\\c.mov", "sub\\c.mov", false},
        {"a backslash and no such folder, over a file", Destination::File, "none\\d.mov", "none\\d.mov",
         false},
        {"trimmed over a file", Destination::File, "trimmed.mov", "trimmed.mov", true},
        {"trimmed into a FIFO", Destination::Fifo, "trim-fifo.mov", "", true},
    };
    ImportTest::TempDir folder;
    // These folders exist so that a server treating a backslash as a separator would have
    // somewhere to put the file; they are checked to be empty after each successful row. The
    // folder "none" is not made, for the case where the part before the backslash names nothing.
    std::filesystem::create_directory(folder.File("a"));
    std::filesystem::create_directory(folder.File("sub"));
    const std::string source = folder.File("source.mov");
    ASSERT_TRUE(MakeMovie(source, "testsrc", 440, 660));
    const std::vector<uint8_t> bytes(14000, 0x3C);
    ServerUnderTest server(NamedServer("new files"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.fileName);
        const std::string target = path + ".target";
        int socketFd = -1;
        // No row here uses a device, so anything that cannot be made is a failure and not a reason
        // to skip.
        ASSERT_TRUE(MakeDestination(c.kind, path, target, bytes, socketFd));
        // For a symbolic link the old bytes are in its target, so that is the file whose
        // permissions and reader matter.
        const std::string old = c.kind == Destination::Symlink ? target : path;
        // A reader that had the old file open, with the permissions it had.
        int reader = -1;
        if (c.kind == Destination::File || c.kind == Destination::Symlink)
        {
            // The mode is set explicitly because the one a new file gets depends on the process's
            // umask. The same 0640 is looked for on the new file below.
            ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
            // The open descriptor keeps the old file's bytes reachable after its name leads to
            // another file. FIFOs are left out, since opening one for reading would wait for a
            // writer.
            reader = ::open(old.c_str(), O_RDONLY);
            ASSERT_GE(reader, 0);
        }

        int64_t result = 0;
        if (c.trim)
        {
            // A duration of 10 at scale 25 with sample size 1 is ten frames from the start, 0.4
            // seconds, which is the count the probe expects below.
            Object params{{"TrimIn", MakeValue(int64_t(0))}, {"Duration", MakeValue(int64_t(10))},
                          {"Scale", MakeValue(int64_t(25))}, {"SampleSize", MakeValue(int64_t(1))},
                          {"Source", MakeValue(source)},     {"Destination", MakeValue(path)}};
            result = AnyInteger(client.Value(client.Call("TrimMovie", {MakeValue(params)})));
        }
        else
        {
            int64_t completion = 0;
            result = ExportThreeFrames(client, path, completion);
            EXPECT_EQ(completion, 0);
        }
        // An empty writtenAs marks the row that must fail: the trim answers 22 and the FIFO stays
        // where it was. There is no new file and no old reader to check, so the rest is passed
        // over.
        if (!*c.writtenAs)
        {
            EXPECT_EQ(result, 22);
            EXPECT_EQ(KindAt(path), "fifo");
            continue;
        }
        EXPECT_EQ(result, 0) << server.Log();
        const std::string written = folder.File(c.writtenAs);
        EXPECT_EQ(KindAt(written), "file");
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", written), c.trim ? "10" : "3");
        if (c.kind == Destination::Symlink)
        {
            // The export goes through the link: the link itself stays as it was, and the new file
            // takes the place of its target.
            EXPECT_EQ(std::filesystem::read_symlink(path).string(), target);
        }
        // Nothing went into the folders a backslash would have named.
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("a")));
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("sub")));
        if (reader >= 0)
        {
            // The buffer is one byte larger than the old content, so a file that had grown would
            // return 14001 bytes instead of 14000. It is cut back afterwards to be compared.
            std::vector<uint8_t> kept(bytes.size() + 1);
            EXPECT_EQ(::pread(reader, kept.data(), kept.size(), 0), ssize_t(bytes.size()));
            kept.resize(bytes.size());
            EXPECT_EQ(kept, bytes) << "the reader of the old file lost its bytes";
            ::close(reader);
            struct stat info;
            ASSERT_EQ(::stat(written.c_str(), &info), 0);
            // The new file has the permissions of the one it replaced. The mask leaves out the
            // bits that give the kind of file.
            EXPECT_EQ(info.st_mode & 0777, 0640u);
        }
    }
    // The row with "none" before its backslash must not have made a folder of that name.
    EXPECT_FALSE(std::filesystem::exists(folder.File("none")));
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".kestrel-"), std::string::npos) << entry.path();
}

TEST_F(MovieFileLife, CheckpointsOfAnExportOverAFileSaveToTheNewFileAtItsName)
{
    ImportTest::TempDir folder;
    const std::string path = folder.File("checkpointed.mov");
    const std::vector<uint8_t> bytes(14000, 0x77);
    ASSERT_TRUE(ImportTest::WriteFile(path, bytes));
    // Opened before the export starts, so this descriptor belongs to the old file whatever the
    // path leads to later.
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ServerUnderTest server(NamedServer("checkpoints at the name"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    // The pause of 1100 ms further down has to be longer than this interval of 1, so a change here
    // needs a change there.
    client.Notify("SetQTFlushIterval", {MakeValue(int64_t(1))});
    const int frames = 6;
    const std::string instance = NewGuid();
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("jpeg"), kWidth, kHeight, frames)), 0)
        << server.Log();
    for (int i = 0; i < frames; ++i)
    {
        // Frames 0 to 2 are sent without a pause. After it, frame 3 is the fourth frame, so the
        // checkpoint it brings about holds four.
        if (i == 3)
        {
            // Past the interval: the next frame saves a checkpoint, which the file at the name then holds.
            std::this_thread::sleep_for(1100ms);
        }
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, kWidth, kHeight, kWidth * 4,
                                              TestPicture(kWidth, kHeight, i))));
        ASSERT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
        if (i == 3)
        {
            // The copy below waits for progress to reach 4; taken earlier, it could hold the state
            // from before the checkpoint.
            client.ProgressReaching(instance, 4);
            const std::string copy = folder.File("copy.mov");
            std::filesystem::copy_file(path, copy);
            // The copy is probed while the export is still running, so the four frames must be
            // readable from what the checkpoint saved, without the completion.
            EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", copy), "4");
        }
    }
    EXPECT_EQ(client.Complete(instance, 0), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), std::to_string(frames));
    // Every frame is compared with the picture that was sent, those before the checkpoint as well
    // as those after it, so a save that damaged or shifted samples would show even with the right
    // count.
    for (int i = 0; i < frames; ++i)
        EXPECT_GT(Psnr(FfmpegFrame(folder, path, i), ToRGB(TestPicture(kWidth, kHeight, i))), 30.0) << i;
    std::vector<uint8_t> kept(bytes.size());
    // After a checkpoint and the completion, the old file still gives the bytes it had before the
    // start, so none of the saves went into it.
    EXPECT_EQ(::pread(reader, kept.data(), kept.size(), 0), ssize_t(bytes.size()));
    EXPECT_EQ(kept, bytes);
    ::close(reader);
}
} // namespace KestrelE2E
