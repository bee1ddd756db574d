#pragma once
// The Image Compression Manager: image codecs, their names and information, their settings, and the
// calls a compressor or decompressor answers.
#include "QuickTime/Components.h"
#include "QuickTime/Dialogs.h"
#include "QuickTime/QuickDraw.h"

using CodecType = OSType;
using CodecComponent = Component;
using CodecQ = uint32_t;
using Str31 = unsigned char[32];

constexpr OSType decompressorComponentType = FOUR_CHAR_CODE("imdc");
constexpr OSType compressorComponentType = FOUR_CHAR_CODE("imco");

constexpr CodecComponent anyCodec = nullptr;
inline const CodecComponent bestSpeedCodec = reinterpret_cast<CodecComponent>(intptr_t(-1));
inline const CodecComponent bestFidelityCodec = reinterpret_cast<CodecComponent>(intptr_t(-2));
inline const CodecComponent bestCompressionCodec = reinterpret_cast<CodecComponent>(intptr_t(-3));

// The compressor and decompressor QuickTime picks for a codec type; either out argument may be null.
OSErr FindCodec(CodecType cType, CodecComponent specCodec, CodecComponent* compressor,
                CodecComponent* decompressor);

// One entry of the codec name list.
struct CodecNameSpec
{
    CodecComponent codec = nullptr; // the compressor
    CodecType cType = 0;
    Str31 typeName = {}; // Pascal string
    Handle name = nullptr;
};

struct CodecNameSpecList
{
    short count = 0;
    CodecNameSpec* list = nullptr; // count entries
};
using CodecNameSpecListPtr = CodecNameSpecList*;

// The installed compressors: with showAll, every compressor component; otherwise one per codec type.
// The caller disposes the list with DisposeCodecNameList.
OSErr GetCodecNameList(CodecNameSpecListPtr* list, short showAll);
OSErr DisposeCodecNameList(CodecNameSpecListPtr list);

// What a codec reports about itself.
struct CodecInfo
{
    Str31 typeName = {};
    short version = 0;
    short revisionLevel = 0;
    long vendor = 0;
    long decompressFlags = 0;
    long compressFlags = 0;
    long formatFlags = 0;
    uint8_t compressionAccuracy = 0;
    uint8_t decompressionAccuracy = 0;
    uint16_t compressionSpeed = 0;
    uint16_t decompressionSpeed = 0;
    uint8_t compressionLevel = 0;
    uint8_t resvd = 0;
    short minimumHeight = 0;
    short minimumWidth = 0;
    short decompressPipelineLatency = 0;
    short compressPipelineLatency = 0;
    long privateData = 0;
};

enum : long
{
    // compressFlags
    codecInfoDoesTemporal = 1L << 10,
    codecInfoDoesReorder = 1L << 19,
    codecInfoDoesRateConstrain = 1L << 23,
    // formatFlags: the source depths a compressor accepts
    codecInfoDepth1 = 1L << 0,
    codecInfoDepth2 = 1L << 1,
    codecInfoDepth4 = 1L << 2,
    codecInfoDepth8 = 1L << 3,
    codecInfoDepth16 = 1L << 4,
    codecInfoDepth32 = 1L << 5,
    codecInfoDepth24 = 1L << 6,
    codecInfoDepth40 = 1L << 10, // 8-bit grayscale
};

// An image description: the fixed fields in their file order (86 bytes as stored).
struct ImageDescription
{
    int32_t idSize = 0;
    CodecType cType = 0;
    int32_t resvd1 = 0;
    int16_t resvd2 = 0;
    int16_t dataRefIndex = 0;
    int16_t version = 0;
    int16_t revisionLevel = 0;
    int32_t vendor = 0;
    CodecQ temporalQuality = 0;
    CodecQ spatialQuality = 0;
    int16_t width = 0;
    int16_t height = 0;
    Fixed hRes = 0;
    Fixed vRes = 0;
    int32_t dataSize = 0;
    int16_t frameCount = 0;
    Str31 name = {};
    int16_t depth = 0;
    int16_t clutID = 0;
};
using ImageDescriptionPtr = ImageDescription*;
using ImageDescriptionHandle = ImageDescription**;
constexpr long kImageDescriptionStoredSize = 86;

// The resource type of a compressor's list of source pixel formats (four-character codes).
constexpr OSType kCodecPixelFormatListResourceType = FOUR_CHAR_CODE("cpix");

// The property that lets a compressor answer ImageCodecGetMaxCompressionSize with a true upper bound.
constexpr ComponentPropertyClass kQTPropertyClass_ImageCompressor = FOUR_CHAR_CODE("KeyG");
constexpr ComponentPropertyID kICMCompressorPropertyID_CompressionSizeBound = FOUR_CHAR_CODE("csiz");

// The image codec selectors that CallComponentCanDo answers for.
enum : long
{
    kImageCodecGetCodecInfoSelect = 0x0003,
    kImageCodecGetMaxCompressionSizeSelect = 0x0004,
    kImageCodecGetSettingsSelect = 0x0006,
    kImageCodecSetSettingsSelect = 0x0007,
    kImageCodecRequestSettingsSelect = 0x000B,
    kImageCodecGetPreferredChunkSizeAndAlignmentSelect = 0x0027,
};

enum : OSErr
{
    codecConditionErr = -8972,
    codecBadDataErr = -8969,
    userCanceledErr = -128,
};

// Compressor calls.
ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info);
// Replaces the handle's contents with the compressor's current settings.
ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings);
// Takes settings made by ImageCodecGetSettings of the same codec; anything else is codecBadDataErr and
// leaves the compressor's settings as they were.
ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings);
// The settings dialog: on confirmation the handle holds the new settings and the answer is noErr; a
// cancelled dialog answers userCanceledErr. There is no display: see QTLayer::SetSettingsDialogScript.
ComponentResult ImageCodecRequestSettings(ComponentInstance ci, Handle settings, Rect* rp,
                                          ModalFilterUPP filterProc);
// The largest compressed frame of the rectangle's size; only while the size-bound property is set and
// only for codecs with a true bound (otherwise codecConditionErr).
ComponentResult ImageCodecGetMaxCompressionSize(ComponentInstance ci, PixMapHandle src, const Rect* srcRect,
                                                short depth, CodecQ quality, long* size);

// Decompressor calls.
ComponentResult ImageCodecGetPreferredChunkSizeAndAlignment(ComponentInstance ci, ImageDescriptionHandle desc,
                                                            Fixed frameRate, UInt32 frameCount,
                                                            long* chunkBytes, long* alignment);
