/*
 * Turns the three export replies into value-tree objects. Each ToAny passes its record and a
 * constant key table to WriteFields, which starts from an empty object and adds the keys in table
 * order. The describer at the end walks the same tables, so a row added to a table changes both
 * the reply and its description.
 */
#include "protocol/ExportReplyRecords.h"

namespace KestrelServer
{
namespace
{
using fields::Out;
using fields::WriteField;
using F = FrameReceivedData;
using A = AudioDataReceived;
using E = ExportCompletedData;

// The prefix up to the dot is part of the key literal. No row has a When condition, so a result
// code of 0 is written like any other value.
const WriteField<F> kFrameReceivedKeys[] = {
    Out<&F::mExporterInstanceID>("inFrameReceivedData.mExporterInstanceID"),
    Out<&F::mPublishedFrameIdentifier>("inFrameReceivedData.mPublishedFrameIdentifier"),
    Out<&F::mFrameNumber>("inFrameReceivedData.mFrameNumber"),
    Out<&F::mExporterResultCode>("inFrameReceivedData.mExporterResultCode"),
};

const WriteField<A> kAudioReceivedKeys[] = {
    Out<&A::mExporterInstanceID>("inAudioDataReceived.mExporterInstanceID"),
    Out<&A::mPublishedAudioDataIdentifier>("inAudioDataReceived.mPublishedAudioDataIdentifier"),
    Out<&A::mStartingAudioSample>("inAudioDataReceived.mStartingAudioSample"),
    Out<&A::mNumAudioSamples>("inAudioDataReceived.mNumAudioSamples"),
    Out<&A::mExporterResultCode>("inAudioDataReceived.mExporterResultCode"),
};

const WriteField<E> kExportCompletedKeys[] = {
    Out<&E::mExporterInstanceID>("inExportCompletedData.mExporterInstanceID"),
    Out<&E::mServerResultCode>("inExportCompletedData.mServerResultCode"),
};
} // namespace

boost::any ToAny(const FrameReceivedData& v)
{
    return fields::WriteFields(kFrameReceivedKeys, v);
}
boost::any ToAny(const AudioDataReceived& v)
{
    return fields::WriteFields(kAudioReceivedKeys, v);
}
boost::any ToAny(const ExportCompletedData& v)
{
    return fields::WriteFields(kExportCompletedKeys, v);
}

// The list order here is the order in which DescribeAllRecords passes these records on.
std::vector<RecordDescription> DescribeExportReplyRecords()
{
    return {fields::Describe("FrameReceivedData", kFrameReceivedKeys),
            fields::Describe("AudioDataReceived", kAudioReceivedKeys),
            fields::Describe("ExportCompletedData", kExportCompletedKeys)};
}
} // namespace KestrelServer
