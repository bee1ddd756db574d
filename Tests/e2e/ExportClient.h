#pragma once
// The client's side of a movie export, for the socket tests: frame and audio blocks published in shared
// memory, the export settings record, the export requests and their replies, and ffprobe/ffmpeg readings of
// the movie the server wrote.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "tarncore/Guid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KestrelE2E
{
constexpr int64_t kTicksPerSecond = 254016000000LL;
constexpr uint32_t kARGBFourCC = 0x41524742; // 'ARGB'
constexpr uint32_t kARGBProperties = 0x00041488;
constexpr uint32_t kPMARGB = 0x08; // the image-conversion library's 8-bit ARGB

std::string NewGuid();

// Publishes `bytes` under `guid` the way a client does: written under a temporary name, then named at once.
bool Publish(const std::string& guid, const std::vector<uint8_t>& bytes);

// A video frame block: the 64-byte header, then the pixels (or the encoded sample).
std::vector<uint8_t> FrameBlock(uint32_t fourcc, uint32_t properties, int32_t width, int32_t height,
                                int32_t rowBytes, const std::vector<uint8_t>& pixels);

// An ARGB picture that moves with the frame number: smooth enough for any codec to keep it well.
std::vector<uint8_t> TestPicture(int width, int height, int frame);
std::vector<uint8_t> ToRGB(const std::vector<uint8_t>& argb);
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

std::vector<uint8_t> ReadAll(const std::string& path);
// ffmpeg's decode of frame `index` of the movie's first video track as RGB rows; empty when it fails.
std::vector<uint8_t> FfmpegFrame(const ImportTest::TempDir& dir, const std::string& movie, int index);
// ffprobe's csv answer (no section names), trailing line ends removed.
std::string Probe(const std::string& options, const std::string& path);
// The movie's timecode track as ffprobe finds it: "<time scale>/<frame duration>,<frames counted a second>,
// <start text>,<the frame number of its sample>", read from the stream's sample description and its one
// stored sample; a text saying what is missing otherwise.
std::string TimecodeAsProbed(const std::string& path);

// The export settings record with the keys a client sends.
class Settings
{
public:
    Settings();
    Settings& Set(const std::string& key, tarncore::serialization::ValuePtr value);
    Settings& Int(const std::string& key, int64_t v);
    Settings& Bool(const std::string& key, bool v);
    Settings& Text(const std::string& key, const std::string& v);
    tarncore::serialization::ValuePtr Value() const;

private:
    tarncore::serialization::Object mObject;
};

// A video export at 25 frames a second of `frames` frames, 8-bit ARGB frames in, `codec` out.
Settings VideoSettings(const std::string& path, uint32_t codec, int width, int height, int frames);

// Two channels of `rate` samples a second, 16-bit, in one stereo track.
Settings& WithStereoAudio(Settings& s, int rate, int samplesPerBuffer, int64_t endTime);

// A planar float block: `channels` planes of `count` samples, a different tone in each channel, starting at
// sample `start` of the export.
std::vector<float> ToneBlock(int channels, uint64_t start, uint64_t count, int rate);
std::vector<uint8_t> Bytes(const std::vector<float>& samples);
// What a 16-bit track holds for the float sample: scaled and truncated towards zero.
int16_t Sixteen(float s);

// ffmpeg's decode of the movie's first sound track as interleaved 16-bit samples.
std::vector<int16_t> DecodedAudio(const ImportTest::TempDir& dir, const std::string& movie);

class ExportClient
{
public:
    explicit ExportClient(ServerUnderTest& server);
    bool Connected() const { return mClient != nullptr; }

    tarnmarshal::wire::Message Call(const std::string& method, const tarncore::serialization::Array& params,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The "value" of a successful reply.
    boost::any Value(const tarnmarshal::wire::Message& reply);

    int64_t Start(const std::string& instance, const Settings& settings);
    // The frame reply's result code and frame number.
    std::pair<int64_t, int64_t> Frame(const std::string& instance, const std::string& frame, uint32_t number,
                                      uint32_t count = 1);
    // The audio reply's result, start and count.
    std::array<int64_t, 3> Audio(const std::string& instance, const std::string& block, uint64_t start,
                                 uint64_t count);
    // Sends an audio request without waiting: its answer may come only after later frame requests.
    uint64_t SendAudio(const std::string& instance, const std::string& block, uint64_t start, uint64_t count);
    // The audio answer of an earlier SendAudio; result -2000 when none came within the time.
    std::array<int64_t, 3> AudioReply(uint64_t msgid, std::chrono::milliseconds timeout);
    int64_t Progress(const std::string& instance);
    int64_t Complete(const std::string& instance, int32_t clientCode);
    // Progress asked until it reaches `target` (at most 10 s); the last answer.
    int64_t ProgressReaching(const std::string& instance, int64_t target);
    void Cancel(const std::string& instance);
    void Notify(const std::string& method, const tarncore::serialization::Array& params);

    KestrelClient::WireClient& Wire() { return *mClient; }

private:
    ServerUnderTest& mServer;
    std::unique_ptr<KestrelClient::WireClient> mClient;
};
} // namespace KestrelE2E
