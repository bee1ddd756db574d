/*
 * Turns the raw bytes of sample description extensions into typed fields. Each decoder first
 * checks the four-character type and a minimum size, and returns false with out untouched when
 * either does not fit.
 */
#include "QuickTime/MovieFile/DescriptionExtensions.h"

#include "ByteCursor.h"

namespace QTFile
{

using detail::ByteCursor;

bool DecodeFieldInfo(const DescriptionExtension& extension, FieldInfo& out)
{
    if (extension.type != MakeFourCC("fiel") || extension.data.size() < 2)
        return false;
    out.fieldCount = extension.data[0];
    out.detail = extension.data[1];
    return true;
}

bool DecodePixelAspect(const DescriptionExtension& extension, PixelAspect& out)
{
    if (extension.type != MakeFourCC("pasp") || extension.data.size() < 8)
        return false;
    ByteCursor c(extension.data);
    out.horizontalSpacing = c.U32();
    out.verticalSpacing = c.U32();
    return true;
}

bool DecodeColorInfo(const DescriptionExtension& extension, ColorInfo& out)
{
    if (extension.type != MakeFourCC("colr") || extension.data.size() < 4)
        return false;
    ByteCursor c(extension.data);
    out = ColorInfo{};
    out.colorType = c.U32();
    // A 'prof' extension succeeds here with the remaining fields at the defaults set by the reset
    // above.
    if (out.colorType == MakeFourCC("prof"))
        return true;
    out.primaries = c.U16();
    out.transfer = c.U16();
    out.matrix = c.U16();
    // Only 'nclx' has this last byte; its top bit is the range flag, so 0x80 gives true and 0x7F
    // false.
    if (out.colorType == MakeFourCC("nclx"))
        out.fullRange = (c.U8() & 0x80) != 0;
    return c.Ok();
}

bool DecodeCleanAperture(const DescriptionExtension& extension, CleanAperture& out)
{
    // Eight 32-bit values take exactly 32 bytes, so the reads need no later check.
    if (extension.type != MakeFourCC("clap") || extension.data.size() < 32)
        return false;
    ByteCursor c(extension.data);
    out.widthN = c.U32();
    out.widthD = c.U32();
    out.heightN = c.U32();
    out.heightD = c.U32();
    out.horizontalOffsetN = c.S32();
    out.horizontalOffsetD = c.U32();
    out.verticalOffsetN = c.S32();
    out.verticalOffsetD = c.U32();
    return true;
}

} // namespace QTFile
