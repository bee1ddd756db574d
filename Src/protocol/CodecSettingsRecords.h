#pragma once
// Codec-settings conversion, the codec settings dialog, chunking information and trim requests.
#include "Loomcraft/BinaryData.h"
#include "protocol/RecordFields.h"
#include "tarncore/Strings.h"

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

namespace KestrelServer
{
// Read from the request and, with the output fields filled in, sent back as the reply.
struct KestrelConvertCodecSettingsData
{
    bool mInIsVideoCodec = true;
    int32_t mInCodecFourCC = 0;
    LC::BinaryData mInQTAtomContainer;
    LC::BinaryData mOutCodecSettings;
    int32_t mOutConvertSettingsResultCode = 2;
};

// The request names a codec; the reply is a new record carrying the dialog's outcome.
struct KestrelVideoCodecDialogData
{
    int32_t mVideoCodecFourCC = 0;
    bool mWasCancelled = true;
    LC::BinaryData mVideoCodecPrivateData;
};

struct QTCodecChunkingInfoRequest
{
    int32_t mInCodecFourCC = 0;
    int64_t mInFrameRateTicks = 0; // duration of one frame in ticks
    int32_t mInWidth = 0;
    int32_t mInHeight = 0;
};

struct TrimMovieParams
{
    int32_t TrimIn = 0;
    int32_t Duration = 0;
    int32_t Scale = 0;
    int32_t SampleSize = 0;
    tarncore::utility::UTF16String Source;
    tarncore::utility::UTF16String Destination;
};

// Each starts from the constructed record, requires an object (boost::bad_any_cast otherwise) and reads
// every key in order; an absent key gives the reader's default, not the constructed value.
KestrelConvertCodecSettingsData KestrelConvertCodecSettingsDataFromAny(const boost::any& value);
KestrelVideoCodecDialogData KestrelVideoCodecDialogDataFromAny(const boost::any& value);
QTCodecChunkingInfoRequest QTCodecChunkingInfoRequestFromAny(const boost::any& value);
TrimMovieParams TrimMovieParamsFromAny(const boost::any& value);

// Every key, binary fields included when empty.
boost::any ToAny(const KestrelConvertCodecSettingsData& v);
boost::any ToAny(const KestrelVideoCodecDialogData& v);

std::vector<RecordDescription> DescribeCodecSettingsRecords();
} // namespace KestrelServer
