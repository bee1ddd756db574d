/*
 * Reads the settings of a movie export from a value tree into plain structs.
 * QTStartExportDataFromAny runs one key table over the object; most rows use the reader of the
 * field's type, while the marker and caption rows call functions that walk an array and read each
 * element with its own table. A missing scalar key gives a default, but a missing list or a value
 * of the wrong kind where an object or array is needed throws boost::bad_any_cast. The same tables
 * produce the key descriptions.
 */
#include "protocol/StartExportRecords.h"

namespace KestrelServer
{
namespace
{
using fields::In;
using fields::ReadField;
using D = QTStartExportData;
using M = ExportMarkerData;
using C = ExportCaptionData;

// Every array element repeats the full "ExportMarkerData." prefix in its keys; a bare "mTime"
// would not match and the field would get its absent-key default.
const ReadField<M> kMarkerKeys[] = {
    In<&M::mTime>("ExportMarkerData.mTime"),
    In<&M::mDuration>("ExportMarkerData.mDuration"),
    In<&M::mNameStr>("ExportMarkerData.mNameStr"),
    In<&M::mCommentStr>("ExportMarkerData.mCommentStr"),
    In<&M::mChapterStr>("ExportMarkerData.mChapterStr"),
    In<&M::mHREFStr>("ExportMarkerData.mHREFStr"),
    In<&M::mTargetStr>("ExportMarkerData.mTargetStr"),
    In<&M::mMarkerType>("ExportMarkerData.mMarkerType"),
    In<&M::mDVDMarkerType>("ExportMarkerData.mDVDMarkerType"),
};

const ReadField<C> kCaptionKeys[] = {
    In<&C::mTime>("ExportCaptionData.mTime"),
    In<&C::mData>("ExportCaptionData.mData"),
};

// An absent list counts as a value of the wrong kind.
const boost::any& Required(const Object& o, const char* key)
{
    // A null pointer stands for the absent key and has to be caught before the dereference below.
    // ArrayFromAny throws the same exception type for a value that is not an array, so callers
    // meet one kind of failure for both cases.
    ValuePtr v = tarncore::serialization::GetVariantInObject(o, key);
    if (!v)
        throw boost::bad_any_cast();
    return *v;
}

// Has the signature of ReadField's read pointer, so it can sit in the table beside the generated
// readers. It appends to the list instead of replacing it, which relies on the record starting out
// with an empty one.
void ReadMarkers(const Object& o, const char* key, D& d)
{
    ExportMarkerArrayFromAny(Required(o, key), d.mExportMarkers);
}
void ReadCaptions(const Object& o, const char* key, D& d)
{
    ExportCaptionArrayFromAny(Required(o, key), d.mExportCaptions);
}

// The two list rows are spelled out as plain initialisers because Reader has no specialisation for
// vectors of markers or captions. Their last two strings only describe the key; the "required"
// rule itself is enforced by Required, inside the read functions. A new scalar setting needs a
// struct member and one In row here, with a member type that Reader supports.
const ReadField<D> kStartExportKeys[] = {
    In<&D::mFilePath>("inStartExportData.mFilePath"),
    In<&D::mExportVideo>("inStartExportData.mExportVideo"),
    In<&D::mExportAudio>("inStartExportData.mExportAudio"),
    In<&D::mExportStartTime>("inStartExportData.mExportStartTime"),
    In<&D::mExportEndTime>("inStartExportData.mExportEndTime"),
    In<&D::mTicksPerSecond>("inStartExportData.mTicksPerSecond"),
    In<&D::mVideoCodecFourCC>("inStartExportData.mVideoCodecFourCC"),
    In<&D::mVideoCodecQuality>("inStartExportData.mVideoCodecQuality"),
    In<&D::mVideoBitDepth>("inStartExportData.mVideoBitDepth"),
    In<&D::mUse8BitGrayscale>("inStartExportData.mUse8BitGrayscale"),
    In<&D::mVideoCodecPrefsData>("inStartExportData.mVideoCodecPrefsData"),
    In<&D::mRenderAsDeepColor>("inStartExportData.mRenderAsDeepColor"),
    In<&D::mRenderAsPreview>("inStartExportData.mRenderAsPreview"),
    In<&D::m24pCompile>("inStartExportData.m24pCompile"),
    In<&D::mDo24pSplitFrameEncode>("inStartExportData.mDo24pSplitFrameEncode"),
    In<&D::mFramewellWidth>("inStartExportData.mFramewellWidth"),
    In<&D::mFramewellHeight>("inStartExportData.mFramewellHeight"),
    In<&D::mFramewellRate>("inStartExportData.mFramewellRate"),
    In<&D::mQTVideoTimescale>("inStartExportData.mQTVideoTimescale"),
    In<&D::mQTVideoSampleSize>("inStartExportData.mQTVideoSampleSize"),
    In<&D::mQTPixelFormat>("inStartExportData.mQTPixelFormat"),
    In<&D::mPMPixelFormat>("inStartExportData.mPMPixelFormat"),
    In<&D::mUsingYUVPixelFormat>("inStartExportData.mUsingYUVPixelFormat"),
    In<&D::mUsingKnNativeFormat>("inStartExportData.mUsingKnNativeFormat"),
    In<&D::mExpandStills>("inStartExportData.mExpandStills"),
    In<&D::mKeyframeEveryNFrames>("inStartExportData.mKeyframeEveryNFrames"),
    In<&D::mDoKeyframes>("inStartExportData.mDoKeyframes"),
    In<&D::mMaxBitrate>("inStartExportData.mMaxBitrate"),
    In<&D::mDoBitrate>("inStartExportData.mDoBitrate"),
    In<&D::mReorderFrames>("inStartExportData.mReorderFrames"),
    In<&D::mPixelAspectNum>("inStartExportData.mPixelAspectNum"),
    In<&D::mPixelAspectDen>("inStartExportData.mPixelAspectDen"),
    In<&D::mFieldType>("inStartExportData.mFieldType"),
    In<&D::mVideoPosterFrameTickTime>("inStartExportData.mVideoPosterFrameTickTime"),
    In<&D::mAvidDNxHD_ProfileLevel>("inStartExportData.mAvidDNxHD_ProfileLevel"),
    In<&D::mAudioCodecFourCC>("inStartExportData.mAudioCodecFourCC"),
    In<&D::mAudioFrameRate>("inStartExportData.mAudioFrameRate"),
    In<&D::mAudioNumChannels>("inStartExportData.mAudioNumChannels"),
    In<&D::mAudioSampleType>("inStartExportData.mAudioSampleType"),
    In<&D::mAudioTrackLayout>("inStartExportData.mAudioTrackLayout"),
    In<&D::mAudioTrackLayoutCustom>("inStartExportData.mAudioTrackLayoutCustom"),
    In<&D::mChannelLayout>("inStartExportData.mChannelLayout"),
    In<&D::mSamplesPerOutputBuffer>("inStartExportData.mSamplesPerOutputBuffer"),
    In<&D::mAudioBitrate>("inStartExportData.mAudioBitrate"),
    {"inStartExportData.mExportMarkers", &ReadMarkers, "array of ExportMarkerData objects", "required"},
    {"inStartExportData.mExportCaptions", &ReadCaptions, "array of ExportCaptionData objects", "required"},
    In<&D::mLegacyQTCodecsAndGamma>("inStartExportData.mLegacyQTCodecsAndGamma"),
    In<&D::mPremulAlpha>("inStartExportData.mPremulAlpha"),
    In<&D::mAlphaMatteColor>("inStartExportData.mAlphaMatteColor"),
    In<&D::mInvertAlpha>("inStartExportData.mInvertAlpha"),
};

// Casting to a const reference avoids copying the array, and throws when the value holds another
// type. The result is valid only as long as the value passed in.
const Array& ArrayFromAny(const boost::any& value)
{
    return boost::any_cast<const Array&>(value);
}
} // namespace

ExportMarkerData ExportMarkerDataFromAny(const boost::any& value)
{
    // Starts from a fresh record, so nothing carries over from one array element to the next.
    ExportMarkerData marker;
    fields::ReadFields(ObjectFromAny(value), kMarkerKeys, marker);
    return marker;
}

ExportCaptionData ExportCaptionDataFromAny(const boost::any& value)
{
    ExportCaptionData caption;
    fields::ReadFields(ObjectFromAny(value), kCaptionKeys, caption);
    return caption;
}

void ExportMarkerArrayFromAny(const boost::any& value, std::vector<ExportMarkerData>& list)
{
    // A null element is passed on as an empty value, which is no object and so throws instead of
    // being skipped. For an array of one good marker and one null, the first marker is already in
    // the list when the exception leaves.
    for (const ValuePtr& element : ArrayFromAny(value))
        list.push_back(ExportMarkerDataFromAny(element ? *element : boost::any()));
}

void ExportCaptionArrayFromAny(const boost::any& value, std::vector<ExportCaptionData>& list)
{
    // Null elements are handled as for markers: they end the read with an exception, leaving the
    // captions before them in the list.
    for (const ValuePtr& element : ArrayFromAny(value))
        list.push_back(ExportCaptionDataFromAny(element ? *element : boost::any()));
}

QTStartExportData QTStartExportDataFromAny(const boost::any& value)
{
    // The record is local, so an exception from a list discards everything read so far and the
    // caller never sees partial settings. An object with just the two list keys, both empty
    // arrays, is enough to succeed and leaves every other field at its default.
    QTStartExportData data;
    fields::ReadFields(ObjectFromAny(value), kStartExportKeys, data);
    return data;
}

// The export settings are listed under a name qualified with the namespace, while the marker and
// caption records use bare names.
std::vector<RecordDescription> DescribeStartExportRecords()
{
    return {fields::Describe("KestrelServer::QTStartExportData", kStartExportKeys),
            fields::Describe("ExportMarkerData", kMarkerKeys),
            fields::Describe("ExportCaptionData", kCaptionKeys)};
}
} // namespace KestrelServer
