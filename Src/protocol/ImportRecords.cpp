/*
 * Builds the value trees for an opened movie and for a list of external references.
 * OpenMovieResult nests MovieProperties, which nests the video, audio and timecode parts, and each
 * level is written by its own ToAny from its own key table. Small predicates attached to the rows
 * leave out parts that the movie lacks and choose between identifier and error code.
 * DescribeImportRecords reports the same tables together with their condition texts.
 */
#include "protocol/ImportRecords.h"

namespace KestrelServer
{
namespace
{
using fields::Out;
using fields::OutSigned;
using fields::WriteField;
using V = MovieVideoProperties;
using A = MovieAudioProperties;
using T = MovieTimecodeProperties;
using P = MovieProperties;
using R = OpenMovieResult;
using X = ExternalReferencesList;

// These rows have no conditions, because HasVideo decides one level up whether the whole object
// appears. Written on its own through ToAny, a video record gives all its keys, zeros included.
const WriteField<V> kVideoKeys[] = {
    Out<&V::Duration>("Duration"),
    Out<&V::Scale>("Scale"),
    Out<&V::SampleSize>("SampleSize"),
    Out<&V::PAR>("PAR"),
    Out<&V::FieldType>("FieldType"),
    Out<&V::Width>("Width"),
    Out<&V::Height>("Height"),
    Out<&V::PixelDepth>("PixelDepth"),
    Out<&V::PosterFrame>("PosterFrame"),
    Out<&V::CodecFourCC>("CodecFourCC"),
    Out<&V::SupportedPixelFormats>("SupportedPixelFormats"),
    Out<&V::CanBeReadAsNativePixelFormat>("CanBeReadAsNativePixelFormat"),
    Out<&V::VideoCodecNotFound>("VideoCodecNotFound"),
    Out<&V::HasPulldown>("HasPulldown"),
    Out<&V::IsAdvancedPulldown>("IsAdvancedPulldown"),
    Out<&V::PulldownStartIndex>("PulldownStartIndex"),
    Out<&V::CreationHours>("CreationHours"),
    Out<&V::CreationMinutes>("CreationMinutes"),
    Out<&V::CreationSeconds>("CreationSeconds"),
    Out<&V::CreationDay>("CreationDay"),
    Out<&V::CreationMonth>("CreationMonth"),
    Out<&V::CreationYear>("CreationYear"),
};

// QTFormatID is cast to int32_t before writing, so a code with its top bit set comes out negative:
// 0xFFFFFFFE is written as -2.
const WriteField<A> kAudioKeys[] = {
    Out<&A::TrackCount>("TrackCount"),       Out<&A::ChannelCount>("ChannelCount"),
    Out<&A::Duration>("Duration"),           Out<&A::SampleRate>("SampleRate"),
    Out<&A::SDKSampleType>("SDKSampleType"), OutSigned<&A::QTFormatID>("QTFormatID"),
    Out<&A::ChannelLayout>("ChannelLayout"),
};

bool HasTimecode(const T& t)
{
    return t.HasTimecode;
}
// This text only feeds the key listing; the predicate beside it decides what is written, so a
// change to one needs a matching change to the other.
constexpr const char* kWhenTimecode = "only when HasTimecode is true";

// The HasTimecode row is unconditional, so a record without timecode written on its own gives an
// object with that one key set to false.
const WriteField<T> kTimecodeKeys[] = {
    Out<&T::HasTimecode>("HasTimecode"),
    Out<&T::OriginalTime>("OriginalTime").When(&HasTimecode, kWhenTimecode),
    Out<&T::OriginalScale>("OriginalScale").When(&HasTimecode, kWhenTimecode),
    Out<&T::OriginalSampleSize>("OriginalSampleSize").When(&HasTimecode, kWhenTimecode),
    Out<&T::AlternateTime>("AlternateTime").When(&HasTimecode, kWhenTimecode),
    Out<&T::AlternateScale>("AlternateScale").When(&HasTimecode, kWhenTimecode),
    Out<&T::AlternateSampleSize>("AlternateSampleSize").When(&HasTimecode, kWhenTimecode),
    Out<&T::OriginalReel>("OriginalReel").When(&HasTimecode, kWhenTimecode),
    Out<&T::AlternateReel>("AlternateReel").When(&HasTimecode, kWhenTimecode),
    Out<&T::LogComment>("LogComment").When(&HasTimecode, kWhenTimecode),
};

// Both sizes are signed and both must be positive: 1920 by 0 or -1 by 1080 drops the whole "Video"
// object.
bool HasVideo(const P& p)
{
    return p.mVideo.Width > 0 && p.mVideo.Height > 0;
}
bool HasAudio(const P& p)
{
    return p.mAudio.TrackCount > 0;
}
bool HasTimecodePart(const P& p)
{
    return p.mTimecode.HasTimecode;
}

// Each row calls the ToAny overload of its part, found through the part's namespace when the
// template is instantiated, so the structs and their overloads must stay in the same namespace. If
// all three predicates fail, the result is an empty object, not a missing one.
const WriteField<P> kPropertiesKeys[] = {
    Out<&P::mVideo>("Video").When(&HasVideo, "only when Width > 0 and Height > 0 (signed)"),
    Out<&P::mAudio>("Audio").When(&HasAudio, "only when TrackCount > 0 (signed)"),
    Out<&P::mTimecode>("Timecode").When(&HasTimecodePart, "only when HasTimecode is true"),
};

// Exact opposite of Failed below, so every reply carries either the identifier or the error code
// and never both.
bool Opened(const R& r)
{
    return r.mImporterSDKErrorResult == 0;
}
bool Failed(const R& r)
{
    return r.mImporterSDKErrorResult != 0;
}

// With an error result of -5 the reply has "ImporterSDKErrorResult" and "MovieProperties" but no
// "MovieIdentifier".
const WriteField<R> kOpenResultKeys[] = {
    Out<&R::mMovieIdentifier>("MovieIdentifier").When(&Opened, "only when ImporterSDKErrorResult is 0"),
    Out<&R::mImporterSDKErrorResult>("ImporterSDKErrorResult").When(&Failed, "only when it is not 0"),
    Out<&R::mMovieProperties>("MovieProperties"),
};

// Unlike the other keys here, this one has an "in" prefix. It is written even when the list is
// empty.
const WriteField<X> kExternalReferencesKeys[] = {
    Out<&X::mExternalFileList>("inExternalFileList"),
};
} // namespace

boost::any ToAny(const MovieVideoProperties& v)
{
    return fields::WriteFields(kVideoKeys, v);
}
boost::any ToAny(const MovieAudioProperties& v)
{
    return fields::WriteFields(kAudioKeys, v);
}
boost::any ToAny(const MovieTimecodeProperties& v)
{
    return fields::WriteFields(kTimecodeKeys, v);
}
boost::any ToAny(const MovieProperties& v)
{
    return fields::WriteFields(kPropertiesKeys, v);
}
boost::any ToAny(const OpenMovieResult& v)
{
    return fields::WriteFields(kOpenResultKeys, v);
}
boost::any ToAny(const ExternalReferencesList& v)
{
    return fields::WriteFields(kExternalReferencesKeys, v);
}

std::vector<RecordDescription> DescribeImportRecords()
{
    return {fields::Describe("OpenMovieResult", kOpenResultKeys),
            fields::Describe("MovieProperties", kPropertiesKeys),
            fields::Describe("MovieVideoProperties", kVideoKeys),
            fields::Describe("MovieAudioProperties", kAudioKeys),
            fields::Describe("MovieTimecodeProperties", kTimecodeKeys),
            fields::Describe("ExternalReferencesList", kExternalReferencesKeys)};
}
} // namespace KestrelServer
