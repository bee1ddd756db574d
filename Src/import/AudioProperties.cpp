/*
 * Reduces a movie's sound tracks to one stream description. AnalyzeAudio reads the first usable
 * track through ReadSoundTrackFormat and takes its format, duration and layout as the reference;
 * later tracks add their channels when their format flags and bit depth match it. The layout
 * travels as raw bytes in a vector, and BuildChannelMap runs on it once LayoutAccepted has
 * approved its form. A failure on the first track fails the whole analysis, while a later track
 * that fails is left out.
 */
#include "import/AudioProperties.h"

#include <cstring>

namespace QTSpecific
{
namespace
{
// Accepts the six-channel forms that BuildChannelMap can follow. With channel descriptions just
// the count is tested, so the labels may still leave some outputs silent. Keep the two functions
// in step: a tag accepted here without a map there would give an empty map.
bool LayoutAccepted(const AudioChannelLayout& layout)
{
    switch (layout.mChannelLayoutTag)
    {
    case kAudioChannelLayoutTag_UseChannelDescriptions:
        return layout.mNumberChannelDescriptions == 6;
    case kAudioChannelLayoutTag_MPEG_5_1_A:
    case kAudioChannelLayoutTag_MPEG_5_1_B:
    case kAudioChannelLayoutTag_MPEG_5_1_C:
    case kAudioChannelLayoutTag_MPEG_5_1_D:
        return true;
    case kAudioChannelLayoutTag_UseChannelBitmap:
        return layout.mChannelBitmap == 0x3F;
    default:
        return false;
    }
}

struct TagMap
{
    UInt32 tag;
    int32_t map[6];
};

// Each row is indexed by output channel and holds the source buffer. MPEG_5_1_B stores left,
// right, the two surrounds, centre, LFE, so its output 2 (centre) reads buffer 4 and output 4
// (left surround) reads buffer 2.
const TagMap kTagMaps[] = {
    {kAudioChannelLayoutTag_MPEG_5_1_A, {0, 1, 2, 3, 4, 5}},
    {kAudioChannelLayoutTag_MPEG_5_1_B, {0, 1, 4, 5, 2, 3}},
    {kAudioChannelLayoutTag_MPEG_5_1_C, {0, 2, 1, 5, 3, 4}},
    {kAudioChannelLayoutTag_MPEG_5_1_D, {1, 2, 0, 5, 3, 4}},
};
} // namespace

// Compressed formats report 3, the same code as 16-bit integer PCM. The float flag is tested
// before the depth switch, since a 32-bit float would otherwise come out as the integer code 5.
// Signedness matters at 8 bits alone, and 15 is the answer for a depth that has no code.
int32_t SampleTypeOf(const AudioStreamBasicDescription& f)
{
    if (f.mFormatID != kAudioFormatLinearPCM)
        return 3;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat)
        return f.mBitsPerChannel == 32 ? 6 : f.mBitsPerChannel == 64 ? 7 : 15;
    switch (f.mBitsPerChannel)
    {
    case 8:
        return (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? 2 : 1;
    case 16:
        return 3;
    case 24:
        return 4;
    case 32:
        return 5;
    default:
        return 15;
    }
}

void BuildChannelMap(const AudioChannelLayout& layout, std::vector<int32_t>& outMap)
{
    outMap.clear();
    for (const TagMap& entry : kTagMaps)
        if (entry.tag == layout.mChannelLayoutTag)
        {
            outMap.assign(entry.map, entry.map + 6);
            return;
        }
    if (layout.mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelBitmap && layout.mChannelBitmap == 0x3F)
    {
        outMap = {0, 1, 2, 3, 4, 5};
        return;
    }
    if (layout.mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions)
    {
        // Outputs start silent, so a label that no description carries stays at -1.
        outMap.assign(layout.mNumberChannelDescriptions, -1);
        for (UInt32 d = 0; d < layout.mNumberChannelDescriptions; ++d)
        {
            // Labels left to right surround run from 1 to 6, so label - 1 is the output index: if
            // description 4 is labelled centre (3), outMap[2] becomes 4. The size test covers
            // layouts with fewer than six descriptions. When two descriptions share a label, the
            // later one wins.
            UInt32 label = layout.mChannelDescriptions[d].mChannelLabel;
            if (label >= kAudioChannelLabel_Left && label <= kAudioChannelLabel_RightSurround &&
                label - 1 < outMap.size())
                outMap[label - 1] = int32_t(d);
        }
    }
}

int32_t ReadSoundTrackFormat(Movie movie, int32_t trackIndex, std::vector<uint8_t>* outLayout,
                             bool& outAccepted, AudioStreamBasicDescription& outFormat, int64_t& outDuration)
{
    outAccepted = false;
    Track track = GetMovieIndTrack(movie, trackIndex);
    int64_t duration = GetTrackDuration(track);
    if (GetMoviesError() != noErr)
        return 1;
    if (duration == 0)
        return -1;
    Media media = GetTrackMedia(track);
    int64_t mediaScale = GetMediaTimeScale(media);
    int64_t movieScale = GetMovieTimeScale(movie);
    if (GetMoviesError() != noErr || movieScale <= 0)
        return 1;
    // Converts from movie to media time units, rounding up so that a partial last unit is kept.
    // One movie unit at scale 600 with a media scale of 44100 is 73.5 units and gives 74. The
    // check above keeps the divisor positive.
    outDuration = (duration * mediaScale + movieScale - 1) / movieScale;

    Handle h = NewHandle(0);
    if (!h)
        return 1;
    auto desc = reinterpret_cast<SoundDescriptionHandle>(h);
    // From here on failures set result instead of returning, so that the handle is disposed on
    // every path.
    int32_t result = 0;
    GetMediaSampleDescription(media, 1, desc);
    ByteCount size = 0;
    if (GetMoviesError() != noErr ||
        QTSoundDescriptionGetPropertyInfo(desc, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_AudioStreamBasicDescription, nullptr,
                                          &size, nullptr) != noErr ||
        size != sizeof outFormat ||
        QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                      kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                      sizeof outFormat, &outFormat, nullptr) != noErr)
        result = 1;
    // When the media runs at twice the described rate, the media scale is taken as the true rate:
    // 24000 with a scale of 48000 becomes 48000. Requiring a rate of at least 1 keeps the
    // truncated divisor from being zero.
    if (result == 0 && outFormat.mSampleRate >= 1 && mediaScale / int64_t(outFormat.mSampleRate) == 2)
        outFormat.mSampleRate = double(mediaScale);
    if (result == 0 && outFormat.mChannelsPerFrame > 2)
    {
        ByteCount layoutSize = 0;
        OSStatus err = QTSoundDescriptionGetPropertyInfo(desc, kQTPropertyClass_SoundDescription,
                                                         kQTSoundDescriptionPropertyID_AudioChannelLayout,
                                                         nullptr, &layoutSize, nullptr);
        // A description without a layout is no error: the track still counts, with outAccepted
        // left false. A null outLayout also skips the read, which is how the later tracks are
        // probed.
        if (err == codecExtensionNotFoundErr)
            err = noErr;
        else if (err == noErr && outLayout && layoutSize >= kAudioChannelLayoutHeadSize)
        {
            std::vector<uint8_t> bytes(layoutSize);
            err = QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                                kQTSoundDescriptionPropertyID_AudioChannelLayout, layoutSize,
                                                bytes.data(), nullptr);
            if (err == noErr)
            {
                // Judged before the move below, which empties bytes.
                outAccepted = LayoutAccepted(*reinterpret_cast<const AudioChannelLayout*>(bytes.data()));
                *outLayout = std::move(bytes);
            }
        }
        if (err != noErr)
            result = 1;
    }
    DisposeHandle(h);
    return result;
}

OSErr AnalyzeAudio(Movie movie, int32_t videoSampleSize, const std::vector<int32_t>& soundTracks,
                   KestrelServer::MovieAudioProperties& out, std::vector<uint8_t>& outLayout)
{
    // Cleared first, so a movie without sound tracks returns noErr with an empty layout and leaves
    // out untouched.
    outLayout.clear();
    if (soundTracks.empty())
        return noErr;
    bool accepted = false;
    AudioStreamBasicDescription first;
    int64_t duration = 0;
    int32_t read = ReadSoundTrackFormat(movie, soundTracks.front(), &outLayout, accepted, first, duration);
    // ReadSoundTrackFormat hands out rejected layouts too, so those bytes are dropped here.
    if (read != 0 || !accepted)
        outLayout.clear();
    if (read != 0)
    {
        // A track of zero duration or an unreadable description fails the open.
        OSErr err = GetMoviesError();
        return err != noErr ? err : OSErr(paramErr);
    }
    // With a sample size of 2002, a duration of 4500 becomes 3 * 2002 = 6006.
    if (videoSampleSize > 1)
        duration = ((duration + videoSampleSize - 1) / videoSampleSize) * videoSampleSize;
    out.Duration = duration;
    out.TrackCount = 1;
    out.ChannelCount = int32_t(first.mChannelsPerFrame);
    out.SampleRate = first.mSampleRate;
    out.SDKSampleType = SampleTypeOf(first);
    out.QTFormatID = first.mFormatID;
    out.ChannelLayout.clear();
    if (accepted)
        BuildChannelMap(*reinterpret_cast<const AudioChannelLayout*>(outLayout.data()), out.ChannelLayout);
    int32_t extra = 0;
    // A track that doesn't fit is passed over without ending the loop: at 252 channels a
    // six-channel track is skipped, yet a later stereo track still counts. The reported rate and
    // duration remain those of the first track.
    for (size_t i = 1; i < soundTracks.size(); ++i)
    {
        bool ignored = false;
        AudioStreamBasicDescription f;
        int64_t d = 0;
        // The blocks hold every channel: a movie of more than kMaximumAudioChannels channels in all counts
        // its tracks only up to there.
        if (ReadSoundTrackFormat(movie, soundTracks[i], nullptr, ignored, f, d) == 0 &&
            f.mChannelsPerFrame >= 1 && f.mFormatFlags == first.mFormatFlags &&
            f.mBitsPerChannel == first.mBitsPerChannel &&
            int64_t(out.ChannelCount) + extra + f.mChannelsPerFrame <= kMaximumAudioChannels)
        {
            extra += int32_t(f.mChannelsPerFrame);
            ++out.TrackCount;
        }
    }
    out.ChannelCount += extra;
    return noErr;
}
} // namespace QTSpecific
