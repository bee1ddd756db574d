#pragma once
// What the movie tests over the socket share: a server of their own with one client that asks and waits
// for the answer, and readers of the records the server answers with.
#include "ServerHarness.h"

#include "kestrel-client/WireClient.h"
#include "support/Commands.h"
#include "tarncore/Guid.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace KestrelE2E
{

constexpr uint32_t FourCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

// A whole file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads and removes what was published under `guid`; empty when nothing was.
inline std::vector<uint8_t> TakePublished(const std::string& guid)
{
    const std::string file = "/dev/shm/tether-" + guid;
    std::vector<uint8_t> bytes = ReadFile(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return bytes;
}

// A little-endian 32-bit field of a block header.
inline uint32_t LE32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}

// An integer as the server wrote it, signed or unsigned.
inline int64_t AnyInteger(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return int64_t(*u);
    return boost::any_cast<int64_t>(value);
}

// One part of a movie's properties ("Video", "Audio", ...); empty when the movie has none.
inline const tarncore::serialization::Object& Part(const tarncore::serialization::Object& properties,
                                                   const char* name)
{
    static const tarncore::serialization::Object none;
    auto found = properties.find(name);
    return found == properties.end()
               ? none
               : boost::any_cast<const tarncore::serialization::Object&>(*found->second);
}

// An integer field of a record; INT64_MIN when it is absent.
inline int64_t Int(const tarncore::serialization::Object& part, const char* key)
{
    auto found = part.find(key);
    return found == part.end() ? INT64_MIN : AnyInteger(*found->second);
}

// A plane of float samples the server handed out against the one expected (ffmpeg's decode): as long, or
// within `slack` frames; the same to the last bit when `tolerance` is 0, else no sample further off.
inline void ExpectSamePlane(const std::vector<float>& got, const std::vector<float>& want, double tolerance,
                            size_t slack, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(want.empty());
    if (slack == 0)
        ASSERT_EQ(got.size(), want.size());
    else
        ASSERT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), slack)
            << got.size() << " frames against " << want.size();
    const size_t n = std::min(got.size(), want.size());
    if (tolerance == 0)
    {
        size_t first = 0;
        while (first < n && std::memcmp(&got[first], &want[first], 4) == 0)
            ++first;
        EXPECT_EQ(first, n) << "not the same to the last bit from frame " << first << " of " << n << ": "
                            << (first < n ? got[first] : 0.f) << " against "
                            << (first < n ? want[first] : 0.f);
        return;
    }
    double worst = 0;
    size_t where = 0;
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(double(got[i]) - want[i]) > worst)
        {
            worst = std::fabs(double(got[i]) - want[i]);
            where = i;
        }
    EXPECT_LE(worst, tolerance) << "at frame " << where << " of " << n;
}

// A server started for the test, and a client connected to it.
class MovieSession
{
public:
    explicit MovieSession(const std::string& label) : mServer(NamedServer(label)), mClient(mServer.Connect())
    {
    }
    bool Connected() const { return mClient != nullptr; }
    KestrelClient::WireClient& Client() { return *mClient; }
    ServerUnderTest& Server() { return mServer; }

    // Sends the request and waits for its answer (a minute at the most).
    tarnmarshal::wire::Message Ask(const std::string& method, const tarncore::serialization::Array& args)
    {
        return Read(mClient->SendRequest(method, args));
    }
    tarnmarshal::wire::Message Read(uint64_t id)
    {
        auto read = mClient->ReadResponse(id, 60s);
        EXPECT_EQ(read.status, KestrelClient::WireClient::ReadStatus::Message) << read.problem << "; log:\n"
                                                                               << mServer.Log();
        return read.message;
    }

    // Opens the movie (for plain decoding, or as it is stored): its identifier, empty when it did not
    // open, and its properties.
    std::string Open(const std::string& path, tarncore::serialization::Object& outProperties,
                     bool plainDecode = false)
    {
        using tarncore::serialization::MakeValue;
        using tarncore::serialization::Object;
        tarnmarshal::wire::Message reply = Ask("OpenMovieFromFile", {MakeValue(path), MakeValue(plainDecode),
                                                                     MakeValue(false), MakeValue(false)});
        EXPECT_TRUE(reply.errorIsNil) << tarncore::serialization::DescribeValue(reply.error);
        if (!reply.errorIsNil)
            return "";
        const auto& value =
            boost::any_cast<const Object&>(*boost::any_cast<const Object&>(reply.result).at("value"));
        outProperties = boost::any_cast<const Object&>(*value.at("MovieProperties"));
        return value.count("MovieIdentifier")
                   ? boost::any_cast<const std::string&>(*value.at("MovieIdentifier"))
                   : std::string();
    }

    // The open's result code (0, or the "ImporterSDKErrorResult"; -1000 for an error reply), the identifier
    // and the properties.
    int64_t OpenMovie(const std::string& path, std::string& outId,
                      tarncore::serialization::Object& outProperties)
    {
        using tarncore::serialization::MakeValue;
        using tarncore::serialization::Object;
        tarnmarshal::wire::Message reply =
            Ask("OpenMovieFromFile", {MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
        EXPECT_TRUE(reply.errorIsNil) << tarncore::serialization::DescribeValue(reply.error);
        if (!reply.errorIsNil)
            return -1000;
        const auto& value =
            boost::any_cast<const Object&>(*boost::any_cast<const Object&>(reply.result).at("value"));
        outProperties = boost::any_cast<const Object&>(*value.at("MovieProperties"));
        if (value.count("MovieIdentifier"))
        {
            outId = boost::any_cast<const std::string&>(*value.at("MovieIdentifier"));
            return 0;
        }
        return AnyInteger(*value.at("ImporterSDKErrorResult"));
    }

    // One GetMovieVideo request: the reply value (-1000 for an error reply), the published block's data
    // (empty when nothing was published) and, when asked for, its pixel format code and properties.
    int64_t GetFrameBlock(const std::string& movie, int64_t time,
                          const tarncore::serialization::Object& format, int64_t width, int64_t height,
                          std::vector<uint8_t>& outData, uint32_t* outFourCC = nullptr,
                          uint32_t* outProperties = nullptr)
    {
        using tarncore::serialization::MakeValue;
        const std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        tarnmarshal::wire::Message reply =
            Ask("GetMovieVideo", {MakeValue(movie), MakeValue(frameId), MakeValue(time), MakeValue(format),
                                  MakeValue(width), MakeValue(height)});
        outData.clear();
        const int64_t value = ReplyValue(reply);
        std::vector<uint8_t> bytes = TakePublished(frameId);
        if (value == -1000 || bytes.size() < 64 || std::memcmp(bytes.data(), "FWVF", 4) != 0)
            return value;
        if (outFourCC)
            *outFourCC = LE32(bytes, 8);
        if (outProperties)
            *outProperties = LE32(bytes, 12);
        const uint64_t size = uint64_t(LE32(bytes, 40)) | (uint64_t(LE32(bytes, 44)) << 32);
        outData.assign(bytes.begin() + 64, bytes.end());
        if (outData.size() > size)
            outData.resize(size_t(size));
        return value;
    }

    // One GetMovieAudio request into block `blockId`: the reply value (-1000 for an error reply), and the
    // published bytes (empty when nothing was published). The block is removed after reading.
    int64_t GetAudio(const std::string& movie, const std::string& blockId, std::vector<uint8_t>& outBytes)
    {
        using tarncore::serialization::MakeValue;
        tarnmarshal::wire::Message reply = Ask("GetMovieAudio", {MakeValue(movie), MakeValue(blockId)});
        const int64_t value = ReplyValue(reply);
        outBytes = TakePublished(blockId);
        return value;
    }
    int64_t GetAudio(const std::string& movie, std::vector<uint8_t>& outBytes)
    {
        return GetAudio(movie, tarncore::utility::Guid::CreateUnique().AsUTF8String(), outBytes);
    }

    void Close(const std::string& movie) { Ask("CloseMovie", {tarncore::serialization::MakeValue(movie)}); }

protected:
    // The "value" of a reply; -1000 (and a failed expectation) for an error reply.
    static int64_t ReplyValue(const tarnmarshal::wire::Message& reply)
    {
        EXPECT_TRUE(reply.errorIsNil) << tarncore::serialization::DescribeValue(reply.error);
        if (!reply.errorIsNil)
            return -1000;
        return AnyInteger(*boost::any_cast<const tarncore::serialization::Object&>(reply.result).at("value"));
    }

    ServerUnderTest mServer;
    std::unique_ptr<KestrelClient::WireClient> mClient;
};

// What ffprobe prints for `options` on `path` as headerless CSV, without the line ends and field separators
// that trail it.
inline std::string ProbeCsv(const std::string& options, const std::string& path)
{
    std::string text = kestreltest::CommandOutput("ffprobe -v error " + options + " -of csv=p=0 " +
                                                  kestreltest::Quoted(path) + " 2>/dev/null");
    while (!text.empty() && (text.back() == '\n' || text.back() == ','))
        text.pop_back();
    return text;
}

// When ffprobe says the first decoded frame of the stream ("v:0", "a:0") of `path` is shown, in seconds.
inline double FirstFrameTime(const std::string& path, const char* stream)
{
    return std::atof(kestreltest::CommandOutput(std::string("ffprobe -v error -select_streams ") + stream +
                                                " -show_entries frame=pts_time -of csv=p=0 " +
                                                kestreltest::Quoted(path) + " | head -n 1")
                         .c_str());
}

// ffmpeg's decode of the sound of a file whose container times its sound against its pictures (Windows
// Media, MPEG program streams), as the movie holds it: the movie starts with its first picture, and the
// sound is placed at the time ffprobe gives its first decoded frame; sound before the first picture (an
// encoder's priming, which the muxer starts ahead of the pictures) is left out.
inline void PlaceSoundByTime(std::vector<std::vector<float>>& planes, const std::string& path, int sampleRate)
{
    const double lead = FirstFrameTime(path, "a:0") - FirstFrameTime(path, "v:0");
    const long shift = std::lround(lead * sampleRate);
    for (auto& plane : planes)
        if (shift > 0)
            plane.insert(plane.begin(), size_t(shift), 0.0f);
        else
            plane.erase(plane.begin(), plane.begin() + std::min<long>(-shift, long(plane.size())));
}

} // namespace KestrelE2E
