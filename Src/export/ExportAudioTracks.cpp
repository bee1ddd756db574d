// The export's sound tracks: the uncompressed sample format, the track list built from the client's layout
// description, and for each track its sound description, conversion buffer, track and media, and audio
// compressor when a codec is chosen.
#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"
#include "export/AudioConversion.h"
#include "export/KestrelExport.h"
#include "export/QuickTimeAudioCompress.h"
#include "quicktime/StringTokenizer.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <new>

namespace KestrelServer::Export
{
namespace
{
using tarncore::threads::RecursiveLock;

constexpr ByteCount kChannelDescriptionSize = 20;
// More channels than any layout description names, and more than a sound description can carry.
constexpr int32_t kMostTrackChannels = 64;

struct SampleFormat
{
    UInt32 flags;
    UInt32 bits;
    UInt32 bytes;
};

SampleFormat FormatOfSampleType(int32_t sampleType)
{
    constexpr UInt32 kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    switch (sampleType)
    {
    case 1:
        return {kAudioFormatFlagIsPacked, 8, 1};
    case 2:
        return {kSignedPacked, 8, 1};
    case 3:
        return {kSignedPacked, 16, 2};
    case 4:
        return {kSignedPacked, 24, 3};
    case 5:
        return {kSignedPacked, 32, 4};
    case 6:
        return {kAudioFormatFlagIsFloat, 32, 4};
    default:
        return {kAudioFormatFlagIsPacked, 0, 0};
    }
}

// A channel layout in its published form: tag, bitmap, description count, then 20-byte descriptions of which
// only the label is set. Kept as 32-bit words so that it is aligned as the record is.
class ChannelLayoutBytes
{
public:
    ChannelLayoutBytes(UInt32 tag, const std::vector<UInt32>& labels, ByteCount minimumSize)
    {
        const ByteCount size = kAudioChannelLayoutHeadSize + kChannelDescriptionSize * labels.size();
        mSize = size < minimumSize ? minimumSize : size;
        mWords.assign((mSize + 3) / 4, 0);
        mWords[0] = tag;
        mWords[2] = UInt32(labels.size());
        for (size_t i = 0; i < labels.size(); ++i)
            mWords[3 + 5 * i] = labels[i];
    }
    const AudioChannelLayout* Layout() const
    {
        return reinterpret_cast<const AudioChannelLayout*>(mWords.data());
    }
    ByteCount Size() const { return mSize; }

private:
    std::vector<UInt32> mWords;
    ByteCount mSize = 0;
};

ChannelLayoutBytes TrackChannelLayout(uint32_t kind, uint32_t layoutCode, uint32_t channels)
{
    constexpr UInt32 L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right, C = kAudioChannelLabel_Center,
                     LFE = kAudioChannelLabel_LFEScreen, Ls = kAudioChannelLabel_LeftSurround,
                     Rs = kAudioChannelLabel_RightSurround;
    constexpr ByteCount kOneDescription = kAudioChannelLayoutHeadSize + kChannelDescriptionSize;
    // A single channel that is not asked to be discrete is mono by its tag, as QuickTime writers store it:
    // readers such as ffmpeg take a lone channel described as "mono" (label 42) for an unknown layout.
    if (kind == 1 || kind == 3 || (channels == 1 && layoutCode != 5))
        return ChannelLayoutBytes(kAudioChannelLayoutTag_Mono, {}, kOneDescription);
    if (kind == 2)
        return ChannelLayoutBytes(kAudioChannelLayoutTag_Stereo, {}, kOneDescription);
    if (channels == 6 && (layoutCode == 1 || layoutCode == 6))
        return ChannelLayoutBytes(kAudioChannelLayoutTag_UseChannelDescriptions, {L, R, C, LFE, Ls, Rs}, 0);
    if (channels == 6 && layoutCode == 2)
        return ChannelLayoutBytes(kAudioChannelLayoutTag_UseChannelDescriptions, {L, C, R, Ls, Rs, LFE}, 0);
    if (channels == 6 && layoutCode == 3)
        return ChannelLayoutBytes(kAudioChannelLayoutTag_UseChannelDescriptions, {L, R, Ls, Rs, C, LFE}, 0);
    if (channels == 8 && layoutCode == 4)
        return ChannelLayoutBytes(
            kAudioChannelLayoutTag_UseChannelDescriptions,
            {L, R, C, LFE, Ls, Rs, kAudioChannelLabel_LeftTotal, kAudioChannelLabel_RightTotal}, 0);
    std::vector<UInt32> labels(channels, kAudioChannelLabel_Mono);
    if (layoutCode == 5)
        for (uint32_t i = 0; i < channels; ++i)
            labels[i] = kAudioChannelLabel_Discrete_0 + i;
    return ChannelLayoutBytes(kAudioChannelLayoutTag_UseChannelDescriptions, labels, 0);
}

// A handle of its own with the same bytes, so that each owner disposes of only what it holds.
SoundDescriptionHandle CopyDescription(SoundDescriptionHandle source)
{
    if (!source || !*source)
        return nullptr;
    const Size size = GetHandleSize(Handle(source));
    Handle copy = NewHandle(size);
    if (!copy)
        return nullptr;
    std::memcpy(*copy, *Handle(source), size_t(size));
    return SoundDescriptionHandle(copy);
}
} // namespace

int32_t KestrelExport::PrepareAudio()
{
    const SampleFormat sample = FormatOfSampleType(mParams.mAudioSampleType);
    mAudioFormat = AudioStreamBasicDescription();
    mAudioFormat.mSampleRate = double(mParams.mAudioFrameRate);
    mAudioFormat.mFormatID = kAudioFormatLinearPCM;
    mAudioFormat.mFormatFlags = sample.flags;
    mAudioFormat.mBitsPerChannel = sample.bits;
    mAudioFormat.mBytesPerPacket = sample.bytes;

    BuildTrackLayouts(mTrackLayouts);
    mSoundDescriptions.clear();
    // An export of sound without a sound track would answer every block and write none of it: a layout
    // text the server does not know, or neither a text nor a channel count, is refused.
    if (mTrackLayouts.empty())
        return kExportQTError;
    // A sample type without a width, conversion buffers of no samples or media without a time scale could
    // never be written.
    if (sample.bytes == 0 || mParams.mSamplesPerOutputBuffer <= 0 || mParams.mAudioFrameRate <= 0)
        return kExportQTError;

    for (uint32_t i = 0; i < mTrackLayouts.size(); ++i)
    {
        const AudioTrackLayout entry = mTrackLayouts[i];
        mSoundDescriptions.push_back(nullptr);
        // Only this loop appends to the descriptions, so the entry stays in place while the track is set up.
        if (PrepareSoundTrack(entry.mTrackKind, entry.mLayoutCode, entry.mChannelCount, i,
                              mSoundDescriptions[i]) != kExportOK)
            return kExportQTError;
    }
    mAudioPrepared = true;
    return kExportOK;
}

int32_t KestrelExport::StartAudio()
{
    if (!mAudioPrepared)
    {
        const int32_t prepared = PrepareAudio();
        if (prepared != kExportOK)
            return prepared;
    }
    for (const AudioTrackLayout& entry : mTrackLayouts)
    {
        if (entry.mTrackKind > 3)
            continue; // a kind that makes no track (PrepareSoundTrack made nothing for it either)
        {
            RecursiveLock lock(mMutex);
            Track track = NewMovieTrack(mMovie, 0, 0, 0x100);
            mSoundTracks.push_back(track);
            OSErr error = GetMoviesError();
            if (error == noErr)
            {
                mSoundMedia.push_back(
                    NewTrackMedia(track, SoundMediaType, TimeScale(mParams.mAudioFrameRate), nullptr, 0));
                error = GetMoviesError();
            }
            if (error != noErr)
                return kExportQTError;
        }
        if (BeginMediaEdits(mSoundMedia.back()) != noErr)
            return kExportQTError;
    }
    return kExportOK;
}

int32_t KestrelExport::PrepareSoundTrack(uint32_t kind, uint32_t layoutCode, uint32_t channels,
                                         uint32_t trackNumber, SoundDescriptionHandle& outDescription)
{
    AudioStreamBasicDescription format = mAudioFormat;
    format.mFramesPerPacket = 1;
    switch (kind)
    {
    case 0:
        format.mChannelsPerFrame = channels;
        format.mBytesPerPacket = format.mBytesPerFrame = mAudioFormat.mBytesPerPacket * channels;
        break;
    case 1:
    case 3:
        format.mChannelsPerFrame = 1;
        format.mBytesPerFrame = format.mBytesPerPacket;
        break;
    case 2:
        format.mChannelsPerFrame = 2;
        format.mBytesPerPacket = format.mBytesPerFrame = mAudioFormat.mBytesPerPacket * 2;
        break;
    default:
        return kExportOK;
    }

    const ChannelLayoutBytes layout = TrackChannelLayout(kind, layoutCode, channels);
    outDescription = nullptr;
    if (QTSoundDescriptionCreate(&format, layout.Layout(), layout.Size(), nullptr, 0,
                                 kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &outDescription) != 0 ||
        !outDescription)
        return kExportQTError;

    {
        RecursiveLock lock(mMutex);
        try
        {
            mAudioBuffers.emplace_back(size_t(BytesPerSample(mParams.mAudioSampleType)) *
                                       size_t(mParams.mSamplesPerOutputBuffer) * channels);
        }
        catch (const std::bad_alloc&)
        {
            return kExportQTError;
        }
    }

    if (mParams.mAudioCodecFourCC != 0 && StartAudioCompressor(trackNumber) != kExportOK)
        return kExportQTError;
    return kExportOK;
}

int32_t KestrelExport::StartAudioCompressor(uint32_t trackNumber)
{
    RecursiveLock lock(mMutex);
    if (trackNumber >= mTrackLayouts.size() || trackNumber >= mSoundDescriptions.size())
        return kExportQTError;
    auto compressor = boost::make_shared<QuickTimeAudioCompress>(uint32_t(mParams.mSamplesPerOutputBuffer));
    mAudioCompressors.push_back(compressor);

    const AudioTrackLayout& entry = mTrackLayouts[trackNumber];
    const uint32_t channels = TrackChannels(entry);

    compressor->SetSixChannelOrder(entry.mLayoutCode);
    if (compressor->Init(mParams.mAudioCodecFourCC, LC::BinaryData(), trackNumber, channels,
                         mParams.mAudioSampleType, uint32_t(mParams.mAudioFrameRate),
                         uint32_t(mParams.mAudioBitrate), entry.mLayoutCode == 5) < 0)
        return kExportQTError;
    compressor->Start();

    // The compressed description replaces the uncompressed one. The compressor keeps and disposes of its own
    // handle, so the session holds a copy of it: each disposes of only what it owns.
    SoundDescriptionHandle compressed = nullptr;
    compressor->GetSoundDescription(compressed);
    SoundDescriptionHandle copy = CopyDescription(compressed);
    if (!copy)
        return kExportQTError;
    if (mSoundDescriptions[trackNumber])
        DisposeHandle(Handle(mSoundDescriptions[trackNumber]));
    mSoundDescriptions[trackNumber] = copy;
    mCompressingAudio = true;
    return kExportOK;
}

void KestrelExport::BuildTrackLayouts(std::vector<AudioTrackLayout>& out) const
{
    // A layout text gives the list or, naming a layout not known, none at all.
    if (!mParams.mAudioTrackLayoutCustom.empty())
    {
        if (!ParseCustomTrackLayouts(out))
            out.clear();
        return;
    }

    // No usable custom description: the track shape and channel count the settings give.
    out.clear();
    const int32_t channels = mParams.mAudioNumChannels;
    if (channels <= 0 || channels > kMostTrackChannels)
        return;
    const uint32_t code = uint32_t(mParams.mChannelLayout);
    const uint32_t count = uint32_t(channels);
    if (mParams.mAudioTrackLayout == 0 || channels == 1)
        out.push_back({0, code, count});
    else if (mParams.mAudioTrackLayout == 1 || mParams.mAudioTrackLayout == 3)
        out.assign(count, AudioTrackLayout{1, code, 1});
    else if (mParams.mAudioTrackLayout == 2)
        out.assign(count / 2, AudioTrackLayout{2, code, 2});
}

bool KestrelExport::ParseCustomTrackLayouts(std::vector<AudioTrackLayout>& out) const
{
    out.clear();
    // Pairs of (layout description, flag) separated by ';'. A flag may be empty ("Stereo;;Mono;x", or a
    // last description with no flag at all, "Stereo;"); a description may not.
    std::vector<tarncore::utility::UTF16String> tokens;
    StringTokenizer tokenizer(mParams.mAudioTrackLayoutCustom, u";", false);
    while (tokenizer.HasMoreTokens())
        tokens.push_back(tokenizer.NextToken());
    if (!tokens.empty() && tokens.back().empty())
        tokens.pop_back();
    static const tarncore::utility::UTF16String kNoFlag;
    for (size_t pair = 0; pair < tokens.size(); pair += 2)
    {
        const tarncore::utility::UTF16String& description = tokens[pair];
        const tarncore::utility::UTF16String& flag = pair + 1 < tokens.size() ? tokens[pair + 1] : kNoFlag;
        AudioTrackLayout entry;
        entry.mTrackKind = LayoutFromDescription(description, flag, entry.mLayoutCode, entry.mChannelCount);
        // A description of no known layout names no channels: the whole text is refused rather than some
        // of the client's channels silently dropped.
        if (entry.mChannelCount == 0)
        {
            out.clear();
            return false;
        }
        out.push_back(entry);
    }
    return !out.empty();
}
} // namespace KestrelServer::Export
