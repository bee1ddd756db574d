/*
 * Turns codec catalogue records into keyed objects for replies. Each record type has one table
 * that pairs its members with their key strings, and both the ToAny overloads and the record
 * descriptions are driven by these tables. A change to a table therefore changes the reply and its
 * description together.
 */
#include "protocol/CatalogueRecords.h"

namespace KestrelServer
{
namespace
{
using fields::Out;
using fields::OutSigned;
using fields::WriteField;
using V = CodecData;
using A = AudioCodecData;
using I = ImportableFileExtensionItem;
using C = QTCodecChunkingInfoResponse;

// Table order is the order in which the keys are written, and it differs from the struct:
// fixedPARs follows videoDepthsArray here but maxHeight there. The two OutSigned codes come out
// negative when their top bit is set, so 0x80000000 is written as -2147483648.
const WriteField<V> kCodecKeys[] = {
    OutSigned<&V::subType>("inCodecData.subType"),
    OutSigned<&V::vendor>("inCodecData.vendor"),
    Out<&V::name>("inCodecData.name"),
    Out<&V::canSetDataRate>("inCodecData.canSetDataRate"),
    Out<&V::videoDepthsArray>("inCodecData.videoDepthsArray"),
    Out<&V::fixedPARs>("inCodecData.fixedPARs"),
    Out<&V::fixedFrameRates>("inCodecData.fixedFrameRates"),
    Out<&V::canDelta>("inCodecData.canDelta"),
    Out<&V::canDoQuality>("inCodecData.canDoQuality"),
    Out<&V::hasSetup>("inCodecData.hasSetup"),
    Out<&V::fixedFieldType>("inCodecData.fixedFieldType"),
    Out<&V::minWidth>("inCodecData.minWidth"),
    Out<&V::minHeight>("inCodecData.minHeight"),
    Out<&V::maxWidth>("inCodecData.maxWidth"),
    Out<&V::maxHeight>("inCodecData.maxHeight"),
    Out<&V::defaultQuality>("inCodecData.defaultQuality"),
    Out<&V::defaultKeyFrameRate>("inCodecData.defaultKeyFrameRate"),
    Out<&V::doesReorder>("inCodecData.doesReorder"),
    Out<&V::notICMCodec>("inCodecData.notICMCodec"),
    Out<&V::codecSupportsYUVPixelFormat>("inCodecData.codecSupportsYUVPixelFormat"),
    Out<&V::codecPixelFormat>("inCodecData.codecPixelFormat"),
    Out<&V::supports8BitGrayscale>("inCodecData.supports8BitGrayscale"),
};

// Condition for the audioChannelsArray key: with an empty list that key is left out and the others
// are still written.
bool HasChannels(const A& a)
{
    return !a.audioChannelsArray.empty();
}

// codecID uses plain Out and stays unsigned, unlike subType and vendor in the video table.
const WriteField<A> kAudioCodecKeys[] = {
    Out<&A::codecID>("inAudioCodecData.codecID"),
    Out<&A::codecName>("inAudioCodecData.codecName"),
    Out<&A::hasSetup>("inAudioCodecData.hasSetup"),
    Out<&A::supportedSampleRateMin>("inAudioCodecData.supportedSampleRateMin"),
    Out<&A::supportedSampleRateMax>("inAudioCodecData.supportedSampleRateMax"),
    Out<&A::audioChannelsArray>("inAudioCodecData.audioChannelsArray")
        .When(&HasChannels, "only when the list is not empty"),
};

const WriteField<I> kExtensionKeys[] = {
    Out<&I::extension>("inImportableFileExtensionItem.extension"),
    Out<&I::description>("inImportableFileExtensionItem.description"),
};

// These keys start with the record's type name, without the "in" prefix of the other tables; the
// strings are what the client sees, so renaming a member must not change them.
const WriteField<C> kChunkingKeys[] = {
    Out<&C::mOutMaximumChunkSize>("QTCodecChunkingInfoResponse.mOutMaximumChunkSize"),
    Out<&C::mOutMaximumFrameSize>("QTCodecChunkingInfoResponse.mOutMaximumFrameSize"),
};
} // namespace

boost::any ToAny(const CodecData& v)
{
    return fields::WriteFields(kCodecKeys, v);
}
boost::any ToAny(const AudioCodecData& v)
{
    return fields::WriteFields(kAudioCodecKeys, v);
}
boost::any ToAny(const ImportableFileExtensionItem& v)
{
    return fields::WriteFields(kExtensionKeys, v);
}
boost::any ToAny(const QTCodecChunkingInfoResponse& v)
{
    return fields::WriteFields(kChunkingKeys, v);
}

// Lists the same tables the writers use; a new record type needs an entry here as well as its own
// ToAny.
std::vector<RecordDescription> DescribeCatalogueRecords()
{
    return {fields::Describe("CodecData", kCodecKeys), fields::Describe("AudioCodecData", kAudioCodecKeys),
            fields::Describe("ImportableFileExtensionItem", kExtensionKeys),
            fields::Describe("QTCodecChunkingInfoResponse", kChunkingKeys)};
}
} // namespace KestrelServer
