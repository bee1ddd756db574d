#pragma once
// Decoded forms of the image description extensions the analysis reads. Each decoder checks the
// extension's true size and answers false when it is too short or of another type.
#include "QuickTime/MovieFile/MovieModel.h"

#include <cstdint>

namespace QTFile
{

struct FieldInfo // 'fiel'
{
    uint8_t fieldCount = 0;
    uint8_t detail = 0;
};

struct PixelAspect // 'pasp'
{
    uint32_t horizontalSpacing = 0;
    uint32_t verticalSpacing = 0;
};

struct ColorInfo // 'colr'
{
    FourCC colorType = 0; // 'nclc' or 'nclx' carry the three indexes; 'prof' carries an ICC profile
    uint16_t primaries = 0;
    uint16_t transfer = 0;
    uint16_t matrix = 0;
    bool fullRange = false; // 'nclx' only
};

struct CleanAperture // 'clap': widths, heights and offsets as numerator / denominator pairs
{
    uint32_t widthN = 0, widthD = 0;
    uint32_t heightN = 0, heightD = 0;
    int32_t horizontalOffsetN = 0;
    uint32_t horizontalOffsetD = 0;
    int32_t verticalOffsetN = 0;
    uint32_t verticalOffsetD = 0;
};

bool DecodeFieldInfo(const DescriptionExtension& extension, FieldInfo& out);
bool DecodePixelAspect(const DescriptionExtension& extension, PixelAspect& out);
bool DecodeColorInfo(const DescriptionExtension& extension, ColorInfo& out);
bool DecodeCleanAperture(const DescriptionExtension& extension, CleanAperture& out);

} // namespace QTFile
