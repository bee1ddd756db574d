#pragma once
// The codec catalogue's replies: export video and audio codecs, importable file extensions, chunking
// information. Written only.
#include "protocol/RecordFields.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

namespace KestrelServer
{
// Fields in record order; the keys are written in another order (see the writer).
struct CodecData
{
    uint32_t subType = 0; // four-character codes, written signed
    uint32_t vendor = 0;
    tarncore::utility::UTF16String name;
    bool canSetDataRate = false;
    std::vector<int32_t> videoDepthsArray; // video depth codes
    bool canDelta = false;
    bool canDoQuality = false;
    bool hasSetup = false;
    int32_t fixedFieldType = 0; // field-type code
    std::vector<tarnmediatypes::FrameRate> fixedFrameRates;
    int32_t minWidth = 0;
    int32_t minHeight = 0;
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    std::vector<tarnmediatypes::PixelAspectRatio> fixedPARs;
    int32_t defaultQuality = 0;
    int32_t defaultKeyFrameRate = 0;
    bool doesReorder = false;
    bool notICMCodec = false;
    bool codecSupportsYUVPixelFormat = false;
    uint32_t codecPixelFormat = 0; // codec pixel-format code
    bool supports8BitGrayscale = false;
};

struct AudioCodecData
{
    uint32_t codecID = 0; // four-character code, written unsigned
    tarncore::utility::UTF16String codecName;
    bool hasSetup = false;
    std::vector<int32_t> audioChannelsArray; // channel-layout tags; left out of the object when empty
    double supportedSampleRateMin = 0.0;
    double supportedSampleRateMax = 0.0;
};

struct ImportableFileExtensionItem
{
    tarncore::utility::UTF16String extension;
    tarncore::utility::UTF16String description;
};

struct QTCodecChunkingInfoResponse
{
    int32_t mOutMaximumChunkSize = 0;
    int32_t mOutMaximumFrameSize = 0;
};

boost::any ToAny(const CodecData& v);
boost::any ToAny(const AudioCodecData& v);
boost::any ToAny(const ImportableFileExtensionItem& v);
boost::any ToAny(const QTCodecChunkingInfoResponse& v);

std::vector<RecordDescription> DescribeCatalogueRecords();
} // namespace KestrelServer
