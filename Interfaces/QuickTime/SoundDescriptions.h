#pragma once
// Making sound descriptions from a stream format, and the standard audio compression component's
// encoding side: its properties and SCAudioFillBuffer, which pulls linear PCM through an input procedure
// and hands out compressed packets.
#include "QuickTime/MovieAudioExtraction.h"
#include "QuickTime/QuickTimeComponents.h"

#include <cstdint>

// A sound description property: the codec's configuration bytes (for AAC the decoder-specific info, for
// Apple Lossless the whole 'alac' atom). Empty for codecs without one.
constexpr QTPropertyID kQTSoundDescriptionPropertyID_MagicCookie = FOUR_CHAR_CODE("kuki");

// The kinds of description QTSoundDescriptionCreate makes.
constexpr OSType kQTSoundDescriptionKind_Movie_Version0 = FOUR_CHAR_CODE("mvv0");
constexpr OSType kQTSoundDescriptionKind_Movie_Version1 = FOUR_CHAR_CODE("mvv1");
constexpr OSType kQTSoundDescriptionKind_Movie_Version2 = FOUR_CHAR_CODE("mvv2");
// The lowest version that can express the format, its layout and its cookie.
constexpr OSType kQTSoundDescriptionKind_Movie_LowestPossibleVersion = FOUR_CHAR_CODE("mvlo");
constexpr OSType kQTSoundDescriptionKind_Movie_AnyVersion = FOUR_CHAR_CODE("mvav");

enum : UInt32
{
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_LeftTotal = 38,
    kAudioChannelLabel_RightTotal = 39,
    kAudioChannelLabel_Mono = 42,
    kAudioChannelLabel_Discrete = 400,
    kAudioChannelLabel_Discrete_0 = 0x10000, // discrete channel i is 0x10000 | i
};

enum : OSStatus
{
    kAudio_ParamError = -50,
    // The format cannot be described in the kind of description asked for.
    kQTSoundDescriptionFormatUnsupportedErr = -2150,
};

// A new description (the caller disposes it with DisposeHandle) of the stream `asbd`: version 2 for linear
// PCM with the format's flags; for compressed formats the version a reader needs, with the cookie as the
// codec wants it ('esds' inside 'wave' for AAC, an 'alac' atom for Apple Lossless). A layout that says
// something (a tag, or channel descriptions) is kept as a 'chan' extension. layout may be null (layoutSize
// 0), so may the cookie. kind: 'mvlo' (the lowest version that states the format, its layout and cookie),
// 'mvav' (the same), or a version ('mvv0', 'mvv1', 'mvv2'; a version too low for the format is
// kQTSoundDescriptionFormatUnsupportedErr). Malformed arguments are paramErr and hand out nothing.
OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* asbd, const AudioChannelLayout* layout,
                                  ByteCount layoutSize, const void* magicCookie, ByteCount magicCookieSize,
                                  OSType kind, SoundDescriptionHandle* outDesc);
// Settable 'sdes' properties: 'kuki' (the cookie, rewritten into the description's extensions) and 'clay'
// (the channel layout). The handle is resized in place.
OSStatus QTSoundDescriptionSetProperty(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                       QTPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstQTPropertyValuePtr inPropValueAddress);

// The audio compression component ('scdi'/'audi'), property class kQTPropertyClass_SCAudio.
// The linear PCM the caller will supply: an AudioStreamBasicDescription.
constexpr ComponentPropertyID kQTSCAudioPropertyID_InputBasicDescription = FOUR_CHAR_CODE("isbd");
// The output's channel layout: an AudioChannelLayout of any size.
constexpr ComponentPropertyID kQTSCAudioPropertyID_ChannelLayout = FOUR_CHAR_CODE("clay");
// The encoder's configuration bytes for the current settings (read only; size 0 when it has none).
constexpr ComponentPropertyID kQTSCAudioPropertyID_MagicCookie = FOUR_CHAR_CODE("kuki");
// The encoder's settings: a CFArrayRef of CFDictionaryRef (get: the caller releases it).
constexpr ComponentPropertyID kQTSCAudioPropertyID_CodecSpecificSettingsArray = FOUR_CHAR_CODE("cdst");
// A Boolean (one byte): packets vary in size or duration, so SCAudioFillBuffer needs packet descriptions.
constexpr ComponentPropertyID kQTSCAudioPropertyID_FormatNeedsPacketDescriptions = FOUR_CHAR_CODE("fexf");
// A UInt32: the largest packet the encoder can produce for the current settings.
constexpr ComponentPropertyID kQTSCAudioPropertyID_MaximumOutputPacketSize = FOUR_CHAR_CODE("xops");
// A SoundDescriptionHandle (4 or 8 bytes, a pointer): the description the caller adds the packets with.
// The component keeps it up to date with the cookie; the caller still owns it.
constexpr ComponentPropertyID kQTSCAudioPropertyID_OutputSoundDescriptionHandle = FOUR_CHAR_CODE("osdh");
// An AudioConverterPrimeInfo (read only): the frames the encoder puts before the first input frame (its
// priming, decoded but not meant to be played) and after the last one, for the current settings.
constexpr ComponentPropertyID kQTSCAudioPropertyID_PrimeInfo = FOUR_CHAR_CODE("prim");

struct AudioConverterPrimeInfo
{
    UInt32 leadingFrames = 0;
    UInt32 trailingFrames = 0;
};

// The dictionary keys and values of the 'cdst' array.
constexpr const char* kSCAudioConverterKey = "converter";
constexpr const char* kSCAudioCodecConverterName = "CodecConverter";
constexpr const char* kSCAudioParametersKey = "parameters";
constexpr const char* kSCAudioParameterKeyKey = "key";
constexpr const char* kSCAudioParameterNameKey = "name";
constexpr const char* kSCAudioCurrentValueKey = "current value";
constexpr const char* kSCAudioAvailableValuesKey = "available values";
constexpr const char* kSCAudioBitRateParameter = "Bit Rate";
constexpr const char* kSCAudioTargetFormatParameter = "Target Format";

// 16 bytes.
struct AudioStreamPacketDescription
{
    int64_t mStartOffset = 0;
    UInt32 mVariableFramesInPacket = 0;
    UInt32 mDataByteSize = 0;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16, "a packet description is 16 bytes");

// Asked for up to *ioNumberDataPackets packets of the input format; answers by pointing ioData's first
// buffer at the data (mDataByteSize set) and setting the count; 0 packets means no more input for now,
// which SCAudioFillBuffer takes as the end of the stream and drains the encoder.
using SCAudioInputDataProc = ComponentResult (*)(ComponentInstance ci, UInt32* ioNumberDataPackets,
                                                 AudioBufferList* ioData,
                                                 AudioStreamPacketDescription** outDataPacketDescription,
                                                 void* inRefCon);

// Fills outOutputData's first buffer with up to *ioOutputDataPacketSize packets (no more than its
// mDataByteSize holds), lowers mDataByteSize to the bytes written and sets *ioOutputDataPacketSize to the
// packets written; outPacketDescription (may be null for constant-size formats) gets one description per
// packet. After the end of the input the encoder is drained over the following calls; once drained a call
// gives 0 packets.
ComponentResult SCAudioFillBuffer(ComponentInstance ci, SCAudioInputDataProc inInputDataProc,
                                  void* inInputDataProcRefCon, UInt32* ioOutputDataPacketSize,
                                  AudioBufferList* outOutputData,
                                  AudioStreamPacketDescription* outPacketDescription);
