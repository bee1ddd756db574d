// Writing text media samples and the timecode media's display flag.
#include "Movies/MovieWriting.h"

#include <algorithm>

using namespace QTLayer;

namespace
{
// Text samples and their descriptions are built here as big-endian bytes, whatever the machine's
// order, and passed to AddSamples together. The description is put together field by field in
// stored order, so moving a Put call changes the format. A second entry point alters the display
// flag kept in a timecode media's info header. Both find their media through MediaOfHandler, which
// also insists on the right media type.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v));
}

// Without a colour, all three components take the fallback: 0xffff makes a white background, 0
// makes black text.
void PutColor(std::vector<uint8_t>& out, const RGBColor* color, uint16_t fallback)
{
    Put16(out, color ? color->red : fallback);
    Put16(out, color ? color->green : fallback);
    Put16(out, color ? color->blue : fallback);
}

// A media handler here is the media's own pointer under another type, so it is cast back and
// checked for being live.
MediaRecord* MediaOfHandler(MediaHandler mh, OSType type)
{
    MediaRecord* media = LiveMedia(reinterpret_cast<Media>(mh));
    if (!media || media->model->MediaType() != type)
        return nullptr;
    return media;
}
} // namespace

ComponentResult TextMediaAddTextSample(MediaHandler mh, const char* text, unsigned long size,
                                       short fontNumber, short fontSize, uint8_t textFace,
                                       const RGBColor* textColor, const RGBColor* backColor,
                                       short textJustification, const Rect* textBox, long displayFlags,
                                       TimeValue, short, short, const RGBColor*, TimeValue duration,
                                       TimeValue* sampleTime)
{
    MediaRecord* media = MediaOfHandler(mh, TextMediaType);
    // The length in front of the text has 16 bits, hence the 0xffff limit. Null text is allowed
    // when the size is 0.
    if (!media || (size > 0 && !text) || size > 0xffff || duration < 0)
        return paramErr;
    // The stored 'text' description: display flags, justification, background colour, box, font, face and
    // colour, and an empty font name.
    std::vector<uint8_t> description;
    // Holds the place of the total size, which is filled in once all fields are written.
    Put32(description, 0);
    Put32(description, TextMediaType);
    Put32(description, 0);
    Put16(description, 0);
    Put16(description, 1);
    Put32(description, uint32_t(displayFlags));
    // Widened with its sign, so a justification of -1 is stored as 0xffffffff.
    Put32(description, uint32_t(int32_t(textJustification)));
    PutColor(description, backColor, 0xffff);
    Rect box = textBox ? *textBox : Rect{};
    for (short v : {box.top, box.left, box.bottom, box.right})
        Put16(description, uint16_t(v));
    Put32(description, 0);
    Put32(description, 0);
    Put16(description, uint16_t(fontNumber));
    Put16(description, textFace);
    description.push_back(0); // the size is the text's own affair in the stored form
    (void)fontSize;
    Put16(description, 0);
    PutColor(description, textColor, 0);
    description.push_back(0);
    // The fields add up to 60 bytes, so the first four become 0, 0, 0, 0x3c.
    uint32_t total = uint32_t(description.size());
    for (int i = 0; i < 4; ++i)
        description[size_t(i)] = uint8_t(total >> (24 - 8 * i));

    // A text sample: the length, then the text.
    std::vector<uint8_t> sample;
    Put16(sample, uint16_t(size));
    sample.insert(sample.end(), text, text + size);
    int64_t time = 0;
    OSErr err = AddSamples(*media, sample.data(), sample.size(), 1, duration, 0, &description, false, &time);
    // The caller's time is written only on success, clamped from 64 bits to a TimeValue.
    if (err == noErr && sampleTime)
        *sampleTime = ClampTime(time);
    SetMoviesError(err);
    return err;
}

ComponentResult TCSetTimeCodeFlags(MediaHandler mh, long flags, long flagsMask)
{
    MediaRecord* media = MediaOfHandler(mh, TimeCodeMediaType);
    if (!media)
        return paramErr;
    QTFile::MediaInfoHeader& info = media->track->model->media.infoHeader;
    info.hasTimecodeInfo = true;
    // Only the show-timecode bit can change. A flagsMask without it gives a mask of 0 and leaves
    // the stored flags as they were, though the timecode info is still marked present.
    uint32_t mask = uint32_t(flagsMask) & uint32_t(tcdfShowTimeCode);
    info.timecode.versionFlags = (info.timecode.versionFlags & ~mask) | (uint32_t(flags) & mask);
    return noErr;
}
