#pragma once
// Standard Compression: the image settings component ('scdi'/'imag') and the audio compression component
// ('scdi'/'audi').
#include "QuickTime/Components.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MovieAudioExtraction.h" // AudioStreamBasicDescription
#include "QuickTime/QTAtoms.h"

constexpr OSType StandardCompressionType = FOUR_CHAR_CODE("scdi");
constexpr OSType StandardCompressionSubType = FOUR_CHAR_CODE("imag");
constexpr OSType StandardCompressionSubTypeAudio = FOUR_CHAR_CODE("audi");

// Image settings, each an atom of the settings container and an info type of SCGetInfo and SCSetInfo.
constexpr OSType scSpatialSettingsType = FOUR_CHAR_CODE("sptl");
constexpr OSType scTemporalSettingsType = FOUR_CHAR_CODE("tprl");
constexpr OSType scDataRateSettingsType = FOUR_CHAR_CODE("drat");
// The compressor's own settings (a Handle).
constexpr OSType scCodecSettingsType = FOUR_CHAR_CODE("cdec");

struct SCSpatialSettings
{
    CodecType codecType = 0;
    CodecComponent codec = nullptr;
    short depth = 0;
    CodecQ spatialQuality = 0;
};

struct SCTemporalSettings
{
    CodecQ temporalQuality = 0;
    Fixed frameRate = 0;
    long keyFrameRate = 0;
};

struct SCDataRateSettings
{
    long dataRate = 0;
    long frameDuration = 0;
    CodecQ minSpatialQuality = 0;
    CodecQ minTemporalQuality = 0;
};

enum : OSErr
{
    scTypeNotFoundErr = -8971,
};

// Takes the settings from a container made by SCGetSettingsAsAtomContainer. The container is checked
// whole first: a damaged one, or one whose compressor settings its codec refuses, changes nothing.
ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings);
// A new container holding the current settings; the caller disposes it.
ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings);
// infoType scSpatialSettingsType, scTemporalSettingsType, scDataRateSettingsType: info points at the
// structure. scCodecSettingsType: info points at a Handle; SCGetInfo resizes and fills the caller's
// handle (left empty when there are no codec settings), SCSetInfo copies the handle's contents.
ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info);
ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info);

// The audio compression component's properties, class 'scda'.
constexpr ComponentPropertyClass kQTPropertyClass_SCAudio = FOUR_CHAR_CODE("scda");
// The formats it can produce: an array of UInt32 format codes.
constexpr ComponentPropertyID kQTSCAudioPropertyID_AvailableCompressionFormatList = FOUR_CHAR_CODE("acf#");
// Their names: a CFArrayRef of CFStringRef, one per format in the same order; the caller releases it.
constexpr ComponentPropertyID kQTSCAudioPropertyID_AvailableCompressionFormatNamesList =
    FOUR_CHAR_CODE("cnm#");
// The output format: an AudioStreamBasicDescription.
constexpr ComponentPropertyID kQTSCAudioPropertyID_BasicDescription = FOUR_CHAR_CODE("osbd");
// Whether the output format's encoder has options of its own: a UInt32, 0 or 1.
constexpr ComponentPropertyID kQTSCAudioPropertyID_HasCodecSpecificSettings = FOUR_CHAR_CODE("opn?");
// The sample rates the output format's encoder takes: an array of AudioValueRange (a range of one rate
// where the encoder lists its rates).
constexpr ComponentPropertyID kQTSCAudioPropertyID_ApplicableSampleRateList = FOUR_CHAR_CODE("apsr");
struct AudioValueRange
{
    double mMinimum = 0;
    double mMaximum = 0;
};

static_assert(sizeof(AudioStreamBasicDescription) == 40, "the description is 40 bytes");
