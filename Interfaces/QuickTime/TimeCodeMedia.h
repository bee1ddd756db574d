#pragma once
// Timecode media ('tmcd' and 'tc64' tracks) as the timecode media handler reads it, and the image
// description properties that the video analysis asks for.
#include "QuickTime/Components.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MovieToolbox.h"

#include <cstdint>

struct MediaHandlerRecord;
using MediaHandler = MediaHandlerRecord*;

// The timecode definition of a timecode track's sample description.
enum : long
{
    tcDropFrame = 1L << 0,
    tc24HourMax = 1L << 1,
    tcNegTimesOK = 1L << 2,
    tcCounter = 1L << 3,
};

struct TimeCodeDef
{
    long flags = 0;
    TimeScale fTimeScale = 0;
    TimeValue frameDuration = 0;
    uint8_t numFrames = 0;
};

// The counter form of a frame number; `frames` is the frame within the second.
struct TimeCodeTime
{
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t frames = 0;
};

union TimeCodeRecord
{
    TimeCodeTime t;
    long c;
};

// The media handler of a media; null (and the movies error set) for a media that is not live.
MediaHandler GetMediaHandler(Media theMedia);

// For a 'tmcd' media: the frame number that plays at `mediaTime` (media scale), the track's timecode
// definition and the frame number as hours, minutes, seconds and frames. Any out argument may be null;
// srcRef is never filled.
OSErr TCGetTimeCodeAtTime(MediaHandler mh, TimeValue mediaTime, long* frameNum, TimeCodeDef* tcdef,
                          TimeCodeRecord* tcrec, UserData* srcRefH);
// The same for a 'tc64' media, with a 64-bit frame number.
OSErr TCGetFrameAndTimeCodeDefAtTime(MediaHandler mh, TimeValue mediaTime, int64_t* frameNum,
                                     TimeCodeDef* tcdef);
// Frame number -> counter record under a definition (drop-frame numbering when the definition says so).
OSErr TCFrameNumberToTimeCode(MediaHandler mh, long frameNumber, const TimeCodeDef* tcdef,
                              TimeCodeRecord* tcrec);

// Image description properties (class 'idsc').
constexpr OSType kQTPropertyClass_ImageDescription = FOUR_CHAR_CODE("idsc");
constexpr OSType kICMImageDescriptionPropertyID_PixelAspectRatio = FOUR_CHAR_CODE("pasp");
constexpr OSType kICMImageDescriptionPropertyID_EncodedWidth = FOUR_CHAR_CODE("encw");
constexpr OSType kICMImageDescriptionPropertyID_EncodedHeight = FOUR_CHAR_CODE("ench");

// The pixel-aspect property's value: two unsigned 32-bit spacings in this machine's byte order.
struct PixelAspectRatioImageDescriptionExtension
{
    uint32_t hSpacing = 0;
    uint32_t vSpacing = 0;
};

// 'pasp' answers the description's 'pasp' extension (paramErr when it is shorter than 8 bytes,
// kQTPropertyNotSupportedErr when there is none); 'encw' and 'ench' answer the description's width and
// height as 32-bit integers. The value size must be exactly the property's size.
OSErr ICMImageDescriptionGetProperty(ImageDescriptionHandle inDesc, OSType inPropClass, OSType inPropID,
                                     uint32_t inPropValueSize, void* outPropValueAddress,
                                     uint32_t* outPropValueSizeUsed);
