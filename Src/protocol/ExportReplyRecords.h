/*
 * Plain records for three export replies, each with a ToAny overload that builds its value-tree
 * object, and a describer that lists their keys. The number and result fields start at 0, and
 * since their keys are written unconditionally, a field left unset goes out as 0.
 */
#pragma once
// Replies of CompressAndWriteFrame, CompressAndWriteAudio and ExportCompleted.
#include "protocol/RecordFields.h"
#include "tarncore/Guid.h"

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

namespace KestrelServer
{
struct FrameReceivedData
{
    tarncore::utility::Guid mExporterInstanceID;
    tarncore::utility::Guid mPublishedFrameIdentifier;
    uint32_t mFrameNumber = 0;
    int32_t mExporterResultCode = 0;
};

struct AudioDataReceived
{
    tarncore::utility::Guid mExporterInstanceID;
    tarncore::utility::Guid mPublishedAudioDataIdentifier;
    uint64_t mStartingAudioSample = 0;
    uint64_t mNumAudioSamples = 0;
    int32_t mExporterResultCode = 0;
};

struct ExportCompletedData
{
    tarncore::utility::Guid mExporterInstanceID;
    int32_t mServerResultCode = 0;
};

boost::any ToAny(const FrameReceivedData& v);
boost::any ToAny(const AudioDataReceived& v);
boost::any ToAny(const ExportCompletedData& v);

std::vector<RecordDescription> DescribeExportReplyRecords();
} // namespace KestrelServer
