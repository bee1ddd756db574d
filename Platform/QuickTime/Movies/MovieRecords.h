#pragma once
// What Movie, Track, Media and UserData point at: the movie model read from the file, plus the state the
// Movie Toolbox changes on an open movie (time scale, matrix, enabled tracks). Movie times are kept in
// the file's movie scale and converted to the movie's current scale at every call.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieModel.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "QuickTime/MovieToolbox.h"

#include <memory>
#include <string>
#include <vector>

struct UserDataRecord
{
    std::vector<QTFile::UserDataItem>* items = nullptr;
};

struct MediaRecord
{
    TrackRecord* track = nullptr;
    const QTFile::MediaModel* model = nullptr;
    QTFile::SampleTableIndex index;
    // Per data reference: the file its samples are in.
    std::vector<std::string> dataFiles;
    // Per data reference of a movie opened from a file: that file, held open since the movie was opened, so
    // that the movie keeps reading what it opened whatever later happens to the names. Empty for media the
    // layer made itself (their files are its own and are opened by name).
    std::vector<std::shared_ptr<const QTFile::ByteSource>> dataSources;
    // Writing: the index is rebuilt (RefreshIndex) after samples were added; the media's last chunk ends
    // at chunkEnd of chunkFile while its samples keep coming contiguously.
    bool indexStale = false;
    bool editing = false;
    int64_t chunkEnd = -1;
    std::string chunkFile;
    uint64_t chunkBytes = 0;
    long preferredChunkSize = 0;
};

struct TrackRecord
{
    MovieRecord* movie = nullptr;
    QTFile::TrackModel* model = nullptr;
    MediaRecord media;
    UserDataRecord userData;
    // Kept for the writer: the video description the track was given, and its load settings.
    std::vector<uint8_t> keptDescription;
    long loadHints = 0;
};

struct MovieRecord
{
    QTFile::MovieModel model;
    std::string path;
    uint64_t fileSize = 0;
    TimeScale timeScale = 0;
    std::vector<std::unique_ptr<TrackRecord>> tracks;
    UserDataRecord userData;
    // Keeps what an importer made for this movie (a temporary data file) alive as long as the movie.
    std::shared_ptr<const void> importedData;
    // Made by CreateMovieStorage: its model's movie scale follows SetMovieTimeScale, so that what is
    // written keeps every time exactly.
    bool writable = false;
    // Files holding the samples of media added to a movie that has no storage open (removed with the movie).
    std::vector<std::shared_ptr<const void>> scratchFiles;
};

namespace QTLayer
{
void SetMoviesError(OSErr err);

// The live records behind the handles, or null (and the movies error set) when they are not live.
MovieRecord* LiveMovie(Movie movie);
TrackRecord* LiveTrack(Track track);
MediaRecord* LiveMedia(Media media);
void AddLiveMovie(MovieRecord* movie);
void RemoveLiveMovie(MovieRecord* movie);
void AddLiveTrack(TrackRecord* track);
void RemoveLiveTrack(TrackRecord* track);
// Rebuilds a media's sample index after samples were added (a no-op when it is up to date).
void RefreshIndex(MediaRecord& media);
// Points the track records at the movie model's tracks again after the model's track list changed.
void RelinkTracks(MovieRecord& movie);
// A writable movie's model re-expressed in a new movie scale (durations, edits, poster, selection).
void RescaleWritableMovie(MovieRecord& movie, TimeScale timeScale);
// Parts above the toolbox that keep state per movie (the renderer's world and decoders) register a hook
// that drops it; DisposeMovie calls every hook before the movie goes.
using MovieDisposalHook = void (*)(MovieRecord* movie);
void AddMovieDisposalHook(MovieDisposalHook hook);

// A time of the file's movie scale in the movie's current scale, and back (both rounding down).
int64_t ToMovieTime(const MovieRecord& movie, int64_t fileTime);
int64_t ToFileTime(const MovieRecord& movie, int64_t movieTime);
TimeValue ClampTime(int64_t value);

// One edit of a track in the movie's current scale; an implicit one when the track has no edit list.
struct TrackSegment
{
    int64_t trackStart = 0;
    int64_t trackDuration = 0;
    int64_t mediaStart = -1; // -1: empty edit
    int32_t rate = 0x10000;
};
std::vector<TrackSegment> TrackSegments(const TrackRecord& track);

// The bytes of data reference `index` (0-based) of the media: the file held since the movie was opened, or
// for media the layer made, its file opened now. Null when there is none.
std::shared_ptr<const QTFile::ByteSource> MediaDataSource(const MediaRecord& media, size_t index);
// The same for every data reference, in order (null entries for those that cannot be had).
std::vector<std::shared_ptr<const QTFile::ByteSource>> MediaDataSources(const MediaRecord& media);

// Data references. An alias record naming `path` (absolute, UTF-8), as QTNewDataReferenceFromFullPath makes
// it; and the file a data reference names, relative ones against `movieDirectory`. False when it names a
// network location, cannot be read or no such file exists.
std::vector<uint8_t> MakeAliasRecord(const std::string& path);
bool ResolveDataReference(OSType type, const std::vector<uint8_t>& data, const std::string& movieDirectory,
                          std::string& outPath);
// The path an alias or file URL names, whether or not the file exists; false for anything else.
bool DataReferenceNamedPath(OSType type, const std::vector<uint8_t>& data, std::string& outPath);
} // namespace QTLayer
