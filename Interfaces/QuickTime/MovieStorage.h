#pragma once
// Writing movies: new movies in storage, tracks and media made and edited, samples added, movies saved,
// updated, reopened and flattened into new files; data handlers and sample tables for writers that place
// samples themselves; user data, text and timecode media written.
#include "QuickTime/Components.h"
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/QTAtoms.h"
#include "QuickTime/QuickDraw.h"
#include "QuickTime/TimeCodeMedia.h"

#include <cstdint>

// A data handler: the open file behind a movie's storage or a media's samples.
struct DataHandlerRecord;
using DataHandler = DataHandlerRecord*;

// A table of sample references (offsets, sizes, times, flags, descriptions) to be added to a media.
struct QTSampleTableRecord;
using QTMutableSampleTableRef = QTSampleTableRecord*;
using QTSampleTableRef = QTSampleTableRecord*;

using ScriptCode = short;
using UInt8 = uint8_t;
using ItemCount = unsigned long;
// mediaSampleNotSync (MovieToolbox.h) is the one flag this layer knows.
using MediaSampleFlags = uint32_t;

enum : OSErr
{
    dskFulErr = -34,
    dupFNErr = -48,
    // Something other than a file (a folder, a device, a FIFO, a socket) stands at the path.
    notAFileErr = -1302,
    // Samples for a movie file whose storage is not open.
    dataNotOpenForWrite = -2042,
};

enum : long
{
    createMovieFileDeleteCurFile = 1L << 31,
    createMovieFileDontCreateResFile = 1L << 28,
};

enum : long
{
    flattenAddMovieToDataFork = 1L << 0,
    flattenForceMovieResourceBeforeMovieData = 1L << 6,
};

// OpenMovieStorage's flags.
enum : long
{
    kDataHCanRead = 1L << 0,
    kDataHCanWrite = 1L << 3,
};

// A Windows-style path: drive-letter and backslash paths are taken apart into this machine's form; a POSIX
// path is taken as it is.
enum : long
{
    kQTWindowsPathStyle = 2,
};

// SetTrackLoadSettings' hints.
enum : long
{
    hintsHighQuality = 1L << 8,
};

// Data references from paths and URLs, and back. A data reference of a file is an 'alis' one; a self
// reference (empty handle) names no file and has no path.
OSErr QTNewDataReferenceFromFullPathCFString(CFStringRef filePath, long pathStyle, UInt32 flags,
                                             Handle* outDataRef, OSType* outDataRefType);
// Only file URLs make a data reference; any other scheme is paramErr.
OSErr QTNewDataReferenceFromCFURL(CFURLRef url, UInt32 flags, Handle* outDataRef, OSType* outDataRefType);
OSErr QTGetDataReferenceFullPathCFString(Handle dataRef, OSType dataRefType, long pathStyle,
                                         CFStringRef* outPath);

// Movie storage: a movie file written as samples arrive. CreateMovieStorage makes the file (an existing one
// only with createMovieFileDeleteCurFile) and a new empty movie whose media keep their samples in it. Each
// AddMovieToStorage/UpdateMovieInStorage leaves the file a complete movie of every sample added so far.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType creator, ScriptCode scriptTag,
                         long createMovieFileFlags, DataHandler* outDataHandler, Movie* newMovie);
// Reopens a saved movie file so that further samples and updates go into it.
OSErr OpenMovieStorage(Handle dataRef, OSType dataRefType, long flags, DataHandler* outDataHandler);
OSErr CloseMovieStorage(DataHandler dh);
OSErr AddMovieToStorage(Movie theMovie, DataHandler dh);
OSErr UpdateMovieInStorage(Movie theMovie, DataHandler dh);
// Writes a new self-contained file holding every sample the movie plays, its movie atom ahead of the
// samples with flattenForceMovieResourceBeforeMovieData, and opens the new movie on it. An existing file is
// replaced; the movie's own file or one its media are read from is refused (paramErr). Null on failure
// (GetMoviesError tells why), and then no file is left behind.
Movie FlattenMovieDataToDataRef(Movie theMovie, long movieFlattenFlags, Handle dataRef, OSType dataRefType,
                                OSType creator, ScriptCode scriptTag, long createMovieFileFlags);

// New tracks and media. A track is enabled, has the identity matrix and the next free track id. A media
// without a data reference (null handle) keeps its samples in the movie's own storage.
Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume);
// Removes the track and every reference to it from the other tracks.
void DisposeMovieTrack(Track theTrack);
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef,
                    OSType dataRefType);
OSErr BeginMediaEdits(Media theMedia);
OSErr EndMediaEdits(Media theMedia);
// Appends samples (all of one size and duration) to the media's data file and sample table. The description
// handle is given as GetMediaSampleDescription hands them out; equal descriptions share one entry.
OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size,
                     TimeValue durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long numberOfSamples, short sampleFlags, TimeValue* sampleTime);
OSErr AddMediaSample2(Media theMedia, const UInt8* dataIn, ByteCount size,
                      TimeValue64 decodeDurationPerSample, TimeValue64 displayOffset,
                      SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut);
// Edits: times in the movie's scale, the media time and duration in the media's.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
OSErr DeleteTrackSegment(Track theTrack, TimeValue startTime, TimeValue duration);
OSErr DeleteMovieSegment(Movie theMovie, TimeValue startTime, TimeValue duration);
void SetMoviePosterTime(Movie theMovie, TimeValue posterTime);
OSErr AddTrackReference(Track theTrack, Track refTrack, OSType refType, long* addedIndex);
OSErr SetMediaPreferredChunkSize(Media theMedia, long maxChunkSize);
void SetTrackLoadSettings(Track theTrack, TimeValue preloadTime, TimeValue preloadDuration, long preloadFlags,
                          long defaultHints);
// The Movie Toolbox routine of selector 0x053A: keeps the video track's description with the track; the
// export calls it before inserting the video media and ignores the result.
OSErr MovieToolboxSelector053A(Track theTrack, ImageDescriptionHandle description);

// User data writing; GetMovieUserData and GetTrackUserData hand out writable user data.
OSErr AddUserData(UserData theUserData, Handle data, OSType udType);
OSErr RemoveUserData(UserData theUserData, OSType udType, long index);
// Replaces the index-th item of the type; index 0 is the first (made when there is none) and one past the
// last appends. Any other index is userDataItemNotFound.
OSErr SetUserDataItem(UserData theUserData, void* data, long size, OSType udType, long index);

// Data handlers and sample tables, for a writer that places samples in the media's file itself.
// index 0 = the media's first data reference.
DataHandler GetMediaDataHandler(Media theMedia, short index);
ComponentResult DataHGetFileSize64(DataHandler dh, int64_t* fileSize);
ComponentResult DataHWrite64(DataHandler dh, const void* data, const int64_t* fileOffset, long size,
                             void* completion, long refCon);
// Writes at the end of the data (for the storage file: the end of its sample data) and tells where.
ComponentResult DataHAppend64(DataHandler dh, const void* data, int64_t* fileOffset, unsigned long size);
OSStatus QTSampleTableCreateMutable(CFAllocatorRef allocator, TimeScale timescale, void* attributes,
                                    QTMutableSampleTableRef* newSampleTable);
OSStatus QTSampleTableAddSampleDescription(QTMutableSampleTableRef table, SampleDescriptionHandle desc,
                                           long mediaSampleDescriptionIndex,
                                           QTAtomID* sampleDescriptionIDOut);
OSStatus QTSampleTableAddSampleReferences(QTMutableSampleTableRef table, int64_t dataOffset,
                                          ByteCount dataSize, TimeValue64 decodeDuration,
                                          TimeValue64 displayOffset, int64_t numberOfSamples,
                                          MediaSampleFlags flags, QTAtomID sampleDescriptionID,
                                          int64_t* newSampleNumOut);
OSStatus QTSampleTableReplaceRange(QTMutableSampleTableRef table, int64_t startSampleNum,
                                   int64_t numberOfSamples, QTSampleTableRef sourceTable,
                                   int64_t sourceStartSampleNum, int64_t sourceNumberOfSamples);
void QTSampleTableRelease(QTSampleTableRef table);
OSErr AddSampleTableToMedia(Media theMedia, QTSampleTableRef sampleTable, int64_t startSampleNum,
                            int64_t numberOfSamples, TimeValue64* sampleDecodeTimeOut);

// Text media ('text') and timecode media ('tmcd') writing; the media handler comes from GetMediaHandler.
struct RGBColor
{
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
};

// A text sample: the text (without terminator) in the QuickTime text sample form, described by a 'text'
// description made from the font, size, face, colours, justification and box.
ComponentResult TextMediaAddTextSample(MediaHandler mh, const char* text, unsigned long size,
                                       short fontNumber, short fontSize, uint8_t textFace,
                                       const RGBColor* textColor, const RGBColor* backColor,
                                       short textJustification, const Rect* textBox, long displayFlags,
                                       TimeValue scrollDelay, short hiliteStart, short hiliteEnd,
                                       const RGBColor* rgbHiliteColor, TimeValue duration,
                                       TimeValue* sampleTime);
// The timecode display flags of the media header ('tcmi'); only tcdfShowTimeCode is kept.
enum : long
{
    tcdfShowTimeCode = 1L << 0,
};
ComponentResult TCSetTimeCodeFlags(MediaHandler mh, long flags, long flagsMask);

// A timecode sample description as a handle holds it: the 34 bytes of the stored form, every field (not
// only the head) in this machine's byte order, unlike the other non-video descriptions. `flags` is the
// description's own (reserved, 0) word; the timecode definition follows it. GetMediaSampleDescription of a
// 'tmcd' media hands it out this way and the writers take it back the same way; a source reference, when
// there is one, follows the 34 bytes as stored (big-endian atoms).
#pragma pack(push, 2)
struct TimeCodeDescription
{
    int32_t descSize = 0;
    int32_t dataFormat = 0;
    int32_t resvd1 = 0;
    int16_t resvd2 = 0;
    int16_t dataRefIndex = 0;
    int32_t flags = 0;
    int32_t timeCodeFlags = 0; // tcDropFrame, tc24HourMax, tcNegTimesOK, tcCounter
    int32_t timeScale = 0;
    int32_t frameDuration = 0;
    uint8_t numFrames = 0;
    uint8_t padding = 0;
};
#pragma pack(pop)
static_assert(sizeof(TimeCodeDescription) == 34, "a timecode description is 34 bytes");
using TimeCodeDescriptionPtr = TimeCodeDescription*;
using TimeCodeDescriptionHandle = TimeCodeDescription**;
