#pragma once
// Sound descriptions' stream properties and movie audio extraction: a movie's sound tracks decoded along
// its timeline into linear PCM buffers.
#include "QuickTime/Components.h"
#include "QuickTime/MovieToolbox.h"

#include <cstdint>

using QTPropertyClass = OSType;
using QTPropertyID = OSType;
using QTPropertyValueType = OSType;
using QTPropertyValuePtr = void*;
using ConstQTPropertyValuePtr = const void*;
using SoundDescriptionHandle = SampleDescriptionHandle;

struct MovieAudioExtractionRecord;
using MovieAudioExtractionRef = MovieAudioExtractionRecord*;

// 40 bytes.
struct AudioStreamBasicDescription
{
    double mSampleRate = 0;
    UInt32 mFormatID = 0;
    UInt32 mFormatFlags = 0;
    UInt32 mBytesPerPacket = 0;
    UInt32 mFramesPerPacket = 0;
    UInt32 mBytesPerFrame = 0;
    UInt32 mChannelsPerFrame = 0;
    UInt32 mBitsPerChannel = 0;
    UInt32 mReserved = 0;
};

struct AudioChannelDescription
{
    UInt32 mChannelLabel = 0;
    UInt32 mChannelFlags = 0;
    float mCoordinates[3] = {0, 0, 0};
};

// Variable length: mNumberChannelDescriptions descriptions follow the head.
struct AudioChannelLayout
{
    UInt32 mChannelLayoutTag = 0;
    UInt32 mChannelBitmap = 0;
    UInt32 mNumberChannelDescriptions = 0;
    AudioChannelDescription mChannelDescriptions[1];
};
constexpr ByteCount kAudioChannelLayoutHeadSize = 12;

struct AudioBuffer
{
    UInt32 mNumberChannels = 0;
    UInt32 mDataByteSize = 0;
    void* mData = nullptr;
};

// Variable length: mNumberBuffers buffers.
struct AudioBufferList
{
    UInt32 mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

struct TimeRecord
{
    int64_t value = 0;
    TimeScale scale = 0;
    void* base = nullptr;
};

constexpr UInt32 kAudioFormatLinearPCM = FOUR_CHAR_CODE("lpcm");
enum : UInt32
{
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

enum : UInt32
{
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 0x10000,
    kAudioChannelLayoutTag_Mono = 0x640001,
    kAudioChannelLayoutTag_Stereo = 0x650002,
    kAudioChannelLayoutTag_MPEG_5_1_A = 0x790006,
    kAudioChannelLayoutTag_MPEG_5_1_B = 0x7A0006,
    kAudioChannelLayoutTag_MPEG_5_1_C = 0x7B0006,
    kAudioChannelLayoutTag_MPEG_5_1_D = 0x7C0006,
};

enum : UInt32
{
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Center = 3,
    kAudioChannelLabel_LFEScreen = 4,
    kAudioChannelLabel_LeftSurround = 5,
    kAudioChannelLabel_RightSurround = 6,
};

constexpr QTPropertyClass kQTPropertyClass_SoundDescription = FOUR_CHAR_CODE("sdes");
constexpr QTPropertyID kQTSoundDescriptionPropertyID_AudioStreamBasicDescription = FOUR_CHAR_CODE("asbd");
constexpr QTPropertyID kQTSoundDescriptionPropertyID_AudioChannelLayout = FOUR_CHAR_CODE("clay");

constexpr QTPropertyClass kQTPropertyClass_MovieAudioExtraction_Audio = FOUR_CHAR_CODE("xaud");
constexpr QTPropertyClass kQTPropertyClass_MovieAudioExtraction_Movie = FOUR_CHAR_CODE("xmov");
constexpr QTPropertyID kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription =
    FOUR_CHAR_CODE("asbd");
constexpr QTPropertyID kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout = FOUR_CHAR_CODE("clay");
constexpr QTPropertyID kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete = FOUR_CHAR_CODE("disc");
constexpr QTPropertyID kQTMovieAudioExtractionMoviePropertyID_CurrentTime = FOUR_CHAR_CODE("time");

enum : UInt32
{
    kQTMovieAudioExtractionComplete = 1u << 0,
};

enum : OSStatus
{
    codecExtensionNotFoundErr = -8971,
};

// Whether the movie takes part in playback and extraction; movies open active in this layer.
void SetMovieActive(Movie theMovie, Boolean active);
Boolean GetMovieActive(Movie theMovie);

// 'sdes' properties of a sound description as GetMediaSampleDescription hands it out. 'asbd' describes
// every uncompressed form as 'lpcm' with its true flags and bits per channel; 'clay' is the description's
// channel layout, codecExtensionNotFoundErr when it has none. Descriptions of more than 64 channels are
// refused with paramErr.
OSStatus QTSoundDescriptionGetPropertyInfo(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                           QTPropertyID inPropID, QTPropertyValueType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags);
OSStatus QTSoundDescriptionGetProperty(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                       QTPropertyID inPropID, ByteCount inPropValueSize,
                                       QTPropertyValuePtr outPropValueAddress,
                                       ByteCount* outPropValueSizeUsed);

// Extraction over the movie's enabled, audible sound tracks. The output proposed at first is 32-bit float,
// non-interleaved, every track's channels one after another (in the order each track's layout gives), at
// the first track's rate; other tracks are resampled to the output rate. Edits map movie time to media
// time, empty edits and the time after a track's end give silence.
OSStatus MovieAudioExtractionBegin(Movie m, UInt32 flags, MovieAudioExtractionRef* outSession);
OSStatus MovieAudioExtractionEnd(MovieAudioExtractionRef session);
OSStatus MovieAudioExtractionGetPropertyInfo(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                             QTPropertyID inPropID, QTPropertyValueType* outPropType,
                                             ByteCount* outPropValueSize, UInt32* outPropertyFlags);
OSStatus MovieAudioExtractionGetProperty(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         QTPropertyValuePtr outPropValueAddress,
                                         ByteCount* outPropValueSizeUsed);
// Setting 'time' positions the next fill exactly at that output frame.
OSStatus MovieAudioExtractionSetProperty(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         ConstQTPropertyValuePtr inPropValueAddress);
// Fills up to *ioNumberFrames frames (no more than every buffer holds) into one buffer per channel,
// lowers each buffer's mDataByteSize to what was written and reports the frames in *ioNumberFrames;
// kQTMovieAudioExtractionComplete once the end of the movie is reached.
OSStatus MovieAudioExtractionFillBuffer(MovieAudioExtractionRef session, UInt32* ioNumberFrames,
                                        AudioBufferList* ioData, UInt32* outFlags);
