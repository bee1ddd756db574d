/*
 * Runs the sound part of an export session against a real movie file, so that tests can publish
 * sample blocks, request them and check what was answered and written. A Session creates the
 * storage and movie first, and its StartAudio then sets the range of samples the export covers.
 * After that, PublishPlanes puts a block under a Guid, a request on the session names that Guid,
 * and ParseAudioReply turns the recorded answer into plain fields. PublishPlanes needs the process
 * coordination client to be initialized beforehand, which the test fixtures do in SetUp.
 */
#pragma once
// An export session with sound tracks in a real movie storage, fed by blocks published through process
// coordination, its replies collected by a recording channel.
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/Movies.h"
#include "QuickTime/SoundDescriptions.h"
#include "RecordingReplyChannel.h"
#include "export/KestrelExport.h"
#include "support/Commands.h"
#include "support/TempDir.h"
#include "tarnmediatypes/ChannelLayout.h"
#include "tarnmediatypes/TickTime.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace KestrelServer::Export
{
// Most accessors return references to the session's own members, so an assignment such as
// audioEndSample() = 1500 changes what the session reads on its next call.
class KestrelExportTestAccess
{
public:
    explicit KestrelExportTestAccess(KestrelExport& session) : s(session) {}
    Movie& movie() { return s.mMovie; }
    DataHandler& storage() { return s.mStorage; }
    int32_t& resultCode() { return s.mResultCode; }
    std::atomic<int32_t>& frameCounter() { return s.mFrameCounter; }
    int32_t& endFrame() { return s.mEndFrame; }
    uint64_t& audioPosition() { return s.mAudioPosition; }
    uint64_t& audioEndSample() { return s.mAudioEndSample; }
    bool& started() { return s.mStarted; }
    std::list<KestrelExport::AudioDataPendingWritePtr>& pendingAudio() { return s.mPendingAudio; }
    std::vector<AudioTrackLayout>& trackLayouts() { return s.mTrackLayouts; }
    std::vector<SoundDescriptionHandle>& soundDescriptions() { return s.mSoundDescriptions; }
    std::vector<Track>& soundTracks() { return s.mSoundTracks; }
    std::vector<Media>& soundMedia() { return s.mSoundMedia; }
    std::vector<std::vector<uint8_t>>& audioBuffers() { return s.mAudioBuffers; }
    auto& audioCompressors() { return s.mAudioCompressors; }
    bool compressingAudio() const { return s.mCompressingAudio; }
    const AudioStreamBasicDescription& audioFormat() const { return s.mAudioFormat; }

private:
    // Not an owner: the session has to outlive this object.
    KestrelExport& s;
};
} // namespace KestrelServer::Export

namespace audiotest
{
using KestrelServer::Export::KestrelExport;
using KestrelServer::Export::KestrelExportTestAccess;
using tarncore::utility::UTF16String;

class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-audio") {}
};

using kestreltest::CommandOutput;

// The media library's description texts, as the client sends them.
inline UTF16String Describe(const tarnmediatypes::ChannelLayout& layout)
{
    return tarnmediatypes::AudioChannelLayoutDescriptionUnlocalized(layout);
}
inline UTF16String Stereo()
{
    return Describe(tarnmediatypes::CreateStereoChannelLayout());
}
inline UTF16String Broadcast51()
{
    return Describe(tarnmediatypes::CreateBroadcast51ChannelLayout());
}
inline UTF16String LCRLsRsLFE()
{
    return Describe(tarnmediatypes::Create_L_C_R_Ls_Rs_LFE_ChannelLayout());
}

// Export settings for sound only, 48000 samples per second, one second long.
inline KestrelServer::QTStartExportData AudioSettings(const UTF16String& layouts, int32_t sampleType,
                                                      int32_t samplesPerBuffer)
{
    KestrelServer::QTStartExportData p;
    p.mExportAudio = true;
    p.mExportStartTime = 0;
    p.mExportEndTime = tarnmediatypes::kTicksPerSecond;
    // Ticks per frame, which gives 25 frames per second; at 48000 samples per second one frame
    // spans 1920 samples.
    p.mFramewellRate = tarnmediatypes::kTicksPerSecond / 25;
    p.mQTVideoTimescale = 48000;
    p.mAudioFrameRate = 48000;
    p.mAudioSampleType = sampleType;
    // Layout texts are separated by semicolons, with an x after each description: "stereo;x;5.1;x"
    // in this form makes two tracks.
    p.mAudioTrackLayoutCustom = layouts;
    p.mSamplesPerOutputBuffer = samplesPerBuffer;
    return p;
}

// A session whose movie is a new storage file; StartAudio not yet run.
class Session
{
public:
    Session(const std::string& path, const KestrelServer::QTStartExportData& params)
        : mSession(boost::make_shared<KestrelExport>()), mAccess(*mSession), mPath(path)
    {
        mSession->SetParams(tarncore::utility::Guid::CreateUnique(), params);
        CFStringRef text = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
        Handle dataRef = nullptr;
        OSType dataRefType = 0;
        mCreateResult =
            QTNewDataReferenceFromFullPathCFString(text, kQTWindowsPathStyle, 0, &dataRef, &dataRefType);
        CFRelease(text);
        // A constructor has no return value, so the outcome is kept for createResult(). A file
        // already at the path is replaced.
        if (mCreateResult == noErr)
            mCreateResult =
                CreateMovieStorage(dataRef, dataRefType, FOUR_CHAR_CODE("TVOD"), -2,
                                   createMovieFileDeleteCurFile | createMovieFileDontCreateResFile,
                                   &mAccess.storage(), &mAccess.movie());
        // The data reference belongs to the caller, so it is disposed of whether or not the
        // storage was created.
        if (dataRef)
            DisposeHandle(dataRef);
        if (mCreateResult == noErr)
            SetMovieTimeScale(mAccess.movie(), params.mQTVideoTimescale);
    }
    ~Session()
    {
        // Both checks matter: SaveAndClose, or a test that closes the storage itself, leaves null
        // here, and a second close must not follow.
        if (mAccess.storage())
            CloseMovieStorage(mAccess.storage());
        if (mAccess.movie())
            DisposeMovie(mAccess.movie());
    }

    // The start's audio part, as the session's start runs it.
    int32_t StartAudio()
    {
        const int32_t result = mSession->StartAudio();
        const auto& p = mSession->Params();
        // Length of one sample in ticks. A rate of zero would divide by zero, so it takes the
        // largest length instead.
        const tarnmediatypes::FrameRate perSample(
            p.mAudioFrameRate > 0 ? tarnmediatypes::kTicksPerSecond / p.mAudioFrameRate : INT64_MAX);
        // Position and end are sample indexes derived from the tick times. The position moves on
        // as blocks are written, while the end cuts off what lies beyond it.
        mAccess.audioPosition() =
            uint64_t(tarnmediatypes::TickTime::ToFrame64(p.mExportStartTime, perSample));
        mAccess.audioEndSample() = uint64_t(tarnmediatypes::TickTime::ToFrame64(p.mExportEndTime, perSample));
        mAccess.started() = result == 0;
        return result;
    }

    // What finishing does with the sound tracks, then the save: the file plays what was written.
    OSErr SaveAndClose()
    {
        OSErr result = noErr;
        for (size_t i = 0; i < mAccess.soundMedia().size(); ++i)
        {
            // Media and tracks are parallel vectors: entry i of one belongs to entry i of the
            // other.
            Media media = mAccess.soundMedia()[i];
            if (EndMediaEdits(media) != noErr)
                result = GetMoviesError();
            // Places the whole media at the start of its track; 0x10000 is a rate of 1.0 in 16.16
            // fixed point. A failure is remembered, but the loop still goes on to the remaining
            // tracks.
            if (InsertMediaIntoTrack(mAccess.soundTracks()[i], 0, 0, TimeValue(GetMediaDuration(media)),
                                     0x10000) != noErr)
                result = -1;
        }
        if (result == noErr)
            result = AddMovieToStorage(mAccess.movie(), mAccess.storage());
        // The storage is closed even after an earlier error, and -2 is reported only when nothing
        // failed before it.
        if (CloseMovieStorage(mAccess.storage()) != noErr && result == noErr)
            result = -2;
        // Cleared so that the destructor does not close the storage again.
        mAccess.storage() = nullptr;
        DisposeMovie(mAccess.movie());
        mAccess.movie() = nullptr;
        return result;
    }

    // The arrow reaches the export session and the dot this wrapper, so session.StartAudio() also
    // sets the sample range while session->StartAudio() does not.
    KestrelExport& operator*() { return *mSession; }
    KestrelExport* operator->() { return mSession.get(); }
    KestrelExportTestAccess& access() { return mAccess; }
    OSErr createResult() const { return mCreateResult; }

private:
    // Declared before mAccess because members are initialized in this order and mAccess binds to
    // the object held here.
    boost::shared_ptr<KestrelExport> mSession;
    KestrelExportTestAccess mAccess;
    std::string mPath;
    OSErr mCreateResult = -1;
};

// A block of channel planes published under a new Guid; its Guid.
inline tarncore::utility::Guid PublishPlanes(const std::vector<std::vector<float>>& planes)
{
    const tarncore::utility::Guid guid = tarncore::utility::Guid::CreateUnique();
    // The first plane sets the length for the whole block, so the other planes must hold at least
    // as many samples.
    const size_t samples = planes.empty() ? 0 : planes[0].size();
    processcoordination::WritableBinaryReferencePtr block;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_EQ(processcoordination::GetWritableBinaryData(planes.size() * samples * sizeof(float), block),
              processcoordination::kResultOK);
    uint8_t* data = block->GetWritableData();
    // Planes lie one after another, not interleaved: with two channels of 1000 samples the block
    // has 8000 bytes and the second channel starts at byte 4000.
    for (size_t c = 0; c < planes.size(); ++c)
        std::memcpy(data + c * samples * sizeof(float), planes[c].data(), samples * sizeof(float));
    block->ReleaseWritableData();
    EXPECT_EQ(processcoordination::PutCompletedBinaryData(guid, block, false),
              processcoordination::kResultOK);
    return guid;
}

// channels planes of `samples` samples; channel c sample f = value(c, f).
template <class F> std::vector<std::vector<float>> Planes(uint32_t channels, uint32_t samples, F value)
{
    std::vector<std::vector<float>> planes(channels, std::vector<float>(samples));
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t f = 0; f < samples; ++f)
            planes[c][f] = value(c, f);
    return planes;
}

// The AudioDataReceived record of a recorded reply.
struct AudioReply
{
    std::string instance;
    std::string block;
    uint64_t start = 0;
    uint64_t count = 0;
    // Starts at -1 so that a record that was not filled in cannot pass for success, which is 0.
    int64_t result = -1;
};

// Unwraps two nested objects, then reads the fields by their qualified keys. any_cast needs the
// exact stored type and throws on a mismatch, so a field sent with another type fails the test
// instead of being converted.
inline AudioReply ParseAudioReply(const RecordedReply& reply)
{
    using tarncore::serialization::Object;
    AudioReply out;
    const auto& value = boost::any_cast<const Object&>(*reply.result);
    const auto& record = boost::any_cast<const Object&>(*value.at("value"));
    out.instance = boost::any_cast<std::string>(*record.at("inAudioDataReceived.mExporterInstanceID"));
    out.block = boost::any_cast<std::string>(*record.at("inAudioDataReceived.mPublishedAudioDataIdentifier"));
    out.start = boost::any_cast<uint64_t>(*record.at("inAudioDataReceived.mStartingAudioSample"));
    out.count = boost::any_cast<uint64_t>(*record.at("inAudioDataReceived.mNumAudioSamples"));
    out.result = boost::any_cast<int64_t>(*record.at("inAudioDataReceived.mExporterResultCode"));
    return out;
}
} // namespace audiotest
