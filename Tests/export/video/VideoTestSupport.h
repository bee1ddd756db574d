#pragma once
// Shared pieces of the export video tests: access to a session's fields, a movie file for the session to
// write into, a recorder in front of the media's sample adding (that can fail chosen samples), frames, and
// the ffmpeg / ffprobe command line.
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/Movies.h"
#include "export/ExportVideo.h"
#include "export/ImageDescriptions.h"
#include "export/KestrelExport.h"
#include "support/Commands.h"
#include "support/TempDir.h"
#include "tarncore/Config.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace KestrelServer::Export
{
class KestrelExportTestAccess
{
public:
    explicit KestrelExportTestAccess(KestrelExport& session) : s(session) {}
    QTStartExportData& Params() { return s.mParams; }
    Movie& MovieRef() { return s.mMovie; }
    DataHandler& Storage() { return s.mStorage; }
    ImageDescriptionHandle& VideoDescription() { return s.mVideoDescription; }
    Track VideoTrack() const { return s.mVideoTrack; }
    Media VideoMedia() const { return s.mVideoMedia; }
    ICMCompressionSessionRef& CompressionSession() { return s.mCompressionSession; }
    ICMCompressionSessionOptionsRef& CompressionOptions() { return s.mCompressionOptions; }
    ICMDecompressionSessionRef& DecompressionSession() { return s.mDecompressionSession; }
    ImageDescriptionHandle& DecompressionDescription() { return s.mDecompressionDescription; }
    bool UseSampleTable() const { return s.mUseSampleTable; }
    int32_t& MaxSamplesPerTable() { return s.mMaxSamplesPerTable; }
    int32_t SamplesInTable() const { return s.mSamplesInTable; }
    int32_t PreferredChunkSize() const { return s.mPreferredChunkSize; }
    int32_t& ResultCode() { return s.mResultCode; }
    int32_t& StartFrame() { return s.mStartFrame; }
    std::atomic<int32_t>& FrameCounter() { return s.mFrameCounter; }
    std::atomic<int32_t>& CancelRequested() { return s.mCancelRequested; }
    int32_t& DVFrameCounter() { return s.mDVFrameCounter; }
    std::vector<uint8_t>& DVFrameCopy() { return s.mDVFrameCopy; }
    std::vector<uint8_t>& DVMergedFrame() { return s.mDVMergedFrame; }
    QTGammaRule& GammaRule() { return s.mGammaRule; }
    void SetSampleAdder(OSErr (*adder)(Media, const UInt8*, ByteCount, TimeValue64, TimeValue64,
                                       SampleDescriptionHandle, ItemCount, MediaSampleFlags, TimeValue64*))
    {
        s.mAddMediaSample = adder;
    }

private:
    KestrelExport& s;
};
} // namespace KestrelServer::Export

namespace VideoTest
{
using KestrelServer::Export::KestrelExport;
using KestrelServer::Export::KestrelExportTestAccess;

constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

using kestreltest::RunCommand;

// The standard output of `command`.
inline std::string Capture(const std::string& command)
{
    return kestreltest::CommandOutput(command);
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    return kestreltest::ReadBytes(path);
}

// A temporary folder (kept for inspection when KESTREL_KEEP_TEST_FILES is set) with the configuration the
// server sets at start-up (the gamma rules file lands in it).
class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-video")
    {
        ::setenv("XDG_CONFIG_HOME", Path().c_str(), 1);
        tarncore::config::SetCompanyName(u"Halvex");
        tarncore::config::SetApplicationName(u"KestrelServer");
        tarncore::config::SetClientVersion(u"11.1");
    }
};

// The settings of a 25 fps export of ARGB frames compressed with `codec`.
inline KestrelServer::QTStartExportData Compressed(OSType codec, int32_t width = 320, int32_t height = 240,
                                                   int32_t quality = 75)
{
    KestrelServer::QTStartExportData params;
    params.mExportVideo = true;
    params.mVideoCodecFourCC = codec;
    params.mVideoCodecQuality = quality;
    params.mVideoBitDepth = 2;
    params.mFramewellWidth = width;
    params.mFramewellHeight = height;
    params.mFramewellRate = 10160640000; // 25 frames per second
    params.mQTVideoTimescale = 2500;
    params.mQTVideoSampleSize = 100;
    params.mPMPixelFormat = kPMPixelFormat_ARGB_8u;
    params.mQTPixelFormat = 0;
    params.mPixelAspectNum = 1;
    params.mPixelAspectDen = 1;
    return params;
}

// The settings of an NTSC DV export whose frames come in the DV format itself.
inline KestrelServer::QTStartExportData NativeDV()
{
    KestrelServer::QTStartExportData params;
    params.mExportVideo = true;
    params.mVideoCodecFourCC = C("dvc ");
    params.mUsingKnNativeFormat = true;
    params.mFramewellWidth = 720;
    params.mFramewellHeight = 480;
    params.mFramewellRate = 8475667200; // ticks per frame at 30000/1001
    params.mQTVideoTimescale = 30000;
    params.mQTVideoSampleSize = 1001;
    params.mPMPixelFormat = C("dvc ");
    params.mPixelAspectNum = 10;
    params.mPixelAspectDen = 11;
    return params;
}

// Every sample the session hands to the media, and the answer QuickTime gave (or the failure put in its
// place for the samples listed in `failures`, by 0-based call number).
struct SampleCall
{
    std::vector<uint8_t> bytes;
    TimeValue64 duration = 0;
    TimeValue64 displayOffset = 0;
    ItemCount count = 0;
    MediaSampleFlags flags = 0;
    OSType descriptionType = 0;
    OSErr answer = noErr;
};
struct SampleRecorder
{
    std::vector<SampleCall> calls;
    std::map<size_t, OSErr> failures;
    std::function<void(size_t call)> afterCall;
};
inline SampleRecorder& Recorder()
{
    static SampleRecorder recorder;
    return recorder;
}
inline OSErr RecordingAddMediaSample(Media media, const UInt8* data, ByteCount size, TimeValue64 duration,
                                     TimeValue64 displayOffset, SampleDescriptionHandle description,
                                     ItemCount count, MediaSampleFlags flags, TimeValue64* decodeTime)
{
    SampleRecorder& recorder = Recorder();
    SampleCall call;
    call.bytes.assign(data, data + size);
    call.duration = duration;
    call.displayOffset = displayOffset;
    call.count = count;
    call.flags = flags;
    call.descriptionType = description ? OSType((**description).dataFormat) : 0;
    auto failure = recorder.failures.find(recorder.calls.size());
    if (failure != recorder.failures.end())
        call.answer = failure->second;
    else
        call.answer = AddMediaSample2(media, data, size, duration, displayOffset, description, count, flags,
                                      decodeTime);
    recorder.calls.push_back(std::move(call));
    const OSErr answer = recorder.calls.back().answer;
    if (recorder.afterCall)
        recorder.afterCall(recorder.calls.size() - 1);
    return answer;
}

// A session writing into a new movie file; Finish() completes the video track and saves the file.
class SessionMovie
{
public:
    SessionMovie(const std::string& path, const KestrelServer::QTStartExportData& params,
                 bool recordSamples = true)
        : mPath(path), mAccess(mSession)
    {
        Recorder() = SampleRecorder();
        mAccess.Params() = params;
        if (recordSamples)
            mAccess.SetSampleAdder(RecordingAddMediaSample);
        Handle ref = nullptr;
        OSType refType = 0;
        mCreated = QTNewDataReferenceFromFullPath(path.c_str(), kQTNativeDefaultPathStyle, 0, &ref, &refType);
        if (mCreated == noErr)
        {
            mCreated = CreateMovieStorage(ref, refType, C("TVOD"), 0,
                                          createMovieFileDeleteCurFile | createMovieFileDontCreateResFile,
                                          &mAccess.Storage(), &mAccess.MovieRef());
            DisposeHandle(ref);
        }
        if (mCreated == noErr)
            SetMovieTimeScale(mAccess.MovieRef(), params.mQTVideoTimescale);
    }
    // Lets go of what the test's session still holds, and clears it so that the session's own destructor
    // finds nothing left to release.
    ~SessionMovie()
    {
        if (mAccess.CompressionSession())
            ICMCompressionSessionRelease(mAccess.CompressionSession());
        mAccess.CompressionSession() = nullptr;
        if (mAccess.CompressionOptions())
            ICMCompressionSessionOptionsRelease(mAccess.CompressionOptions());
        mAccess.CompressionOptions() = nullptr;
        if (mAccess.DecompressionSession())
            ICMDecompressionSessionRelease(mAccess.DecompressionSession());
        mAccess.DecompressionSession() = nullptr;
        if (mAccess.DecompressionDescription())
            DisposeHandle(reinterpret_cast<Handle>(mAccess.DecompressionDescription()));
        mAccess.DecompressionDescription() = nullptr;
        if (mAccess.VideoDescription())
            DisposeHandle(reinterpret_cast<Handle>(mAccess.VideoDescription()));
        mAccess.VideoDescription() = nullptr;
        if (mAccess.Storage())
            CloseMovieStorage(mAccess.Storage());
        mAccess.Storage() = nullptr;
        if (mAccess.MovieRef())
            DisposeMovie(mAccess.MovieRef());
        mAccess.MovieRef() = nullptr;
    }
    SessionMovie(const SessionMovie&) = delete;
    SessionMovie& operator=(const SessionMovie&) = delete;

    OSErr Created() const { return mCreated; }
    KestrelExport& Session() { return mSession; }
    KestrelExportTestAccess& Access() { return mAccess; }
    const std::string& Path() const { return mPath; }

    // What the session's completion and the movie's finish do for the video track.
    OSErr Finish()
    {
        if (mAccess.CompressionSession())
        {
            ICMCompressionSessionCompleteFrames(mAccess.CompressionSession(), true, 0, 0);
            ICMCompressionSessionRelease(mAccess.CompressionSession());
            mAccess.CompressionSession() = nullptr;
            ICMCompressionSessionOptionsRelease(mAccess.CompressionOptions());
            mAccess.CompressionOptions() = nullptr;
        }
        mSession.FlushSampleTable();
        Media media = mAccess.VideoMedia();
        OSErr err = EndMediaEdits(media);
        if (err == noErr)
            err = InsertMediaIntoTrack(mAccess.VideoTrack(), 0, 0, GetMediaDuration(media), 0x00010000);
        if (err == noErr)
            err = AddMovieToStorage(mAccess.MovieRef(), mAccess.Storage());
        if (err == noErr)
            err = CloseMovieStorage(mAccess.Storage());
        mAccess.Storage() = nullptr;
        return err;
    }

private:
    std::string mPath;
    KestrelExport mSession;
    KestrelExportTestAccess mAccess;
    OSErr mCreated = noErr;
};

// A frame of `format` filled from `bytes` (row after row, `rowBytes` each).
inline FW::VideoFrameRef MakeFrame(const tarnmediatypes::PixelFormat& format, int32_t width, int32_t height,
                                   const std::vector<uint8_t>& bytes, uint32_t rowBytes)
{
    FW::VideoFrameRef frame;
    if (FW::CreateVideoFrame(frame, format, width, height, tarnmediatypes::PixelAspectRatio(1, 1), true,
                             true) < 0)
        return FW::VideoFrameRef();
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(frame);
    const uint32_t stride = rows->GetRowBytes();
    for (int32_t y = 0; y < height && size_t(y + 1) * rowBytes <= bytes.size(); ++y)
        std::memcpy(buffer->GetBuffer() + size_t(y) * stride, bytes.data() + size_t(y) * rowBytes,
                    std::min(stride, rowBytes));
    return frame;
}

// How many references the frame has: 1 when only the caller holds it.
inline int32_t ReferencesTo(const FW::VideoFrameRef& frame)
{
    const auto* counted = dynamic_cast<const Plinth::RefCounted*>(frame.Get());
    return counted ? counted->RefCount() : -1;
}

// A frame holding one encoded sample as it is.
inline FW::VideoFrameRef MakeSampleFrame(const tarnmediatypes::PixelFormat& format, int32_t width,
                                         int32_t height, const std::vector<uint8_t>& bytes)
{
    FW::VideoFrameRef frame;
    if (FW::CreateCustomVideoFrame(frame, format, width, height, uint32_t(bytes.size()),
                                   tarnmediatypes::PixelAspectRatio(10, 11)) < 0)
        return FW::VideoFrameRef();
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    std::memcpy(buffer->GetBuffer(), bytes.data(), bytes.size());
    return frame;
}

// NTSC DV25 frames (120000 bytes each) of an ffmpeg lavfi source such as "testsrc" or "color=white".
inline std::vector<std::vector<uint8_t>> MakeDVFrames(const TempDir& folder, const std::string& source,
                                                      int count, const std::string& name = "frames.dv")
{
    const std::string path = folder.File(name);
    if (RunCommand("ffmpeg -v error -y -f lavfi -i '" + source +
                   (source.find('=') == std::string::npos ? "=" : ":") +
                   "size=720x480:rate=30000/1001' -frames:v " + std::to_string(count) +
                   " -c:v dvvideo -pix_fmt yuv411p -f dv '" + path + "'") != 0)
        return {};
    const std::vector<uint8_t> bytes = ReadFile(path);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + KestrelServer::Export::kDVFrameBytes <= bytes.size();
         at += KestrelServer::Export::kDVFrameBytes)
        frames.emplace_back(bytes.begin() + long(at),
                            bytes.begin() + long(at + KestrelServer::Export::kDVFrameBytes));
    return frames;
}

// ffprobe's "key=value" lines for the first video stream.
inline std::map<std::string, std::string> ProbeStream(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                     "stream=codec_name,codec_tag_string,width,height,nb_frames,duration_ts "
                                     "-of default=noprint_wrappers=1 '" +
                                     path + "'"));
    std::string line;
    while (std::getline(lines, line))
    {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

struct Packet
{
    int64_t size = 0;
    int64_t pos = 0;
    int64_t duration = 0;
};
inline std::vector<Packet> ProbePackets(const std::string& path)
{
    std::vector<Packet> packets;
    std::istringstream lines(
        Capture("ffprobe -v error -select_streams v:0 -show_entries packet=size,pos,duration "
                "-of csv=p=0 '" +
                path + "'"));
    std::string line;
    while (std::getline(lines, line))
    {
        Packet packet;
        char comma;
        std::istringstream fields(line);
        // csv order follows ffprobe's own: duration, size, pos
        if (fields >> packet.duration >> comma >> packet.size >> comma >> packet.pos)
            packets.push_back(packet);
    }
    return packets;
}

// Frames of the first video stream decoded by ffmpeg into 32-bit ARGB.
inline std::vector<uint8_t> DecodeARGB(const std::string& path, const std::string& folder)
{
    const std::string out = folder + "/decoded.argb";
    if (RunCommand("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt argb '" + out + "'") != 0)
        return {};
    return ReadFile(out);
}

// PSNR in dB of the R, G and B bytes of two ARGB pictures of the same size.
inline double PsnrRGB(const uint8_t* a, const uint8_t* b, size_t pixels)
{
    double squared = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 1; c < 4; ++c)
        {
            const double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
            squared += d * d;
        }
    const double mse = squared / double(pixels * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
} // namespace VideoTest
