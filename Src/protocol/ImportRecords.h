#pragma once
// Replies of OpenMovieFromFile and GetExternalReferencesList. Bare keys, written only.
#include "protocol/RecordFields.h"
#include "tarncore/Guid.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/PixelAspectRatio.h"
#include "tarnmediatypes/PixelFormat.h"

#include <boost/any.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace KestrelServer
{
struct MovieVideoProperties
{
    int32_t Duration = 0;
    int32_t Scale = 0;
    int32_t SampleSize = 0;
    tarnmediatypes::PixelAspectRatio PAR = tarnmediatypes::kPixelAspectRatio_Unknown;
    int32_t FieldType = 0; // field-type code
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t PixelDepth = 0;
    int32_t PosterFrame = 0;
    uint32_t CodecFourCC = 0;
    std::vector<tarnmediatypes::PixelFormat> SupportedPixelFormats;
    bool CanBeReadAsNativePixelFormat = false;
    bool VideoCodecNotFound = false;
    bool HasPulldown = false;
    bool IsAdvancedPulldown = false;
    int32_t PulldownStartIndex = 0;
    int32_t CreationHours = 0;
    int32_t CreationMinutes = 0;
    int32_t CreationSeconds = 0;
    int32_t CreationDay = 0;
    int32_t CreationMonth = 0;
    int32_t CreationYear = 0;
};

struct MovieAudioProperties
{
    int32_t TrackCount = 0;
    int32_t ChannelCount = 0;
    int64_t Duration = 0;
    double SampleRate = 0.0;
    int32_t SDKSampleType = 0; // sample-type code
    uint32_t QTFormatID = 0;   // four-character code, written signed
    std::vector<int32_t> ChannelLayout;
};

// The text fields are UTF-8 already.
struct MovieTimecodeProperties
{
    bool HasTimecode = false;
    std::string OriginalTime;
    int32_t OriginalScale = 0;
    int32_t OriginalSampleSize = 0;
    std::string AlternateTime;
    int32_t AlternateScale = 0;
    int32_t AlternateSampleSize = 0;
    std::string OriginalReel;
    std::string AlternateReel;
    std::string LogComment;
};

// "Video" only with a positive width and height, "Audio" only with tracks, "Timecode" only when present.
struct MovieProperties
{
    MovieVideoProperties mVideo;
    MovieAudioProperties mAudio;
    MovieTimecodeProperties mTimecode;
};

// "MovieIdentifier" when the error code is 0, else "ImporterSDKErrorResult"; "MovieProperties" always.
struct OpenMovieResult
{
    tarncore::utility::Guid mMovieIdentifier;
    int32_t mImporterSDKErrorResult = 0; // an import result code
    MovieProperties mMovieProperties;
};

struct ExternalReferencesList
{
    std::vector<tarncore::utility::UTF16String> mExternalFileList; // paths
};

boost::any ToAny(const MovieVideoProperties& v);
boost::any ToAny(const MovieAudioProperties& v);
boost::any ToAny(const MovieTimecodeProperties& v);
boost::any ToAny(const MovieProperties& v);
boost::any ToAny(const OpenMovieResult& v);
boost::any ToAny(const ExternalReferencesList& v);

std::vector<RecordDescription> DescribeImportRecords();
} // namespace KestrelServer
