#pragma once
// The Movie Toolbox's movies, tracks and media as they are read from movie files: opening a movie from a
// data reference, walking its tracks and media, sample descriptions and samples, times, edits, matrices
// and user data. Every routine leaves its result in GetMoviesError; a movie, track or media that this
// layer did not make (or that was disposed) is refused, never used.
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "QuickTime/QuickDraw.h"

#include <cstdint>

struct MovieRecord;
struct TrackRecord;
struct MediaRecord;
struct UserDataRecord;
using Movie = MovieRecord*;
using Track = TrackRecord*;
using Media = MediaRecord*;
using UserData = UserDataRecord*;

using TimeValue = int32_t;
using TimeScale = int32_t;
using TimeValue64 = int64_t;
using Str255 = unsigned char[256];

// a b u / c d v / x y w: the first two columns 16.16 fixed point, the third 2.30.
struct MatrixRecord
{
    Fixed matrix[3][3];
};

struct FixedPoint
{
    Fixed x = 0;
    Fixed y = 0;
};

// The fixed head of every sample description; the media's own fields follow it.
struct SampleDescription
{
    int32_t descSize = 0;
    int32_t dataFormat = 0;
    int32_t resvd1 = 0;
    int16_t resvd2 = 0;
    int16_t dataRefIndex = 0;
};
using SampleDescriptionPtr = SampleDescription*;
using SampleDescriptionHandle = SampleDescription**;

constexpr OSType VideoMediaType = FOUR_CHAR_CODE("vide");
constexpr OSType SoundMediaType = FOUR_CHAR_CODE("soun");
constexpr OSType TextMediaType = FOUR_CHAR_CODE("text");
constexpr OSType MPEGMediaType = FOUR_CHAR_CODE("MPEG");
constexpr OSType SpriteMediaType = FOUR_CHAR_CODE("sprt");
constexpr OSType TimeCodeMediaType = FOUR_CHAR_CODE("tmcd");
constexpr OSType TimeCode64MediaType = FOUR_CHAR_CODE("tc64");
constexpr OSType VisualMediaCharacteristic = FOUR_CHAR_CODE("eyes");
constexpr OSType AudioMediaCharacteristic = FOUR_CHAR_CODE("ears");
constexpr OSType kTrackReferenceChapterList = FOUR_CHAR_CODE("chap");
constexpr OSType kTrackReferenceTimeCode = FOUR_CHAR_CODE("tmcd");

// Data reference types.
constexpr OSType AliasDataHandlerSubType = FOUR_CHAR_CODE("alis");
constexpr OSType URLDataHandlerSubType = FOUR_CHAR_CODE("url ");

enum : long
{
    newMovieActive = 1L << 0,
    newMovieDontResolveDataRefs = 1L << 1,
    newMovieDontAskUnresolvedDataRefs = 1L << 2,
};

// GetMovieIndTrackType's flags.
enum : long
{
    movieTrackMediaType = 1L << 0,
    movieTrackCharacteristic = 1L << 1,
    movieTrackEnabledOnly = 1L << 2,
};

// The interesting-time flags.
enum : short
{
    nextTimeMediaSample = 1 << 0,
    nextTimeMediaEdit = 1 << 1,
    nextTimeTrackEdit = 1 << 2,
    nextTimeSyncSample = 1 << 3,
    nextTimeStep = 1 << 4,
    nextTimeEdgeOK = 1 << 14,
};

// GetMediaDataRef's attributes.
enum : long
{
    dataRefSelfReference = 1L << 0,
    dataRefWasNotResolved = 1L << 1,
};

// A sample that is not a sync sample.
enum : short
{
    mediaSampleNotSync = 1 << 0,
};

// Path styles of QTNewDataReferenceFromFullPath.
enum : long
{
    kQTNativeDefaultPathStyle = -1,
    kQTPOSIXPathStyle = 0,
};

enum : OSErr
{
    ioErr = -36,
    bdNamErr = -37,
    eofErr = -39,
    fnfErr = -43,
    couldNotResolveDataRef = -2000,
    badImageDescription = -2001,
    invalidMedia = -2008,
    invalidTrack = -2009,
    invalidMovie = -2010,
    invalidSampleTable = -2011,
    invalidDataRef = -2012,
    invalidTime = -2015,
    userDataItemNotFound = -2026,
    badTrackIndex = -2028,
    invalidSampleNum = -2037,
    invalidSampleDescIndex = -2039,
    noMovieFound = -2048,
    badDataRefIndex = -2050,
};

// A data reference to the file at `path` (UTF-8, an absolute POSIX path) for NewMovieFromDataRef. The
// caller disposes the handle. The path need not exist yet.
OSErr QTNewDataReferenceFromFullPath(const char* path, long pathStyle, long flags, Handle* outDataRef,
                                     OSType* outDataRefType);

// Opens the movie that the data reference names. Whatever the file is called, its contents decide how it
// is read. Media in other files are followed through their data references; a reference that cannot be
// resolved (a missing file, or a network location, which is never followed) fails the open with
// couldNotResolveDataRef. On any error no movie is handed out.
OSErr NewMovieFromDataRef(Movie* theMovie, short flags, short* id, Handle dataRef, OSType dataRefType);
void DisposeMovie(Movie theMovie);

void StopMovie(Movie theMovie);
void GoToBeginningOfMovie(Movie theMovie);
TimeScale GetMovieTimeScale(Movie theMovie);
// Movie times (durations, edits, poster) are re-expressed in the new scale.
void SetMovieTimeScale(Movie theMovie, TimeScale timeScale);
TimeValue GetMovieDuration(Movie theMovie);
TimeValue GetMoviePosterTime(Movie theMovie);
void GetMovieBox(Movie theMovie, Rect* boxRect);
// Scales the movie's matrix so that its tracks fill the box.
void SetMovieBox(Movie theMovie, const Rect* boxRect);
void GetMovieMatrix(Movie theMovie, MatrixRecord* matrix);
UserData GetMovieUserData(Movie theMovie);

long GetMovieTrackCount(Movie theMovie);
// 1-based; null outside the movie's tracks.
Track GetMovieIndTrack(Movie theMovie, long index);
// The index-th track (1-based) whose media type is `trackType` (movieTrackMediaType), optionally enabled
// only.
Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags);
Movie GetTrackMovie(Track theTrack);

Boolean GetTrackEnabled(Track theTrack);
void SetTrackEnabled(Track theTrack, Boolean isEnabled);
// 8.8 fixed point.
short GetTrackVolume(Track theTrack);
// 16.16 fixed point.
void GetTrackDimensions(Track theTrack, Fixed* width, Fixed* height);
void GetTrackMatrix(Track theTrack, MatrixRecord* matrix);
// The track's matrix followed by the movie's.
void GetTrackDisplayMatrix(Track theTrack, MatrixRecord* matrix);
TimeValue GetTrackDuration(Track theTrack);
// The index-th (1-based) track that this track refers to with references of `refType`, or null.
Track GetTrackReference(Track theTrack, OSType refType, long index);
long GetTrackReferenceCount(Track theTrack, OSType refType);
UserData GetTrackUserData(Track theTrack);
// The media time that plays at `value` of the track's time (movie scale); -1 inside an empty edit or
// outside the track.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack);
// The next time after `time` (or at it, with nextTimeEdgeOK) where a media sample or, with
// nextTimeStep, a frame begins; -1 when there is none. Times in the movie's scale; rate 16.16, forward.
void GetTrackNextInterestingTime(Track theTrack, short interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration);
// The same over the movie's enabled tracks that have one of the media characteristics.
void GetMovieNextInterestingTime(Movie theMovie, short interestingTimeFlags, short numMediaTypes,
                                 const OSType* whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration);

Media GetTrackMedia(Track theTrack);
Track GetMediaTrack(Media theMedia);
// Either out argument may be null; the name is a Pascal string.
void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName,
                                OSType* creatorManufacturer);
TimeScale GetMediaTimeScale(Media theMedia);
TimeValue GetMediaDuration(Media theMedia);
long GetMediaSampleCount(Media theMedia);
long GetMediaSampleDescriptionCount(Media theMedia);
// Resizes `descH` to the index-th (1-based) description. A video description is an ImageDescription in
// this machine's byte order followed by its extensions as stored (big-endian atoms, idSize covering
// them); other descriptions are a SampleDescription head in this machine's byte order followed by the
// media's fields as stored.
void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH);
// The media time where sample `sampleNum` (1-based) starts, and its duration.
void SampleNumToMediaTime(Media theMedia, long sampleNum, TimeValue* sampleTime, TimeValue* sampleDuration);
// Reads the sample that plays at media time `time` into `dataOut` (resized to it; may be null to ask
// only). One sample is read at a time.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long* sampleDescriptionIndex,
                     long maxNumberOfSamples, long* numberOfSamples, short* sampleFlags);
// As GetMediaSample, with the sample's bytes read straight into `dataOut` (null to ask only), which holds
// `maxDataSize` bytes: a larger sample is not read (paramErr), and a sample that cannot be read leaves
// what `dataOut` holds undefined. Times are 64-bit.
OSErr GetMediaSample2(Media theMedia, uint8_t* dataOut, ByteCount maxDataSize, ByteCount* size,
                      TimeValue64 decodeTime, TimeValue64* sampleDecodeTime, TimeValue64* decodeDuration,
                      SampleDescriptionHandle sampleDescriptionH, long* sampleDescriptionIndex,
                      long maxNumberOfSamples, long* numberOfSamples, short* sampleFlags);
short GetMediaDataRefCount(Media theMedia, short* count);
// The index-th (1-based) data reference: a new handle with its data (the caller disposes it), its type
// and its attributes (dataRefSelfReference, dataRefWasNotResolved). Any out argument may be null.
OSErr GetMediaDataRef(Media theMedia, short index, Handle* dataRef, OSType* dataRefType,
                      long* dataRefAttributes);

// An image description's index-th (1-based) extension of type idType, as a new handle holding exactly the
// extension's bytes after its header. Extensions whose size runs past the description are not found.
OSErr GetImageDescriptionExtension(ImageDescriptionHandle idh, Handle* extension, long idType, long index);
OSErr CountImageDescriptionExtensionType(ImageDescriptionHandle idh, long idType, long* count);

// User data: items of one type are counted and numbered from 1.
short CountUserDataType(UserData theUserData, OSType udType);
// Replaces `data`'s contents with the item's bytes.
OSErr GetUserDataItem(UserData theUserData, void* data, long size, OSType udType, long index);
OSErr GetUserData(UserData theUserData, Handle data, OSType udType, long index);
// The text of an international text item ('\xA9' types): its region code's entry, or the first.
OSErr GetUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag);

// Matrices.
enum : short
{
    identityMatrixType = 0,
    translateMatrixType = 1,
    scaleMatrixType = 2,
    scaleTranslateMatrixType = 3,
    linearMatrixType = 4,
    linearTranslateMatrixType = 5,
    perspectiveMatrixType = 6,
};
void SetIdentityMatrix(MatrixRecord* matrix);
short GetMatrixType(const MatrixRecord* m);
// An error (and the points untouched) when a point cannot be transformed.
OSErr TransformFixedPoints(const MatrixRecord* m, FixedPoint* fpt, long count);
