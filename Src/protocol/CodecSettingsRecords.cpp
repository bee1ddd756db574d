/*
 * Reads codec-settings, dialog, chunking and trim requests from the value tree, and writes the
 * first two records back as replies. Tables tie each member to its key; the FromAny functions run
 * the read tables over an object, and the ToAny overloads run the write tables over a record.
 * Records that travel both ways have two tables, whose keys have to stay the same.
 */
#include "protocol/CodecSettingsRecords.h"

#include <utility>

namespace KestrelServer
{
namespace
{
using fields::In;
using fields::Out;
using fields::ReadField;
using fields::WriteField;
using CS = KestrelConvertCodecSettingsData;
using VD = KestrelVideoCodecDialogData;
using CR = QTCodecChunkingInfoRequest;
using TP = TrimMovieParams;

// The mOut fields are read too, so values the client sends in them reach the record before the
// conversion fills them in.
const ReadField<CS> kConvertSettingsReadKeys[] = {
    In<&CS::mInIsVideoCodec>("inConvertSettings.mInIsVideoCodec"),
    In<&CS::mInCodecFourCC>("inConvertSettings.mInCodecFourCC"),
    In<&CS::mInQTAtomContainer>("inConvertSettings.mInQTAtomContainer"),
    In<&CS::mOutCodecSettings>("inConvertSettings.mOutCodecSettings"),
    In<&CS::mOutConvertSettingsResultCode>("inConvertSettings.mOutConvertSettingsResultCode"),
};
// Mirrors the read table key for key; a field added to only one of them would be lost in one
// direction.
const WriteField<CS> kConvertSettingsWriteKeys[] = {
    Out<&CS::mInIsVideoCodec>("inConvertSettings.mInIsVideoCodec"),
    Out<&CS::mInCodecFourCC>("inConvertSettings.mInCodecFourCC"),
    Out<&CS::mInQTAtomContainer>("inConvertSettings.mInQTAtomContainer"),
    Out<&CS::mOutCodecSettings>("inConvertSettings.mOutCodecSettings"),
    Out<&CS::mOutConvertSettingsResultCode>("inConvertSettings.mOutConvertSettingsResultCode"),
};

// mWasCancelled starts as true in a new record, but reading replaces it even when the key is
// absent, so a request's value says nothing about the dialog's outcome.
const ReadField<VD> kDialogReadKeys[] = {
    In<&VD::mVideoCodecFourCC>("inVideoCodecDialogData.mVideoCodecFourCC"),
    In<&VD::mWasCancelled>("inVideoCodecDialogData.mWasCancelled"),
    In<&VD::mVideoCodecPrivateData>("inVideoCodecDialogData.mVideoCodecPrivateData"),
};
const WriteField<VD> kDialogWriteKeys[] = {
    Out<&VD::mVideoCodecFourCC>("inVideoCodecDialogData.mVideoCodecFourCC"),
    Out<&VD::mWasCancelled>("inVideoCodecDialogData.mWasCancelled"),
    Out<&VD::mVideoCodecPrivateData>("inVideoCodecDialogData.mVideoCodecPrivateData"),
};

// Only a read table: the answer to this request is a separate record with its own keys.
const ReadField<CR> kChunkingReadKeys[] = {
    In<&CR::mInCodecFourCC>("QTCodecChunkingInfoRequest.mInCodecFourCC"),
    In<&CR::mInFrameRateTicks>("QTCodecChunkingInfoRequest.mInFrameRateTicks"),
    In<&CR::mInWidth>("QTCodecChunkingInfoRequest.mInWidth"),
    In<&CR::mInHeight>("QTCodecChunkingInfoRequest.mInHeight"),
};

// These keys are bare names without a record prefix. TrimIn and Duration count units of 1/Scale
// second: with a Scale of 25, a TrimIn of 50 starts two seconds in and a Duration of 100 keeps
// four seconds.
const ReadField<TP> kTrimReadKeys[] = {
    In<&TP::TrimIn>("TrimIn"),         In<&TP::Duration>("Duration"), In<&TP::Scale>("Scale"),
    In<&TP::SampleSize>("SampleSize"), In<&TP::Source>("Source"),     In<&TP::Destination>("Destination"),
};
} // namespace

// The value is checked to be an object before any field is read, so a wrong type throws without
// returning a half-read record.
KestrelConvertCodecSettingsData KestrelConvertCodecSettingsDataFromAny(const boost::any& value)
{
    KestrelConvertCodecSettingsData data;
    fields::ReadFields(ObjectFromAny(value), kConvertSettingsReadKeys, data);
    return data;
}

KestrelVideoCodecDialogData KestrelVideoCodecDialogDataFromAny(const boost::any& value)
{
    KestrelVideoCodecDialogData data;
    fields::ReadFields(ObjectFromAny(value), kDialogReadKeys, data);
    return data;
}

QTCodecChunkingInfoRequest QTCodecChunkingInfoRequestFromAny(const boost::any& value)
{
    QTCodecChunkingInfoRequest request;
    fields::ReadFields(ObjectFromAny(value), kChunkingReadKeys, request);
    return request;
}

// Checks only the form of the request. Ranges are left to the trim itself, which refuses a Scale
// of 0 or less.
TrimMovieParams TrimMovieParamsFromAny(const boost::any& value)
{
    TrimMovieParams params;
    fields::ReadFields(ObjectFromAny(value), kTrimReadKeys, params);
    return params;
}

// Writes the input fields back along with the results, so the reply repeats what was asked.
boost::any ToAny(const KestrelConvertCodecSettingsData& v)
{
    return fields::WriteFields(kConvertSettingsWriteKeys, v);
}
// A reply record whose outcome was never filled in goes out as cancelled, because mWasCancelled is
// constructed as true.
boost::any ToAny(const KestrelVideoCodecDialogData& v)
{
    return fields::WriteFields(kDialogWriteKeys, v);
}

// Records with two tables appear twice under one name, first for reading and then for writing; the
// chunking and trim requests appear once, as they are only read.
std::vector<RecordDescription> DescribeCodecSettingsRecords()
{
    return {fields::Describe("KestrelServer::KestrelConvertCodecSettingsData", kConvertSettingsReadKeys),
            fields::Describe("KestrelServer::KestrelConvertCodecSettingsData", kConvertSettingsWriteKeys),
            fields::Describe("KestrelServer::KestrelVideoCodecDialogData", kDialogReadKeys),
            fields::Describe("KestrelServer::KestrelVideoCodecDialogData", kDialogWriteKeys),
            fields::Describe("KestrelServer::QTCodecChunkingInfoRequest", kChunkingReadKeys),
            fields::Describe("KestrelServer::TrimMovieParams", kTrimReadKeys)};
}
} // namespace KestrelServer
