// The kestrel-client program as a person runs it: it starts the server as its own link manager, runs
// one command, prints the answer, and says clearly what went wrong when something does.
#include "ServerHarness.h"
#include "support/Commands.h"
#include "support/Psnr.h"

#include "kestrel-client/JsonValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace KestrelE2E
{
namespace
{
using KestrelClient::ProcessOptions;
using KestrelClient::ServerProcess;

struct ClientRun
{
    // Stays -1 if the client never finished, which matches none of the exit codes the tests
    // expect.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the client program to its end and collects what it left behind. The output files have the
// same names on every run in a folder, so the texts are read into the result before the next run
// can replace them.
ClientRun RunClient(const ScratchFolder& folder, const std::vector<std::string>& arguments)
{
    ProcessOptions options;
    options.program = KESTREL_CLIENT_BIN;
    options.arguments = arguments;
    options.stdoutPath = folder.File("client.out").string();
    options.stderrPath = folder.File("client.err").string();
    // A setting in the environment of the test run must not supply a server; the client gets one
    // through --server or not at all.
    options.environment["KESTREL_SERVER_BIN"] = std::nullopt;
    ServerProcess client(options);
    ClientRun run;
    // The exit code is read only after the wait has succeeded. On a timeout the result keeps its
    // -1 and its empty texts, so the caller's own checks fail as well.
    if (!client.WaitForExit(60s))
    {
        ADD_FAILURE() << "kestrel-client did not finish within 60 s";
        return run;
    }
    run.exitCode = client.GetExitCode();
    run.out = client.ReadCapturedStdout();
    run.err = client.ReadCapturedStderr();
    return run;
}

// Put behind the expectations so that a failure shows both output streams and not just the value
// that differed.
std::string Describe(const ClientRun& run)
{
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

using ClientTool = ServerProcessTest;

TEST_F(ClientTool, StatusPrintsTheProcessIdAndTheAnnouncedRegistration)
{
    ScratchFolder folder;
    std::string name = UniqueName("status");
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", name, "status"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::smatch match;
    // The name goes into the pattern as it is, so it must not contain characters with a meaning in
    // regular expressions. The dots of the address and of the method name are escaped to match
    // only themselves.
    std::regex expected("process id: ([0-9]+)\n"
                        "name: " +
                        name +
                        "\n"
                        "address: 127\\.0\\.0\\.1\n"
                        "port: ([0-9]+)\n"
                        "registered by: com\\.halvex\\.tether\\.RegisterServerWithVersionGeneric\n");
    // regex_match has to cover the whole output, so an extra line fails too. It is fatal because
    // the two captures are read next.
    ASSERT_TRUE(std::regex_match(run.out, match, expected)) << Describe(run);
    EXPECT_GT(std::stoul(match[1]), 1u);
    unsigned long port = std::stoul(match[2]);
    // Compared as an unsigned long, so a printed number above 65535 is caught instead of being cut
    // to 16 bits.
    EXPECT_TRUE(port > 0 && port < 65536) << port;
}

TEST_F(ClientTool, CodecsListsTheVideoAndAudioCodecsOnePerLine)
{
    ScratchFolder folder;
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("codecs"), "codecs"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex("^Video codecs \\(([0-9]+)\\):\n")))
        << Describe(run);
    EXPECT_GT(std::stoul(match[1]), 0u);
    // " +" allows for the padding of the columns, and [^\n]* keeps the match within the one line
    // of this codec.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n  'avc1'  H\\.264 +vendor '....'  depths [^\n]*"
                                                      "temporal  reorders  data rate")))
        << Describe(run);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n  'apcn'  ProRes 422 +[^\n]*YUV v210\n")))
        << Describe(run);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nAudio codecs \\([0-9]+\\):\n"))) << Describe(run);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n  'aac '  AAC +8000-48000 Hz  mono, stereo")))
        << Describe(run);
    // These two must stay out of the list, whatever else the machine offers.
    EXPECT_EQ(run.out.find("'lpcm'"), std::string::npos);
    EXPECT_EQ(run.out.find("'dvc '"), std::string::npos);

    auto extra = RunClient(folder, {"--server", ServerProgram(), "codecs", "now"});
    // Exit 2 marks a command line the client cannot accept. Exit 1 is used when the request itself
    // fails, and 3 when the server does not come up.
    EXPECT_EQ(extra.exitCode, 2) << Describe(extra);
    EXPECT_NE(extra.err.find("codecs takes no arguments"), std::string::npos) << Describe(extra);
}

TEST_F(ClientTool, CallPrintsTheResultAsJsonWithUnsignedIntegersMarked)
{
    ScratchFolder folder;
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("call"), "call",
                                  "GetKestrelHostProcessID"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // The whole output is matched: one object on one line, with the number in its $u form.
    ASSERT_TRUE(std::regex_match(run.out, std::regex("\\{\"value\":\\{\"\\$u\":[0-9]+\\}\\}\n")))
        << Describe(run);
    // The output still has its line end here, so this also relies on the parser accepting white
    // space after the value.
    boost::any printed = KestrelClient::ParseJson(run.out);
    auto* object = boost::any_cast<tarncore::serialization::Object>(&printed);
    ASSERT_TRUE(object);
    auto value = tarncore::serialization::GetVariantInObject(*object, "value");
    // The pointer cast is null for a signed integer, so this shows that the mark survived printing
    // and reading.
    ASSERT_TRUE(value && boost::any_cast<uint64_t>(value.get()));
    EXPECT_GT(boost::any_cast<uint64_t>(*value), 1u);
}

TEST_F(ClientTool, ErrorReplyPrintsCodeAndTextAndExitsWithOne)
{
    ScratchFolder folder;
    // Both arguments are valid JSON, so the client sends the call and it is the server that
    // refuses it, for its method name.
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("error reply"), "call",
                                  "NoSuchMethod", "1", "{\"$u\": 2}"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    // The code is JSON-RPC's number for a method that is not found. The text is compared whole, so
    // nothing else may appear on stderr.
    EXPECT_EQ(run.err, "error -32601: unknown method: NoSuchMethod\n") << Describe(run);
    EXPECT_EQ(run.out, "");
}

TEST_F(ClientTool, NotifySendsAndEndsCleanly)
{
    ScratchFolder folder;
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("notify"), "notify",
                                  "BringVideoCodecDialogToForeground"});
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    // A notification has no reply, so there is nothing to print; even a warning on stderr would
    // fail the next line.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST_F(ClientTool, InfoPrintsTheMoviesPropertiesAndTellsWhyAMovieCannotBeOpened)
{
    ScratchFolder folder;
    std::string movie = folder.File("info.mov").string();
    // Makes five frames (0.2 s at 25 a second) and no sound. Reading from /dev/null keeps ffmpeg
    // away from the terminal. The path stands in single quotes for the shell, so it must not
    // contain one.
    ASSERT_EQ(
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 "
                     "-c:v mjpeg '" +
                     movie + "' </dev/null")
                        .c_str()),
        0);
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("info"), "info", movie});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("movie: " + movie + "\n"), std::string::npos) << Describe(run);
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("identifier: [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                              "[0-9a-f]{12}\n")))
        << Describe(run);
    EXPECT_NE(run.out.find("Video:\n"), std::string::npos) << Describe(run);
    EXPECT_NE(run.out.find("  Width: 320\n"), std::string::npos) << Describe(run);
    EXPECT_NE(run.out.find("  Height: 240\n"), std::string::npos) << Describe(run);
    // A movie without sound gets no audio section at all, rather than an empty one.
    EXPECT_EQ(run.out.find("Audio:"), std::string::npos) << Describe(run);

    auto missing =
        RunClient(folder, {"--server", ServerProgram(), "info", folder.File("missing.mov").string()});
    // The command line is right but the movie cannot be opened, hence 1; leaving out the file
    // altogether, further down, gives 2.
    EXPECT_EQ(missing.exitCode, 1) << Describe(missing);
    EXPECT_NE(missing.err.find("could not be opened: import result 10"), std::string::npos)
        << Describe(missing);
    EXPECT_EQ(missing.out, "");

    auto noFile = RunClient(folder, {"--server", ServerProgram(), "info"});
    EXPECT_EQ(noFile.exitCode, 2) << Describe(noFile);
    EXPECT_NE(noFile.err.find("info needs exactly one FILE"), std::string::npos) << Describe(noFile);
}

std::string ReadAll(const std::string& path)
{
    return kestreltest::ReadText(path);
}

TEST_F(ClientTool, AudioWritesTheMoviesSoundAsAWavThatFfmpegReadsBack)
{
    ScratchFolder folder;
    std::string movie = folder.File("sound.mov").string();
    // Two tones of different pitch become the left and right channel, so swapped channels would
    // show in the comparison. 1.5 s at 48000 Hz is the 72000 frames expected below.
    ASSERT_EQ(
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                     "sine=frequency=440:sample_rate=48000:duration=1.5 -f lavfi -i "
                     "sine=frequency=550:sample_rate=48000:duration=1.5 -filter_complex amerge=inputs=2 "
                     "-c:a pcm_s16le '" +
                     movie + "' </dev/null")
                        .c_str()),
        0);
    std::string wav = folder.File("sound.wav").string();
    auto run = RunClient(
        folder, {"--server", ServerProgram(), "--name", UniqueName("audio"), "audio", movie, "--out", wav});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("wrote 72000 frames of 2 channels at 48000 Hz"), std::string::npos)
        << Describe(run);

    // ffprobe reads it as a plain float WAVE file ...
    std::string probed = folder.File("probe.txt").string();
    ASSERT_EQ(
        std::system(("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 '" +
                     wav + "' > '" + probed + "'")
                        .c_str()),
        0);
    // ffprobe prints the rate before the channels, whatever the order in which they were asked
    // for.
    EXPECT_EQ(ReadAll(probed), "pcm_f32le,48000,2\n");
    // ... whose samples are ffmpeg's own decode of the movie, to the last bit.
    std::string fromWav = folder.File("wav.f32").string();
    std::string fromMovie = folder.File("movie.f32").string();
    // Both files go through the same conversion to bare float samples, so headers play no part and
    // the bytes can be compared directly.
    for (const auto& [input, output] : {std::pair{wav, fromWav}, std::pair{movie, fromMovie}})
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + input +
                               "' -c:a pcm_f32le -f f32le '" + output + "' </dev/null")
                                  .c_str()),
                  0);
    std::string want = ReadAll(fromMovie);
    // 576000 bytes. Without this check two empty decodes would count as equal.
    EXPECT_EQ(want.size(), size_t(72000 * 2 * 4));
    // Compared inside EXPECT_TRUE, so a failure prints the sentence and not half a megabyte of
    // binary data.
    EXPECT_TRUE(ReadAll(fromWav) == want) << "the WAV's samples differ from ffmpeg's decode";

    std::string silent = folder.File("silent.mov").string();
    ASSERT_EQ(
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 0.2 "
                     "-c:v mjpeg '" +
                     silent + "' </dev/null")
                        .c_str()),
        0);
    auto none = RunClient(folder, {"--server", ServerProgram(), "audio", silent, "--out", wav});
    // A movie without sound is a failure of the request and gives 1; the missing --out below is a
    // fault of the command line and gives 2.
    EXPECT_EQ(none.exitCode, 1) << Describe(none);
    EXPECT_NE(none.err.find("has no sound"), std::string::npos) << Describe(none);
    auto noOut = RunClient(folder, {"--server", ServerProgram(), "audio", movie});
    EXPECT_EQ(noOut.exitCode, 2) << Describe(noOut);
    EXPECT_NE(noOut.err.find("audio needs a FILE and --out WAV"), std::string::npos) << Describe(noOut);
}

TEST_F(ClientTool, FramesWritesEveryFrameAsAPngWhosePixelsAreFfmpegsDecode)
{
    ScratchFolder folder;
    std::string movie = folder.File("picture.mov").string();
    // Half a second at 10 frames a second gives five frames, numbered 0 to 4. PNG in RGBA loses
    // nothing, which is what allows an exact comparison.
    ASSERT_EQ(
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=10 -t 0.5 "
                     "-c:v png -pix_fmt rgba '" +
                     movie + "' </dev/null")
                        .c_str()),
        0);
    std::string out = folder.File("frames").string();
    auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("frames"), "frames",
                                  movie, "--format", "ARGB", "--out", out});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("wrote 5 frames of 96x64"), std::string::npos) << Describe(run);
    // The first and the last frame; an error of one in the numbering would show at either end.
    for (int n : {0, 4})
    {
        SCOPED_TRACE(n);
        char name[32];
        // The files are numbered from 0 with five digits, so the last one is frame-00004.png.
        std::snprintf(name, sizeof name, "frame-%05d.png", n);
        // ffmpeg reads the PNG back to the same pixels as its own decode of that frame of the movie.
        std::string fromPng = folder.File("png.rgba").string(),
                    fromMovie = folder.File("movie.rgba").string();
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + out + "/" + name +
                               "' -pix_fmt rgba -f rawvideo '" + fromPng + "' </dev/null")
                                  .c_str()),
                  0);
        // The backslash before the comma belongs to ffmpeg's filter syntax, where a bare comma
        // would begin the next filter. The single quotes bring it through the shell unchanged.
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + movie +
                               "' -vf 'select=eq(n\\," + std::to_string(n) +
                               ")' -frames:v 1 -pix_fmt rgba -f rawvideo '" + fromMovie + "' </dev/null")
                                  .c_str()),
                  0);
        std::string want = ReadAll(fromMovie);
        // 24576 bytes, one full RGBA picture. This rules out a match between two empty files.
        EXPECT_EQ(want.size(), size_t(96 * 64 * 4));
        EXPECT_TRUE(ReadAll(fromPng) == want) << "the PNG's pixels differ from ffmpeg's decode";
    }
    // A movie of one picture has no frame rate and is still one frame.
    std::string still = folder.File("still.mov").string(), stillOut = folder.File("still").string();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=10 "
                           "-frames:v 1 -c:v png -pix_fmt rgba '" +
                           still + "' </dev/null")
                              .c_str()),
              0);
    // Asks for BGRA where the first run asked for ARGB. The PNG must show the same colours either
    // way, so the byte order of the request may not leak into the file.
    auto stillRun = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("frames"), "frames",
                                       still, "--format", "BGRA", "--out", stillOut});
    ASSERT_EQ(stillRun.exitCode, 0) << Describe(stillRun);
    EXPECT_NE(stillRun.out.find("wrote 1 frames of 96x64"), std::string::npos) << Describe(stillRun);
    const std::string stillPng = folder.File("still.rgba").string(),
                      stillMovie = folder.File("still-movie.rgba").string();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + stillOut +
                           "/frame-00000.png' -pix_fmt rgba -f rawvideo '" + stillPng + "' </dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + still +
                           "' -pix_fmt rgba -f rawvideo '" + stillMovie + "' </dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(ReadAll(stillMovie).size(), size_t(96 * 64 * 4));
    EXPECT_TRUE(ReadAll(stillPng) == ReadAll(stillMovie)) << "the still's pixels differ from ffmpeg's decode";

    auto badFormat =
        RunClient(folder, {"--server", ServerProgram(), "frames", movie, "--format", "2vuy", "--out", out});
    // A format that the command does not offer is a mistake in the command line, and the message
    // has to name the ones it does.
    EXPECT_EQ(badFormat.exitCode, 2) << Describe(badFormat);
    EXPECT_NE(badFormat.err.find("ARGB, BGRA and AR15"), std::string::npos) << Describe(badFormat);
}

// What a shell command prints on stdout, trailing line ends removed.
std::string CommandOutput(const std::string& command)
{
    std::string text = kestreltest::CommandOutput(command);
    // The test for empty comes first, since back() may not be called on an empty text. Trimming
    // lets the expected values be written without a line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string Probe(const std::string& entries, const std::string& movie)
{
    // stderr is joined to the output, so when ffprobe fails its own message appears in the failed
    // comparison.
    return CommandOutput("ffprobe -v error " + entries + " -of csv=p=0 '" + movie + "' 2>&1");
}

// ffmpeg's decode of one stream of a movie, raw: "-map 0:v:0 ... -pix_fmt rgb24" and the like.
std::string Decoded(const ScratchFolder& folder, const std::string& movie, const std::string& options)
{
    const std::string out = folder.File("decoded.raw").string();
    // The output file is the same for every call and is overwritten each time, which works because
    // its contents are returned as a string. A failed decode gives an empty string, so callers
    // that compare two results should check a size as well.
    if (std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + movie + "' " + options + " '" + out +
                     "' </dev/null")
                        .c_str()) != 0)
        return std::string();
    return ReadAll(out);
}

// Frames are counted from 0 in decoding order of the output, so index 24 is the last of a 25-frame
// source.
std::string RgbFrame(const ScratchFolder& folder, const std::string& movie, int index)
{
    return Decoded(folder, movie,
                   "-map 0:v:0 -vf 'select=eq(n\\," + std::to_string(index) +
                       ")' -frames:v 1 -pix_fmt rgb24 -f rawvideo");
}

using kestreltest::Psnr;

// Reads pairs of bytes as 16-bit samples in the byte order of the machine, which fits ffmpeg's
// s16le on a little-endian one. An odd byte at the end is dropped: five bytes give two samples.
std::vector<int16_t> Samples(const std::string& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// One second of moving test picture at 25 frames a second with a 440 Hz tone beside it.
std::string MakeExportSource(const ScratchFolder& folder, const std::string& name, bool withSound)
{
    const std::string movie = folder.File(name).string();
    // Goes in as a second input with its codec. Neither generated input has a length of its own;
    // the -t 1 after them ends both, at 25 frames and 48000 samples.
    const std::string sound =
        withSound ? "-f lavfi -i sine=frequency=440:sample_rate=48000 -c:a pcm_s16le " : "";
    // Not fatal, as the function returns a value: the path comes back even if ffmpeg failed, and
    // the caller then stumbles over the missing movie.
    EXPECT_EQ(
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 " +
                     sound + "-t 1 -c:v mjpeg -q:v 3 '" + movie + "' </dev/null")
                        .c_str()),
        0);
    return movie;
}

struct ExportSoundCase
{
    // The word given to --audio; it also goes into the name of the output file, so the two cases
    // do not overwrite each other.
    const char* audio;
    const char* probedSound; // codec, rate, channels as ffprobe names them
};

TEST_F(ClientTool, ExportTranscodesTheMovieFrameForFrameWithItsSound)
{
    ScratchFolder folder;
    const std::string source = MakeExportSource(folder, "source.mov", true);
    const std::string sourceSound = Decoded(folder, source, "-map 0:a:0 -f s16le");
    // One channel of 48000 samples, two bytes each. This makes sure that the reference for both
    // cases is complete.
    ASSERT_EQ(sourceSound.size(), size_t(48000 * 2));
    const ExportSoundCase cases[] = {{"pcm", "pcm_s16le,48000,1"}, {"aac", "aac,48000,1"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.audio);
        const std::string out = folder.File(std::string("exported-") + c.audio + ".mov").string();
        auto run = RunClient(folder, {"--server", ServerProgram(), "--name", UniqueName("export"), "export",
                                      source, "--codec", "apcn", "--out", out, "--audio", c.audio});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_NE(run.out.find("frames: 25 of 25\n"), std::string::npos) << Describe(run);
        EXPECT_NE(run.out.find("audio samples: 48000 of 48000\n"), std::string::npos) << Describe(run);
        EXPECT_NE(run.out.find("result: 0\n"), std::string::npos) << Describe(run);
        // Progress goes to stderr and the summary to stdout, so a script can read the result
        // without the running count.
        EXPECT_NE(run.err.find("exporting: 25 of 25 frames"), std::string::npos) << Describe(run);

        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames", out),
                  "prores,320,240,25");
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", out), "25/1");
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", out),
                  c.probedSound);
        // Frames on both sides of the first sound written into the movie, and the last one.
        for (int frame : {0, 16, 17, 24})
            EXPECT_GT(Psnr(RgbFrame(folder, out, frame), RgbFrame(folder, source, frame)), 28.0)
                << "frame " << frame;

        const std::vector<int16_t> want = Samples(sourceSound);
        const std::vector<int16_t> got = Samples(Decoded(folder, out, "-map 0:a:0 -f s16le"));
        // PCM has to come back sample for sample. AAC is lossy, so the loop moves on here and
        // leaves the looser checks below to that case.
        if (std::string(c.audio) == "pcm")
        {
            EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=duration", out), "1.000000");
            EXPECT_TRUE(got == want) << "the sound differs from ffmpeg's decode of the source";
            continue;
        }
        // The leading "0" keeps stod from throwing when the probe is empty: that reads as 0 and
        // fails the comparison, while "1.000000" becomes "01.000000", still 1. The tolerance is
        // one AAC frame of 1024 samples, about 0.021 s.
        EXPECT_NEAR(std::stod("0" + Probe("-select_streams a:0 -show_entries stream=duration", out)), 1.0,
                    1024.0 / 48000);
        ASSERT_NEAR(double(got.size()), 48000.0, 1024.0);
        // Away from the encoder's ramps at either end, the decode follows the tone.
        double signal = 0.0, noise = 0.0;
        // Leaves out 2048 samples at each end. The bound is written as a sum because subtracting
        // 2048 from a shorter unsigned size would wrap round to a huge number.
        for (size_t n = 2048; n + 2048 < std::min(got.size(), want.size()); ++n)
        {
            signal += double(want[n]) * want[n];
            // Converted to double before subtracting and squaring, so the products cannot overflow
            // an integer.
            noise += (double(got[n]) - want[n]) * (double(got[n]) - want[n]);
        }
        // Also proves that the loop ran at all; with no signal the ratio below would mean nothing.
        ASSERT_GT(signal, 0.0);
        // 20 dB means that the error has less than a hundredth of the energy of the tone. The
        // lower bound of 1 on the noise prevents a division by zero when the decode is perfect.
        EXPECT_GT(10.0 * std::log10(signal / std::max(noise, 1.0)), 20.0);
    }
}

TEST_F(ClientTool, ExportWithoutSoundWritesOnlyThePictureAndTheTimecode)
{
    ScratchFolder folder;
    const std::string source = MakeExportSource(folder, "picture.mov", false);
    const std::string out = folder.File("picture-jpeg.mov").string();
    auto run =
        RunClient(folder, {"--server", ServerProgram(), "export", source, "--codec", "jpeg", "--out", out});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("frames: 25 of 25\n"), std::string::npos) << Describe(run);
    // Without --audio the summary must not mention sound at all, not even as zero samples.
    EXPECT_EQ(run.out.find("audio"), std::string::npos) << Describe(run);
    // Exactly two streams in this order, the picture and then a data track, so a stray sound track
    // would fail the comparison.
    EXPECT_EQ(Probe("-show_entries stream=codec_type", out), "video\ndata");
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,nb_frames", out), "mjpeg,25");
    // Compares the last frame, which would differ if a frame had been dropped or repeated on the
    // way.
    EXPECT_GT(Psnr(RgbFrame(folder, out, 24), RgbFrame(folder, source, 24)), 24.0);
}

struct ExportFailureCase
{
    const char* what;
    std::vector<std::string> arguments; // after "export"; SOURCE, NOSOUND, MISSING and OUT are replaced
    int exitCode;
    std::string message; // a line stderr must contain
};

TEST_F(ClientTool, ExportRefusesWhatItCannotDoWithAClearMessageAndWritesNothing)
{
    ScratchFolder folder;
    const std::string source = MakeExportSource(folder, "source.mov", true);
    const std::string noSound = MakeExportSource(folder, "silent.mov", false);
    // Kept from before the first run, so the check at the end covers every row, above all the one
    // that names the source as its own destination.
    const std::string sourceBytes = ReadAll(source);
    const std::string out = folder.File("never.mov").string();
    // Exit 2 is for a command line that cannot be right, including a codec missing from the
    // server's list and a destination equal to the source. Exit 1 is for a sound request the movie
    // cannot meet, a source that cannot be opened and a destination that cannot be created.
    const ExportFailureCase cases[] = {
        {"a codec the server does not have",
         {"SOURCE", "--codec", "zzzz", "--out", "OUT"},
         2,
         "kestrel-client: the server has no export video codec 'zzzz'; it has 'apco', 'apcs', 'apcn'"},
        {"a source that is not there",
         {"MISSING", "--codec", "apcn", "--out", "OUT"},
         1,
         "missing.mov could not be opened: import result 10 (the file, or media it refers to, cannot be "
         "found)"},
        {"sound asked of a movie without any",
         {"NOSOUND", "--codec", "apcn", "--out", "OUT", "--audio", "aac"},
         1,
         "silent.mov has no sound to export as aac"},
        {"an unknown sound format",
         {"SOURCE", "--codec", "apcn", "--out", "OUT", "--audio", "mp3"},
         2,
         "kestrel-client: --audio is pcm or aac, not \"mp3\""},
        {"no codec", {"SOURCE", "--out", "OUT"}, 2, "export needs a SOURCE, --codec CODE and --out DEST"},
        {"a code longer than four characters",
         {"SOURCE", "--codec", "apcnx", "--out", "OUT"},
         2,
         "--codec needs a four-character code such as apcn, not \"apcnx\""},
        {"a destination folder that is not there",
         {"SOURCE", "--codec", "apcn", "--out", "NOFOLDER"},
         1,
         "could not start: result 11 (the movie file could not be created)"},
        {"the source as its own destination",
         {"SOURCE", "--codec", "apcn", "--out", "SOURCE"},
         2,
         "DEST is SOURCE itself"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"--server", ServerProgram(), "export"};
        // The capital words stand for paths known only at run time. Each is replaced when it is
        // the whole argument, so options and codes such as "zzzz" go through unchanged.
        for (const std::string& a : c.arguments)
            arguments.push_back(a == "SOURCE"     ? source
                                : a == "NOSOUND"  ? noSound
                                : a == "MISSING"  ? folder.File("missing.mov").string()
                                : a == "OUT"      ? out
                                : a == "NOFOLDER" ? folder.File("no-such-folder/never.mov").string()
                                                  : a);
        auto run = RunClient(folder, arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
        EXPECT_EQ(run.out, "");
        // Checked after every row, so a refusal that comes late in the run may not leave an empty
        // or partial movie behind either.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_TRUE(ReadAll(source) == sourceBytes) << "the source movie was changed";
}

struct FailureCase
{
    const char* what;
    std::vector<std::string> arguments;
    int exitCode;
    std::string message; // a line stderr must contain
};

TEST(ClientToolFailures, EachFailureHasAClearMessageAndANonZeroExit)
{
    ScratchFolder folder;
    // A "server" that never registers.
    std::string silent = folder.File("silent-server").string();
    {
        // The inner block closes the script before it is run. Until then its text may still sit in
        // the stream's buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(silent);
        // exec turns the shell into the sleep itself, so the process the client started is the one
        // that waits and no child is left when it is ended. 30 s is well beyond the one-second
        // timeout of its row.
        script << "#!/bin/sh\nexec sleep 30\n";
    }
    // A file made by ofstream has no execute permission, and without it this row would fail for
    // the wrong reason.
    std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
    std::string missing = folder.File("no-such-server").string();

    // The row with bad JSON also names a server that does not exist, yet expects exit 2 and the
    // message about the argument: arguments are checked before the server is started. Arguments
    // are counted after the method name, so "1" is the first and the broken object the second.
    const FailureCase cases[] = {
        {"server program missing",
         {"--server", missing, "status"},
         3,
         "kestrel-client: cannot start " + missing + ": No such file or directory"},
        {"server program not executable",
         {"--server", folder.File("").string(), "status"},
         3,
         "not an executable file"},
        {"server dies before registering",
         {"--server", "/bin/false", "status"},
         3,
         "kestrel-client: the server exited with status 1 before registering"},
        {"server never registers",
         {"--server", silent, "--timeout", "1", "status"},
         3,
         "kestrel-client: the server did not register with the link manager within 1 s"},
        {"argument not JSON",
         {"--server", missing, "call", "X", "1", "{\"a\":"},
         2,
         "kestrel-client: argument 2: invalid JSON at the end: expected a value"},
        {"unknown command", {"frobnicate"}, 2, "kestrel-client: unknown command \"frobnicate\""},
        {"no command", {}, 2, "kestrel-client: no command given"},
        {"call without method", {"call"}, 2, "kestrel-client: call needs a METHOD"},
        {"unknown option", {"--frob", "status"}, 2, "kestrel-client: unknown option --frob"},
        {"bad timeout",
         {"--timeout", "soon", "status"},
         2,
         "kestrel-client: --timeout needs a number of seconds, not \"soon\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto run = RunClient(folder, c.arguments);
        // The code is checked along with the text, since scripts tell a wrong command line (2)
        // from a server that did not come up (3) by it.
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
        // Messages belong on stderr; a failed run must leave stdout empty for whoever reads it as
        // data.
        EXPECT_EQ(run.out, "");
    }
}

TEST(ClientToolFailures, HelpDescribesTheCommandsAndTheUnsignedForm)
{
    ScratchFolder folder;
    // No server is named, so help has to work without one, and it goes to stdout with exit 0
    // because it was asked for.
    auto run = RunClient(folder, {"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Usage: kestrel-client"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"$u\": 42}"), std::string::npos) << run.out;
}
} // namespace
} // namespace KestrelE2E
