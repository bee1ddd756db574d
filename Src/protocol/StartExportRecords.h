#pragma once
// The settings of a movie export, sent with StartExport, and its markers and captions.
#include "Loomcraft/BinaryData.h"
#include "protocol/RecordFields.h"
#include "tarncore/Strings.h"

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

namespace KestrelServer
{
struct ExportMarkerData
{
    int64_t mTime = 0;     // ticks
    int64_t mDuration = 0; // ticks
    tarncore::utility::UTF16String mNameStr;
    tarncore::utility::UTF16String mCommentStr;
    tarncore::utility::UTF16String mChapterStr;
    tarncore::utility::UTF16String mHREFStr;
    tarncore::utility::UTF16String mTargetStr;
    int32_t mMarkerType = 0;
    int32_t mDVDMarkerType = 0;
};

struct ExportCaptionData
{
    int64_t mTime = 0; // ticks
    LC::BinaryData mData;
};

struct QTStartExportData
{
    tarncore::utility::UTF16String mFilePath;
    bool mExportVideo = false;
    bool mExportAudio = false;
    int64_t mExportStartTime = 0; // ticks
    int64_t mExportEndTime = 0;   // ticks
    int64_t mTicksPerSecond = 0;
    uint32_t mVideoCodecFourCC = 0;
    int32_t mVideoCodecQuality = 0;
    int32_t mVideoBitDepth = 0; // video depth code
    bool mUse8BitGrayscale = false;
    LC::BinaryData mVideoCodecPrefsData;
    bool mRenderAsDeepColor = false;
    bool mRenderAsPreview = false;
    bool m24pCompile = false;
    bool mDo24pSplitFrameEncode = false;
    int32_t mFramewellWidth = 0;
    int32_t mFramewellHeight = 0;
    int64_t mFramewellRate = 0; // ticks per frame
    int32_t mQTVideoTimescale = 0;
    int32_t mQTVideoSampleSize = 0;
    int32_t mQTPixelFormat = 0; // codec pixel-format code
    uint32_t mPMPixelFormat = 0;
    bool mUsingYUVPixelFormat = false;
    bool mUsingKnNativeFormat = false;
    bool mExpandStills = false;
    int32_t mKeyframeEveryNFrames = 0;
    bool mDoKeyframes = false;
    double mMaxBitrate = 0.0;
    bool mDoBitrate = false;
    bool mReorderFrames = false;
    int32_t mPixelAspectNum = 0;
    int32_t mPixelAspectDen = 0;
    int32_t mFieldType = 0;
    int64_t mVideoPosterFrameTickTime = 0;
    int32_t mAvidDNxHD_ProfileLevel = 0;
    uint32_t mAudioCodecFourCC = 0;
    int32_t mAudioFrameRate = 0; // samples per second
    int32_t mAudioNumChannels = 0;
    int32_t mAudioSampleType = 0;
    int32_t mAudioTrackLayout = 0;
    tarncore::utility::UTF16String mAudioTrackLayoutCustom;
    int32_t mChannelLayout = 0;
    int32_t mSamplesPerOutputBuffer = 0;
    int32_t mAudioBitrate = 0;
    std::vector<ExportMarkerData> mExportMarkers;
    std::vector<ExportCaptionData> mExportCaptions;
    bool mLegacyQTCodecsAndGamma = false;
    bool mPremulAlpha = false;
    uint32_t mAlphaMatteColor = 0;
    bool mInvertAlpha = false;
};

// Each requires an object (boost::bad_any_cast otherwise) and reads its keys in order; the two lists of
// the export settings are required arrays.
ExportMarkerData ExportMarkerDataFromAny(const boost::any& value);
ExportCaptionData ExportCaptionDataFromAny(const boost::any& value);
QTStartExportData QTStartExportDataFromAny(const boost::any& value);
// The value must hold an array; each element is read and appended in order.
void ExportMarkerArrayFromAny(const boost::any& value, std::vector<ExportMarkerData>& list);
void ExportCaptionArrayFromAny(const boost::any& value, std::vector<ExportCaptionData>& list);

std::vector<RecordDescription> DescribeStartExportRecords();
} // namespace KestrelServer
