// The timecode media handler's reads and the image description properties, over the movie model.
#include "QuickTime/TimeCodeMedia.h"

#include "Movies/MovieRecords.h"

#include <cstring>
#include <vector>

using namespace QTLayer;

namespace
{
// Timecode samples hold a frame counter, and the calls here turn it into the frame showing at a
// given media time. FrameAtTime has ReadTimecodeSample fetch the counter and its definition, then
// adds the frames elapsed since the sample began. The two TC...AtTime calls differ in counter
// width, 4 or 8 bytes, and the 4 byte one can also split the frame into hours, minutes, seconds
// and frames. Apart from that, ICMImageDescriptionGetProperty answers pixel aspect and size
// queries from an image description.
MediaRecord* HandlerMedia(MediaHandler mh)
{
    return LiveMedia(reinterpret_cast<Media>(mh));
}

// The timecode definition of a description: as the reader decoded it for 'tmcd', from the stored bytes
// (the same layout) for 'tc64'.
bool TimecodeFields(const QTFile::SampleDescription& description, QTFile::TimecodeDescriptionFields& out)
{
    if (description.kind == QTFile::DescriptionKind::Timecode)
    {
        out = description.timecode;
        return true;
    }
    constexpr size_t kHead = 16;
    const std::vector<uint8_t>& raw = description.raw;
    // The last byte read below is at kHead + 16, so 33 bytes are needed in all.
    if (description.format != FOUR_CHAR_CODE("tc64") || raw.size() < kHead + 17)
        return false;
    auto word = [&raw](size_t at) {
        return uint32_t(raw[at]) << 24 | uint32_t(raw[at + 1]) << 16 | uint32_t(raw[at + 2]) << 8 |
               raw[at + 3];
    };
    // Offsets count from the end of the 16 byte head; the four bytes right after it are passed
    // over.
    out.flags = word(kHead + 4);
    out.timeScale = word(kHead + 8);
    out.frameDuration = word(kHead + 12);
    out.numberOfFrames = raw[kHead + 16];
    return true;
}

// The sample that plays at `mediaTime`: its counter value (big-endian, 4 or 8 bytes), its start and the
// timecode definition of its description.
OSErr ReadTimecodeSample(MediaRecord* media, TimeValue mediaTime, size_t valueBytes, int64_t& outValue,
                         TimeValue& outSampleTime, TimeCodeDef& outDef)
{
    // From here on errors are carried in `err` instead of returned, so that the handle is disposed
    // on every path.
    Handle data = NewHandle(0);
    if (!data)
        return memFullErr;
    long size = 0;
    TimeValue sampleTime = 0;
    long descriptionIndex = 0;
    OSErr err = GetMediaSample(reinterpret_cast<Media>(media), data, 0, &size, mediaTime, &sampleTime,
                               nullptr, nullptr, &descriptionIndex, 1, nullptr, nullptr);
    // A longer sample is accepted and only its first valueBytes are read; a 4 byte sample fails an
    // 8 byte read.
    if (err == noErr && size_t(size) < valueBytes)
        err = invalidSampleTable;
    const auto& descriptions = media->model->sampleTable.descriptions;
    QTFile::TimecodeDescriptionFields fields;
    // The description index counts from 1, and is checked before it is used to index the vector.
    if (err == noErr && (descriptionIndex < 1 || size_t(descriptionIndex) > descriptions.size() ||
                         !TimecodeFields(descriptions[size_t(descriptionIndex) - 1], fields)))
        err = invalidSampleDescIndex;
    if (err == noErr)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(*data);
        uint64_t value = 0;
        for (size_t i = 0; i < valueBytes; ++i)
            value = (value << 8) | bytes[i];
        // A 4 byte counter is signed: FF FF FF FE must become -2, not 4294967294. The 8 byte value
        // already fills the result.
        outValue = valueBytes == 4 ? int64_t(int32_t(uint32_t(value))) : int64_t(value);
        outSampleTime = sampleTime;
        outDef.flags = long(fields.flags);
        outDef.fTimeScale = TimeScale(fields.timeScale);
        outDef.frameDuration = TimeValue(fields.frameDuration);
        outDef.numFrames = fields.numberOfFrames;
    }
    DisposeHandle(data);
    return err;
}

// The frame number at `mediaTime`: the sample's counter plus the whole frames since the sample began.
OSErr FrameAtTime(MediaHandler mh, TimeValue mediaTime, size_t valueBytes, int64_t& outFrame,
                  TimeCodeDef& outDef)
{
    MediaRecord* media = HandlerMedia(mh);
    if (!media)
        return invalidMedia;
    int64_t value = 0;
    TimeValue sampleTime = 0;
    OSErr err = ReadTimecodeSample(media, mediaTime, valueBytes, value, sampleTime, outDef);
    if (err != noErr)
        return err;
    const int64_t mediaScale = media->model->header.timeScale;
    // All three values come from the file; the media scale and frame duration form the divisor
    // below and must not be 0.
    if (outDef.fTimeScale <= 0 || outDef.frameDuration <= 0 || mediaScale <= 0)
        return paramErr;
    // elapsed media units -> definition units -> frames, in 128 bits so that no product overflows.
    const __int128 elapsed = __int128(int64_t(mediaTime) - sampleTime) * outDef.fTimeScale /
                             (__int128(mediaScale) * outDef.frameDuration);
    // At media scale 600 with a definition of 30000 / 1001, 600 units after the sample's start
    // give 18000000 / 600600, cut to 29 whole frames. A counter of 100 then yields frame 129.
    const __int128 frame = __int128(value) + elapsed;
    if (frame > INT64_MAX || frame < INT64_MIN)
        return paramErr;
    outFrame = int64_t(frame);
    return noErr;
}
} // namespace

MediaHandler GetMediaHandler(Media theMedia)
{
    if (!LiveMedia(theMedia))
        return nullptr;
    SetMoviesError(noErr);
    return reinterpret_cast<MediaHandler>(theMedia);
}

OSErr TCFrameNumberToTimeCode(MediaHandler, long frameNumber, const TimeCodeDef* tcdef, TimeCodeRecord* tcrec)
{
    // numFrames is the divisor for seconds and frames, so 0 is refused.
    if (!tcdef || !tcrec || tcdef->numFrames == 0)
        return paramErr;
    const int64_t fps = tcdef->numFrames;
    // The digits are made from the magnitude: -5 and 5 give the same record, and a caller that
    // needs the sign must keep the frame number.
    int64_t frame = frameNumber < 0 ? -int64_t(frameNumber) : int64_t(frameNumber);
    if ((tcdef->flags & tcDropFrame) && fps > 1)
    {
        // Drop-frame numbering skips the first frame numbers of every minute but each tenth; the number
        // dropped scales with the rate (2 at 30, 4 at 60).
        const int64_t dropped = fps / 15;
        // At 30 frames dropped is 2, so a dropping minute has 1798 frames and ten minutes have
        // 17982, as the first minute of the ten keeps its full 1800.
        const int64_t perMinute = fps * 60 - dropped;
        const int64_t perTenMinutes = perMinute * 10 + dropped;
        const int64_t tens = frame / perTenMinutes;
        const int64_t rest = frame % perTenMinutes;
        // Nine minutes of each full ten drop numbers: frame 17982 gains 18, becomes 18000 and
        // reads 10:00 with frame 0.
        frame += dropped * 9 * tens;
        // Taking `dropped` off first allows for the longer opening minute. Frame 1799 gives 1797 /
        // 1798 = 0 and stays 0:59 frame 29; frame 1800 gives 1, becomes 1802 and reads 1:00 frame
        // 2.
        if (rest > dropped)
            frame += dropped * ((rest - dropped) / perMinute);
    }
    int64_t seconds = frame / fps;
    tcrec->t.frames = uint8_t(frame % fps);
    tcrec->t.seconds = uint8_t(seconds % 60);
    tcrec->t.minutes = uint8_t((seconds / 60) % 60);
    int64_t hours = seconds / 3600;
    // With this flag hour 25 reads as 1; without it the hours run on until they wrap at 256 to fit
    // their byte.
    if (tcdef->flags & tc24HourMax)
        hours %= 24;
    tcrec->t.hours = uint8_t(hours % 256);
    return noErr;
}

OSErr TCGetTimeCodeAtTime(MediaHandler mh, TimeValue mediaTime, long* frameNum, TimeCodeDef* tcdef,
                          TimeCodeRecord* tcrec, UserData* srcRefH)
{
    // Cleared before anything can fail, so the caller gets null whatever the result.
    if (srcRefH)
        *srcRefH = nullptr;
    int64_t frame = 0;
    TimeCodeDef def;
    OSErr err = FrameAtTime(mh, mediaTime, 4, frame, def);
    if (err != noErr)
        return err;
    // A counter near the 32 bit limit can pass it once elapsed frames are added: 2147483647 plus
    // one frame is refused, before the frame, definition or record is written.
    if (frame > INT32_MAX || frame < INT32_MIN)
        return paramErr;
    if (frameNum)
        *frameNum = long(frame);
    if (tcdef)
        *tcdef = def;
    if (tcrec)
    {
        TimeCodeRecord record{};
        // A definition with no frames per second count still lets the call succeed, with a zeroed
        // record beside the valid frame number.
        if (TCFrameNumberToTimeCode(mh, long(frame), &def, &record) == noErr)
            *tcrec = record;
        else
            *tcrec = TimeCodeRecord{};
    }
    return noErr;
}

OSErr TCGetFrameAndTimeCodeDefAtTime(MediaHandler mh, TimeValue mediaTime, int64_t* frameNum,
                                     TimeCodeDef* tcdef)
{
    int64_t frame = 0;
    TimeCodeDef def;
    // Needs a sample of at least 8 bytes. The frame is returned in 64 bits, so no narrower range
    // is checked.
    OSErr err = FrameAtTime(mh, mediaTime, 8, frame, def);
    if (err != noErr)
        return err;
    if (frameNum)
        *frameNum = frame;
    if (tcdef)
        *tcdef = def;
    return noErr;
}

OSErr ICMImageDescriptionGetProperty(ImageDescriptionHandle inDesc, OSType inPropClass, OSType inPropID,
                                     uint32_t inPropValueSize, void* outPropValueAddress,
                                     uint32_t* outPropValueSizeUsed)
{
    if (!inDesc || !*inDesc || !outPropValueAddress)
        return paramErr;
    if (inPropClass != kQTPropertyClass_ImageDescription)
        return kQTPropertyNotSupportedErr;
    switch (inPropID)
    {
    case kICMImageDescriptionPropertyID_PixelAspectRatio:
    {
        // The size must match exactly; a larger buffer is refused too.
        if (inPropValueSize != sizeof(PixelAspectRatioImageDescriptionExtension))
            return kQTPropertyBadValueSizeErr;
        Handle extension = nullptr;
        OSErr err = GetImageDescriptionExtension(inDesc, &extension, long(FOUR_CHAR_CODE("pasp")), 1);
        if (err != noErr || !extension)
            return kQTPropertyNotSupportedErr;
        // Two 32 bit words are read below. The extension handle is disposed here on every way out
        // once it has been obtained.
        if (GetHandleSize(extension) < 8)
        {
            DisposeHandle(extension);
            return paramErr;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(*extension);
        auto word = [bytes](size_t at)
        {
            return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                   bytes[at + 3];
        };
        PixelAspectRatioImageDescriptionExtension value;
        value.hSpacing = word(0);
        value.vSpacing = word(4);
        DisposeHandle(extension);
        // Copied as bytes, so the caller's address need not be aligned for the structure.
        std::memcpy(outPropValueAddress, &value, sizeof value);
        if (outPropValueSizeUsed)
            *outPropValueSizeUsed = sizeof value;
        return noErr;
    }
    case kICMImageDescriptionPropertyID_EncodedWidth:
    case kICMImageDescriptionPropertyID_EncodedHeight:
    {
        if (inPropValueSize != sizeof(int32_t))
            return kQTPropertyBadValueSizeErr;
        // The description's 16 bit width or height is widened to the 32 bit value that the size
        // check demands.
        int32_t value =
            inPropID == kICMImageDescriptionPropertyID_EncodedWidth ? (**inDesc).width : (**inDesc).height;
        std::memcpy(outPropValueAddress, &value, sizeof value);
        if (outPropValueSizeUsed)
            *outPropValueSizeUsed = sizeof value;
        return noErr;
    }
    default:
        return kQTPropertyNotSupportedErr;
    }
}
