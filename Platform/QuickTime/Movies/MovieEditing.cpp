// Making and editing movies: new tracks and media, samples added and chunked, edit lists, references,
// poster time, load settings and user data.
#include "Movies/MovieWriting.h"
#include "QuickTime/MovieFile/MovieFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace QTLayer
{
namespace
{
// Writes most significant byte first whatever the host's byte order: 0x01020304 is stored as 01 02
// 03 04. The caller guarantees four writable bytes at `at`.
void PutU32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (24 - 8 * i));
}

void PutU16(uint8_t* at, uint16_t v)
{
    at[0] = uint8_t(v >> 8);
    at[1] = uint8_t(v);
}

// Copying through memcpy reads a host-order value from any byte offset, where a cast pointer would
// break the alignment and aliasing rules.
template <class T> T Native(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Host-order fields of a description in memory, big-endian in place: (offset, width) pairs.
void SwapFields(std::vector<uint8_t>& bytes, std::initializer_list<std::pair<size_t, int>> fields)
{
    // Nothing is bounds-checked here, so the caller must have proved that each offset plus its
    // width lies inside `bytes`. A width other than 4 is handled as 2.
    for (auto [at, width] : fields)
    {
        // The value is read out whole before its bytes are overwritten, which is what lets the
        // swap happen in place.
        if (width == 4)
            PutU32(bytes.data() + at, Native<uint32_t>(bytes.data() + at));
        else
            PutU16(bytes.data() + at, Native<uint16_t>(bytes.data() + at));
    }
}

// Converts a count of units between time scales, rounding to the nearest unit: 1001 at scale 30000
// becomes 20 at scale 600 (20.02 before rounding). The arithmetic is in double, so values beyond
// 53 bits lose their low digits.
uint64_t Scaled(uint64_t value, uint64_t to, uint64_t from)
{
    // A zero source scale would divide by zero, so the value passes through unchanged; equal
    // scales take the same way out and stay exact.
    if (from == 0 || to == from)
        return value;
    return uint64_t(std::llround(double(value) * double(to) / double(from)));
}

// The edits of a track with absolute starts, in the file's movie scale.
struct Edit
{
    uint64_t start = 0;
    uint64_t duration = 0;
    // In media units, unlike start and duration; -1 marks an empty edit, during which the track
    // plays nothing.
    int64_t mediaTime = -1;
    // 16.16 fixed point, so 0x10000 is normal speed.
    int32_t rate = 0x10000;
};

// Gives the edit list in a form that can be cut and rearranged. The model stores just durations,
// and the starts are their running sum: durations 100 and 50 give starts 0 and 100. Without an
// edit list the answer depends on the media's index, so callers refresh that first.
std::vector<Edit> EditsOf(const TrackRecord& track)
{
    std::vector<Edit> edits;
    const QTFile::TrackModel& model = *track.model;
    uint64_t start = 0;
    if (!model.hasEditList)
    {
        // Without an edit list the whole media plays once.
        uint64_t mediaDuration = track.media.index.TotalDuration();
        // Media without samples yields no edits at all rather than one of zero length.
        if (mediaDuration > 0)
            edits.push_back(
                {0, Scaled(mediaDuration, track.movie->model.header.timeScale, model.media.header.timeScale),
                 0, 0x10000});
        return edits;
    }
    for (const QTFile::EditEntry& e : model.edits)
    {
        edits.push_back({start, e.trackDuration, e.mediaTime, e.mediaRate});
        start += e.trackDuration;
    }
    return edits;
}

// A media time `into` track units after the edit's start.
int64_t MediaTimeAfter(const TrackRecord& track, const Edit& edit, uint64_t into)
{
    // An empty edit has no position in the media, so any part cut from it is empty too.
    if (edit.mediaTime < 0)
        return -1;
    // The rate says how much media passes per unit of track time. With mediaTime 100, rate 2.0,
    // media scale 1000 and movie scale 600, a point 300 units in is at 100 + 300 * 1000 * 2 / 600
    // = 1100.
    double rate = double(edit.rate) / 65536.0;
    double media = double(into) * double(track.model->media.header.timeScale) * rate /
                   double(std::max<uint32_t>(track.movie->model.header.timeScale, 1));
    return edit.mediaTime + int64_t(std::llround(media));
}

// Replaces the track's edit list and brings the track and movie durations into line with it. The
// `start` fields are not read: order and durations alone place the edits, so callers may pass
// edits whose starts are out of date.
void StoreEdits(TrackRecord& track, const std::vector<Edit>& edits)
{
    QTFile::TrackModel& model = *track.model;
    // Set even when no edits remain. Otherwise a track with everything deleted would count as
    // having no edit list, and EditsOf would play the whole media again.
    model.hasEditList = true;
    model.edits.clear();
    uint64_t total = 0;
    for (const Edit& e : edits)
    {
        // Zero-length edits play nothing and are dropped, so the stored list holds no entries
        // without duration.
        if (e.duration == 0)
            continue;
        model.edits.push_back({e.duration, e.mediaTime, e.rate});
        total += e.duration;
    }
    model.header.duration = total;
    // The movie lasts as long as its longest track. All tracks are looked at because this one may
    // just have become shorter.
    uint64_t movieDuration = 0;
    for (const QTFile::TrackModel& t : track.movie->model.tracks)
        movieDuration = std::max(movieDuration, t.header.duration);
    track.movie->model.header.duration = movieDuration;
}

// An insertion at or after the end of an edit list, made in place: building one edit after another (a
// text track of many samples) costs time in proportion to their number. False when it is not such an
// insertion.
bool AppendEdit(TrackRecord& track, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                Fixed mediaRate)
{
    QTFile::TrackModel& model = *track.model;
    MovieRecord& movie = *track.movie;
    uint64_t total = 0;
    for (const QTFile::EditEntry& e : model.edits)
        total += e.trackDuration;
    // A negative trackStart stands for the end of the track, so it can't fall before `total` and
    // takes this quick path whenever the track has an edit list.
    const uint64_t start = trackStart < 0 ? total : uint64_t(ToFileTime(movie, trackStart));
    if (start < total)
        return false;
    // Media time is converted to movie units and divided by the rate. 88200 units at media scale
    // 44100 and movie scale 600 make 1200, and at rate 2.0 they take up 600.
    const uint64_t duration =
        uint64_t(std::llround(double(mediaDuration) * double(movie.model.header.timeScale) /
                              double(model.media.header.timeScale) / (double(mediaRate) / 65536.0)));
    // True means the request is dealt with, not that an edit was added: a span that rounds to
    // nothing leaves the list as it was.
    if (duration == 0)
        return true;
    // A gap before the new edit is filled by an empty one, since edits follow each other without
    // holes. Inserting at 150 on a track of 100 first adds 50 units of nothing.
    if (start > total)
        model.edits.push_back({start - total, -1, 0x10000});
    model.edits.push_back({duration, mediaTime, mediaRate});
    model.header.duration = start + duration;
    // The track can only have grown here, so a maximum is enough and the other tracks need no
    // visit.
    movie.model.header.duration = std::max<uint64_t>(movie.model.header.duration, model.header.duration);
    return true;
}

// Cuts [from, from + length) out of the edits (in place), the later part of a split edit starting later
// in its media.
std::vector<Edit> CutEdits(const TrackRecord& track, const std::vector<Edit>& edits, uint64_t from,
                           uint64_t length)
{
    std::vector<Edit> out;
    uint64_t to = from + length;
    for (const Edit& e : edits)
    {
        uint64_t end = e.start + e.duration;
        // Edits wholly before or after the cut are kept as they are; one that just touches a
        // boundary counts as outside.
        if (end <= from || e.start >= to)
        {
            out.push_back(e);
            continue;
        }
        // An edit reaching across both ends of the cut leaves two pieces. Cutting [30, 50) from an
        // edit covering [0, 100) keeps 30 units from its beginning and 50 from its end, the latter
        // starting in the media where track time 50 used to play.
        if (e.start < from)
            out.push_back({e.start, from - e.start, e.mediaTime, e.rate});
        if (end > to)
            out.push_back({to, end - to, MediaTimeAfter(track, e, to - e.start), e.rate});
    }
    // Re-pack the starts.
    uint64_t start = 0;
    // Later edits move up to close the hole; in the example above the second piece now starts at
    // 30 instead of 50.
    for (Edit& e : out)
    {
        e.start = start;
        start += e.duration;
    }
    return out;
}

QTFile::HandlerInfo Handler(OSType componentType, OSType subtype, const char* name)
{
    QTFile::HandlerInfo h;
    h.present = true;
    h.componentType = componentType;
    h.componentSubtype = subtype;
    h.name = name;
    return h;
}

// The last chunk of the media: extend it by `count` samples or start a new one at `offset`.
void PlaceInChunk(QTFile::SampleTable& t, MediaRecord& media, const std::string& file, uint64_t offset,
                  uint64_t bytes, uint32_t count, uint32_t descriptionIndex)
{
    // Extending needs the new bytes to follow directly on the last ones written for this media, in
    // the same file and with the same description, because a chunk is one contiguous run sharing
    // one description. The preferred size is tested with the new bytes included. A chunkEnd of -1
    // forces a new chunk.
    bool extend =
        !t.chunkOffsets.empty() && !t.sampleToChunk.empty() && media.chunkEnd >= 0 &&
        uint64_t(media.chunkEnd) == offset && media.chunkFile == file &&
        t.sampleToChunk.back().descriptionIndex == descriptionIndex &&
        (media.preferredChunkSize <= 0 || media.chunkBytes + bytes <= uint64_t(media.preferredChunkSize));
    if (extend)
    {
        uint32_t chunk = uint32_t(t.chunkOffsets.size());
        QTFile::SampleToChunkEntry& last = t.sampleToChunk.back();
        // An entry of sampleToChunk covers a run of chunks from firstChunk up to the next entry.
        // If the last entry covers this chunk alone, its count can be raised directly. If it
        // covers earlier chunks too, this one needs an entry of its own: {1, 5} over chunks 1 to
        // 3, with 2 samples added to chunk 3, gains {3, 7}.
        if (last.firstChunk == chunk)
        {
            last.samplesPerChunk += count;
            if (t.sampleToChunk.size() >= 2)
            {
                const QTFile::SampleToChunkEntry& previous = t.sampleToChunk[t.sampleToChunk.size() - 2];
                // The grown chunk may now match the run before it and join it. With {1, 7} and {3,
                // 5}, adding 2 samples to chunk 3 makes the entries alike, and {1, 7} alone then
                // covers all three chunks.
                if (previous.samplesPerChunk == last.samplesPerChunk &&
                    previous.descriptionIndex == last.descriptionIndex)
                    t.sampleToChunk.pop_back();
            }
        }
        else
            t.sampleToChunk.push_back({chunk, last.samplesPerChunk + count, descriptionIndex});
        media.chunkBytes += bytes;
    }
    else
    {
        t.chunkOffsets.push_back(offset);
        uint32_t chunk = uint32_t(t.chunkOffsets.size());
        // A new chunk like those before it is already covered by the last entry, so a row is added
        // just when the count or the description changes.
        if (t.sampleToChunk.empty() || t.sampleToChunk.back().samplesPerChunk != count ||
            t.sampleToChunk.back().descriptionIndex != descriptionIndex)
            t.sampleToChunk.push_back({chunk, count, descriptionIndex});
        media.chunkBytes = bytes;
    }
    // Remembered so that the next call can tell whether its bytes follow on directly.
    media.chunkEnd = int64_t(offset + bytes);
    media.chunkFile = file;
}

// Ties a temporary file to the lifetime of this object. The movie holds it through a shared
// pointer, so the file lasts as long as anyone still shares it.
struct ScratchFile
{
    std::string path;
    ~ScratchFile()
    {
        // The handlers are closed before the file is removed, so that no descriptor is left open
        // on a file whose name is gone.
        ForgetDataHandlers(path);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// A new empty file for the samples of a movie that is not being written; empty when none can be made.
std::string NewScratchFile(MovieRecord& movie)
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "kestrel-media-XXXXXX").string();
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer ending
    // in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return std::string();
    // mkstemp was needed to reserve a unique name by creating the file; writing goes through a
    // handler that is opened later by path.
    close(fd);
    auto scratch = std::make_shared<ScratchFile>();
    scratch->path = name.data();
    movie.scratchFiles.push_back(scratch);
    return scratch->path;
}

// An edited movie keeps its times in its current scale, so that edits in that scale are exact.
void MakeEditable(MovieRecord& movie)
{
    // The rescaling happens once, at the first edit. Repeating it would be harmless for equal
    // scales but would round again whenever they differed.
    if (movie.writable)
        return;
    RescaleWritableMovie(movie, movie.timeScale);
    movie.writable = true;
}
} // namespace

// Samples whose bytes are already at `offset` of the description's data file.
OSErr AddSampleReferences(MediaRecord& media, uint64_t offset, uint64_t sizeEach, uint64_t count,
                          int64_t duration, int64_t displayOffset, uint32_t descriptionIndex, bool notSync,
                          int64_t* decodeTime)
{
    // Adds `count` samples of equal size and duration to each table that describes them. The
    // checks come first and the changes after, so a refused call leaves the tables as they were.
    QTFile::MediaModel& m = media.track->model->media;
    QTFile::SampleTable& t = m.sampleTable;
    // The sample count, sizes and durations are stored in 32 bits and display offsets in signed 32
    // bits. Testing against the room left, rather than adding first, keeps the sum of the counts
    // from overflowing.
    if (count == 0 || count > 0xffffffffull - t.sampleCount || sizeEach > 0xffffffffull || duration < 0 ||
        duration > 0xffffffffll || displayOffset < std::numeric_limits<int32_t>::min() ||
        displayOffset > std::numeric_limits<int32_t>::max() || descriptionIndex == 0 ||
        descriptionIndex > t.descriptions.size())
        return paramErr;
    const QTFile::SampleDescription& d = t.descriptions[descriptionIndex - 1];
    // Data references count from 1 and the file list from 0; an index of 0 is read as the first.
    size_t ref = size_t(std::max<uint16_t>(d.dataRefIndex, 1) - 1);
    if (ref >= media.dataFiles.size())
        return badDataRefIndex;
    // Kept because the tables created lazily below have to describe the samples that were there
    // before this call.
    uint64_t previousCount = t.sampleCount;
    if (decodeTime)
        *decodeTime = int64_t(m.header.duration);

    // All samples of one call go into the same chunk, so a single call larger than the preferred
    // chunk size is not divided.
    PlaceInChunk(t, media, media.dataFiles[ref], offset, sizeEach * count, uint32_t(count), descriptionIndex);
    // Sound starts with one size for all (uncompressed frames are all alike): a table of one entry per
    // frame would make the movie header as large as the sound itself.
    if (previousCount == 0 && m.MediaType() == SoundMediaType)
        t.constantSampleSize = uint32_t(sizeEach);
    // A nonzero constantSampleSize stands for every sample, and sampleSizes is then unused. The
    // first differing size writes the old one out per sample: three samples of 4 bytes followed by
    // one of 6 become 4, 4, 4, 6 with the constant set to 0.
    if (t.constantSampleSize != 0)
    {
        // A reopened movie with one size for all: keep it while the sizes agree.
        if (t.constantSampleSize != sizeEach)
        {
            t.sampleSizes.assign(size_t(previousCount), t.constantSampleSize);
            t.constantSampleSize = 0;
        }
    }
    if (t.constantSampleSize == 0)
        t.sampleSizes.insert(t.sampleSizes.end(), size_t(count), uint32_t(sizeEach));
    t.sampleCount = uint32_t(previousCount + count);

    // Durations are stored as runs, so samples of equal length just raise the last count: 10
    // samples of 100 and then 5 more of 100 remain one entry of 15.
    if (!t.timeToSample.empty() && t.timeToSample.back().duration == uint32_t(duration))
        t.timeToSample.back().count += uint32_t(count);
    else
        t.timeToSample.push_back({uint32_t(count), uint32_t(duration)});

    // Without this table all display offsets are zero. The first nonzero one creates it, with a
    // run of zeros for the earlier samples so that the new run starts at the right sample. Once
    // the table exists, zero offsets have to be recorded as well.
    if (displayOffset != 0 && !t.hasCompositionOffsets)
    {
        t.hasCompositionOffsets = true;
        t.compositionOffsets.clear();
        if (previousCount)
            t.compositionOffsets.push_back({uint32_t(previousCount), 0});
    }
    if (t.hasCompositionOffsets)
    {
        if (!t.compositionOffsets.empty() && t.compositionOffsets.back().offset == int32_t(displayOffset))
            t.compositionOffsets.back().count += uint32_t(count);
        else
            t.compositionOffsets.push_back({uint32_t(count), int32_t(displayOffset)});
    }

    // A missing sync table means that every sample is a sync sample. When the first one that isn't
    // arrives, the earlier samples must be listed by number: after three sync samples the table
    // becomes 1, 2, 3 and the new sample is left out.
    if (notSync && !t.hasSyncSamples)
    {
        t.hasSyncSamples = true;
        t.syncSamples.clear();
        for (uint64_t n = 1; n <= previousCount; ++n)
            t.syncSamples.push_back(uint32_t(n));
    }
    if (t.hasSyncSamples && !notSync)
        for (uint64_t n = previousCount + 1; n <= previousCount + count; ++n)
            t.syncSamples.push_back(uint32_t(n));

    // The running total doubles as the decode time of the next sample, which is why decodeTime was
    // taken before this step.
    m.header.duration += uint64_t(duration) * count;
    m.header.modificationTime = MacTimeNow();
    // Rebuilding the index for each added sample would be costly, so it is just marked here and
    // rebuilt by RefreshIndex when needed.
    media.indexStale = true;
    return noErr;
}

// The media's description of these stored bytes, added when it has none like it.
OSErr DescriptionIndexOf(MediaRecord& media, const std::vector<uint8_t>& raw, uint32_t* index)
{
    // Descriptions are compared byte for byte in their stored form, so repeated calls with the
    // same description share one entry. The index handed back counts from 1 and is left untouched
    // on failure.
    QTFile::SampleTable& t = media.track->model->media.sampleTable;
    for (size_t i = 0; i < t.descriptions.size(); ++i)
        if (t.descriptions[i].raw == raw)
        {
            *index = uint32_t(i + 1);
            return noErr;
        }
    QTFile::SampleDescription description;
    if (!QTFile::MakeSampleDescription(media.model->MediaType(), raw, description).Ok())
        return badImageDescription;
    // Checked before the description is added, since AddSamples uses this index to pick the data
    // file without testing it again.
    if (description.dataRefIndex == 0 || description.dataRefIndex > media.dataFiles.size())
        return badDataRefIndex;
    t.descriptions.push_back(std::move(description));
    *index = uint32_t(t.descriptions.size());
    return noErr;
}

// Rebuilds the sample index after the tables have changed and does nothing when it is current.
// Code that reads media.index after adding samples has to come through here first.
void RefreshIndex(MediaRecord& media)
{
    if (!media.indexStale || !media.track || !media.model)
        return;
    media.indexStale = false;
    MovieRecord& movie = *media.track->movie;
    // Samples a writer placed in the open storage itself count as inside the file.
    OSErr ignored = noErr;
    // The index is built against the file's size. Without taking in what has been appended since
    // opening, the new chunks would appear to lie past the end of the file.
    if (DataHandlerRecord* dh = movie.path.empty() ? nullptr : WritableHandlerFor(movie.path, true, &ignored))
        movie.fileSize = std::max<uint64_t>(movie.fileSize, dh->fileEnd);
    // Built aside and moved in on success, so a failed build doesn't leave a half-filled index
    // behind.
    QTFile::SampleTableIndex fresh;
    if (QTFile::SampleTableIndex::Build(*media.model, movie.fileSize, fresh).Ok())
        media.index = std::move(fresh);
}

// Points the track records at their models again. The models sit by value in a vector, so adding
// or erasing one can move the others and leave the records' pointers dangling. It must follow
// every such change, and it relies on movie.tracks and model.tracks having the same order and
// length.
void RelinkTracks(MovieRecord& movie)
{
    for (size_t i = 0; i < movie.tracks.size(); ++i)
    {
        TrackRecord& track = *movie.tracks[i];
        QTFile::TrackModel& model = movie.model.tracks[i];
        track.model = &model;
        track.media.model = &model.media;
        track.userData.items = &model.userData;
        // The index points into the sample table it was built from.
        track.media.indexStale = true;
        RefreshIndex(track.media);
    }
}

void RescaleWritableMovie(MovieRecord& movie, TimeScale timeScale)
{
    RescaleModel(movie.model, timeScale);
}

// Converts everything counted in movie units. An edit's mediaTime is left alone because it counts
// in the media's own scale.
void RescaleModel(QTFile::MovieModel& model, TimeScale timeScale)
{
    uint64_t from = model.header.timeScale;
    uint64_t to = uint64_t(timeScale);
    // With no usable old scale there is nothing to convert from, so the times keep their numbers
    // and just the scale is set.
    if (from == to || from == 0)
    {
        model.header.timeScale = uint32_t(timeScale);
        return;
    }
    auto rescale = [&](uint64_t v) { return Scaled(v, to, from); };
    for (QTFile::TrackModel& track : model.tracks)
    {
        // Each edit is rounded on its own, so the track's duration is taken from the rounded
        // edits; scaling the old total could differ from their sum. At 600 to 1000, three edits of
        // 1 become 2 each and the track lasts 6, where scaling 3 directly gives 5.
        uint64_t total = 0;
        for (QTFile::EditEntry& e : track.edits)
        {
            e.trackDuration = rescale(e.trackDuration);
            total += e.trackDuration;
        }
        track.header.duration = track.hasEditList ? total : rescale(track.header.duration);
    }
    model.header.duration = rescale(model.header.duration);
    model.header.posterTime = uint32_t(rescale(model.header.posterTime));
    model.header.previewTime = uint32_t(rescale(model.header.previewTime));
    model.header.previewDuration = uint32_t(rescale(model.header.previewDuration));
    model.header.selectionTime = uint32_t(rescale(model.header.selectionTime));
    model.header.selectionDuration = uint32_t(rescale(model.header.selectionDuration));
    model.header.currentTime = uint32_t(rescale(model.header.currentTime));
    model.header.timeScale = uint32_t(timeScale);
}

// Recomputes the derived header fields from the tables and edits instead of trusting the totals
// kept up along the way.
void FinishMovieModel(MovieRecord& movie)
{
    QTFile::MovieModel& model = movie.model;
    uint64_t movieDuration = 0;
    uint32_t maxId = 0;
    for (auto& record : movie.tracks)
    {
        // Forces a rebuild even if nothing was marked, because the media durations below are taken
        // from the index.
        record->media.indexStale = true;
        RefreshIndex(record->media);
        QTFile::TrackModel& track = *record->model;
        track.media.header.duration = record->media.index.TotalDuration();
        if (track.hasEditList)
        {
            uint64_t total = 0;
            for (const QTFile::EditEntry& e : track.edits)
                total += e.trackDuration;
            track.header.duration = total;
        }
        else
            track.header.duration =
                Scaled(track.media.header.duration, model.header.timeScale, track.media.header.timeScale);
        movieDuration = std::max(movieDuration, track.header.duration);
        maxId = std::max(maxId, track.header.trackId);
    }
    model.header.duration = movieDuration;
    // The stored value is raised when a track has reached it but is not lowered, so ids given out
    // earlier and since deleted are not handed out again.
    model.header.nextTrackId = std::max(model.header.nextTrackId, maxId + 1);
}

// Makes a copy without the tracks that were never given media, as after NewMovieTrack without
// NewTrackMedia. Working on a copy matters: erasing from the live model would move the tracks that
// the records point at.
QTFile::MovieModel SavableModel(const QTFile::MovieModel& model)
{
    QTFile::MovieModel out = model;
    std::vector<uint32_t> dropped;
    out.tracks.clear();
    for (const QTFile::TrackModel& track : model.tracks)
    {
        if (track.media.handler.present)
            out.tracks.push_back(track);
        else
            dropped.push_back(track.header.trackId);
    }
    // References to a dropped track would name an id that is absent from the result, so those ids
    // go as well.
    for (QTFile::TrackModel& track : out.tracks)
        for (QTFile::TrackReference& ref : track.references)
            ref.trackIds.erase(
                std::remove_if(ref.trackIds.begin(), ref.trackIds.end(),
                               [&](uint32_t id)
                               { return std::find(dropped.begin(), dropped.end(), id) != dropped.end(); }),
                ref.trackIds.end());
    return out;
}

// Turns a description held in memory in host order into the big-endian bytes that a file stores.
// DescriptionIndexOf compares exactly these bytes, so the clean-up of size and data reference here
// also decides which descriptions count as equal.
OSErr StoredDescription(OSType mediaType, SampleDescriptionHandle handle, std::vector<uint8_t>& raw)
{
    Size size = GetHandleSize(reinterpret_cast<Handle>(handle));
    // All descriptions share a 16-byte beginning, and the code below touches its fields without
    // further checks.
    if (!handle || MemError() != noErr || size < 16)
        return paramErr;
    raw.assign(reinterpret_cast<const uint8_t*>(*handle), reinterpret_cast<const uint8_t*>(*handle) + size);
    // Has to be read before SwapFields turns these bytes big-endian.
    int32_t declared = Native<int32_t>(raw.data());
    if (mediaType == VideoMediaType)
    {
        if (size < kImageDescriptionStoredSize)
            return badImageDescription;
        // idSize covers the extensions that follow; bytes past it are not part of the description.
        if (declared >= kImageDescriptionStoredSize && declared < size)
            raw.resize(size_t(declared));
        // Bytes 50 to 81 are missing from the list because they hold the compressor name, a Pascal
        // string without byte order.
        SwapFields(raw, {{0, 4},
                         {4, 4},
                         {8, 4},
                         {12, 2},
                         {14, 2},
                         {16, 2},
                         {18, 2},
                         {20, 4},
                         {24, 4},
                         {28, 4},
                         {32, 2},
                         {34, 2},
                         {36, 4},
                         {40, 4},
                         {44, 4},
                         {48, 2},
                         {82, 2},
                         {84, 2}});
    }
    else if (mediaType == TimeCodeMediaType && size >= long(sizeof(TimeCodeDescription)))
        SwapFields(raw, {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}, {16, 4}, {20, 4}, {24, 4}, {28, 4}});
    else
        SwapFields(raw, {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}});
    // Written after the swap, so that the stored size is the true length in big-endian, whatever
    // the caller declared.
    PutU32(raw.data(), uint32_t(raw.size()));
    // Samples of a description without a data reference go to the media's first.
    if (raw[14] == 0 && raw[15] == 0)
        PutU16(raw.data() + 14, 1);
    return noErr;
}

// Writes the sample bytes to the media's data file first and enters them in the tables afterwards,
// so a failed write leaves no table entry pointing at missing data.
OSErr AddSamples(MediaRecord& media, const uint8_t* data, uint64_t totalSize, uint64_t count,
                 int64_t duration, int64_t displayOffset, const std::vector<uint8_t>* storedDescription,
                 bool notSync, int64_t* decodeTime)
{
    // The handler is set up by NewTrackMedia; until then the track has no media that could take
    // samples.
    if (!media.model->handler.present)
        return invalidMedia;
    if (count == 0 || totalSize == 0 || !data)
        return paramErr;
    QTFile::SampleTable& t = media.track->model->media.sampleTable;
    uint32_t descriptionIndex = 0;
    // Without a description, the samples take that of the last chunk. The very first samples
    // therefore have to bring one.
    if (storedDescription)
    {
        OSErr err = DescriptionIndexOf(media, *storedDescription, &descriptionIndex);
        if (err != noErr)
            return err;
    }
    else if (!t.sampleToChunk.empty())
        descriptionIndex = t.sampleToChunk.back().descriptionIndex;
    else
        return paramErr;
    const QTFile::SampleDescription& d = t.descriptions[descriptionIndex - 1];
    if (totalSize % count != 0)
    {
        // Sound in fixed-size packets of several frames ('ima4' and the like) arrives as frames; it is kept
        // as one sample per packet, which every reader takes as it is.
        const uint32_t framesPerPacket = d.sound.samplesPerPacket;
        const uint32_t bytesPerPacket = d.sound.bytesPerFrame;
        // With 64 frames in 34 bytes, a call of 128 frames and 68 bytes passes and becomes 2
        // samples of 34 bytes, each lasting 64 times the frame duration. Partial packets are
        // refused.
        if (d.kind != QTFile::DescriptionKind::Sound || framesPerPacket < 2 || bytesPerPacket == 0 ||
            count % framesPerPacket != 0 || totalSize != count / framesPerPacket * bytesPerPacket)
            return paramErr;
        count /= framesPerPacket;
        duration *= int64_t(framesPerPacket);
    }
    size_t ref = size_t(d.dataRefIndex - 1);
    // Decides which kind of handler is asked for: the movie's own storage, where data goes inside
    // an 'mdat' atom, or a separate file that simply grows.
    bool self = media.model->dataReferences[ref].IsSelfReference();
    OSErr err = noErr;
    DataHandlerRecord* dh = WritableHandlerFor(media.dataFiles[ref], self, &err);
    if (!dh)
        return err;
    uint64_t offset = 0;
    err = AppendData(*dh, data, totalSize, &offset);
    if (err != noErr)
        return err;
    // Samples in the movie's own file have made it longer, and the index is checked against this
    // size.
    if (self)
        media.track->movie->fileSize = dh->fileEnd;
    // The division is exact: either the remainder was zero above or the count has been turned into
    // whole packets.
    return AddSampleReferences(media, offset, totalSize / count, count, duration, displayOffset,
                               descriptionIndex, notSync, decodeTime);
}
} // namespace QTLayer

using namespace QTLayer;

// Creates a track with no media; NewTrackMedia has to follow before samples can be added. Null is
// returned when the movie is not live.
Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return nullptr;
    QTFile::TrackModel model;
    uint32_t id = movie->model.header.nextTrackId;
    // The header's next id may lag behind the ids in use. With nextTrackId 2 and tracks 1 and 5
    // the new track gets 6, and the next id becomes 7. Zero is not given out.
    for (const QTFile::TrackModel& t : movie->model.tracks)
        id = std::max(id, t.header.trackId + 1);
    id = std::max<uint32_t>(id, 1);
    model.header.trackId = id;
    model.header.flags = 0xF; // enabled, in the movie, in the preview and in the poster
    model.header.creationTime = model.header.modificationTime = MacTimeNow();
    model.header.volume = trackVolume;
    model.header.width = width;
    model.header.height = height;
    // A new track plays nothing until media is inserted into it.
    model.hasEditList = true;
    movie->model.header.nextTrackId = id + 1;
    // This may move all the track models, so the records' pointers can't be used again until
    // RelinkTracks has run.
    movie->model.tracks.push_back(std::move(model));

    auto track = std::make_unique<TrackRecord>();
    track->movie = movie;
    track->media.track = track.get();
    // Still valid after the move below, since the record stays in place on the heap and just its
    // owner changes.
    TrackRecord* raw = track.get();
    movie->tracks.push_back(std::move(track));
    // Also gives the new record its model pointer, which the callers of the returned track depend
    // on.
    RelinkTracks(*movie);
    AddLiveTrack(raw);
    SetMoviesError(noErr);
    return raw;
}

void DisposeMovieTrack(Track theTrack)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return;
    MovieRecord* movie = track->movie;
    // Copied now, because the model that holds it is erased before the references are searched.
    uint32_t id = track->model->header.trackId;
    size_t at = 0;
    while (at < movie->tracks.size() && movie->tracks[at].get() != track)
        ++at;
    // Taken off the live list before the erase destroys the record, so that the list doesn't hold
    // a dangling pointer.
    RemoveLiveTrack(track);
    movie->tracks.erase(movie->tracks.begin() + ptrdiff_t(at));
    movie->model.tracks.erase(movie->model.tracks.begin() + ptrdiff_t(at));
    // Other tracks must not go on naming the deleted id, and a reference left with no ids is
    // removed altogether.
    for (QTFile::TrackModel& other : movie->model.tracks)
    {
        for (QTFile::TrackReference& ref : other.references)
            ref.trackIds.erase(std::remove(ref.trackIds.begin(), ref.trackIds.end(), id), ref.trackIds.end());
        other.references.erase(std::remove_if(other.references.begin(), other.references.end(),
                                              [](const QTFile::TrackReference& r)
                                              { return r.trackIds.empty(); }),
                               other.references.end());
    }
    // The tracks after the erased one have moved down by one place.
    RelinkTracks(*movie);
    uint64_t duration = 0;
    for (const QTFile::TrackModel& t : movie->model.tracks)
        duration = std::max(duration, t.header.duration);
    movie->model.header.duration = duration;
    SetMoviesError(noErr);
}

// Gives the track a new, empty media and chooses where its samples will be stored: in the movie's
// own storage if that is open, in a scratch file if it isn't, or in the file named by dataRef when
// one is passed.
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return nullptr;
    QTFile::MediaModel& m = track->model->media;
    // Media that already has samples is refused, since replacing it would lose the tables
    // describing them.
    if (timeScale <= 0 || mediaType == 0 || m.sampleTable.sampleCount != 0)
    {
        SetMoviesError(paramErr);
        return nullptr;
    }
    QTFile::DataReference reference;
    std::string dataFile;
    OSErr notOpen = noErr;
    bool inStorage = WritableHandlerFor(track->movie->path, true, &notOpen) != nullptr;
    if ((!dataRef || GetHandleSize(dataRef) == 0) && inStorage)
    {
        reference.type = AliasDataHandlerSubType;
        reference.flags = 1; // the movie's own file
        dataFile = track->movie->path;
    }
    else if (!dataRef || GetHandleSize(dataRef) == 0)
    {
        // A movie read from a file is changed in memory only: its new samples go to a file of their own.
        dataFile = NewScratchFile(*track->movie);
        if (dataFile.empty())
        {
            SetMoviesError(ioErr);
            return nullptr;
        }
        reference.type = AliasDataHandlerSubType;
        reference.data = MakeAliasRecord(dataFile);
    }
    else
    {
        reference.type = dataRefType;
        reference.data.assign(*dataRef, *dataRef + GetHandleSize(dataRef));
        // It is enough that the reference names a path. ResolveDataReference would also demand an
        // existing file, while this one may be created when the first sample is written.
        if (!DataReferenceNamedPath(dataRefType, reference.data, dataFile))
        {
            SetMoviesError(couldNotResolveDataRef);
            return nullptr;
        }
    }
    // Assembled separately and moved into the model at the end, so the error returns above leave
    // the track's present media unchanged.
    QTFile::MediaModel media;
    media.header.timeScale = uint32_t(timeScale);
    media.header.creationTime = media.header.modificationTime = MacTimeNow();
    struct Kind
    {
        OSType type;
        const char* name;
        QTFile::MediaInfoKind info;
    };
    static const Kind kKinds[] = {
        {VideoMediaType, "Video Media Handler", QTFile::MediaInfoKind::Video},
        {SoundMediaType, "Sound Media Handler", QTFile::MediaInfoKind::Sound},
        {TextMediaType, "Text Media Handler", QTFile::MediaInfoKind::Base},
        {TimeCodeMediaType, "Time Code Media Handler", QTFile::MediaInfoKind::Base},
        {FOUR_CHAR_CODE("clcp"), "Closed Caption Media Handler", QTFile::MediaInfoKind::Base},
    };
    // A type missing from the table is still accepted, with a general handler name and the base
    // information header.
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (k.type == mediaType)
            kind = &k;
    media.handler = Handler(FOUR_CHAR_CODE("mhlr"), mediaType, kind ? kind->name : "Media Handler");
    media.dataHandler =
        Handler(FOUR_CHAR_CODE("dhlr"), reference.type,
                reference.type == URLDataHandlerSubType ? "URL Data Handler" : "Alias Data Handler");
    QTFile::MediaInfoHeader& info = media.infoHeader;
    info.kind = kind ? kind->info : QTFile::MediaInfoKind::Base;
    if (info.kind == QTFile::MediaInfoKind::Video)
    {
        info.versionFlags = 1;
        info.graphicsMode = 0x40; // dither copy
        info.opColor = {0x8000, 0x8000, 0x8000};
    }
    if (info.kind == QTFile::MediaInfoKind::Base)
    {
        info.hasBaseInfo = true;
        info.graphicsMode = 0x40;
        info.opColor = {0x8000, 0x8000, 0x8000};
    }
    if (mediaType == TimeCodeMediaType)
    {
        info.hasTimecodeInfo = true;
        info.timecode.textSize = 12;
        info.timecode.backgroundColor = {0xffff, 0xffff, 0xffff};
        // The timecode is drawn unless told otherwise.
        info.timecode.versionFlags = tcdfShowTimeCode;
    }
    media.dataReferences.push_back(std::move(reference));
    // Assigns into the existing model object, so the record's pointer to it stays valid.
    m = std::move(media);
    // Runs parallel to dataReferences: entry i is the file of reference i, which is how AddSamples
    // finds where to write.
    track->media.dataFiles = {dataFile};
    // No chunk is open yet, so the first sample starts one.
    track->media.chunkEnd = -1;
    track->media.indexStale = true;
    RefreshIndex(track->media);
    SetMoviesError(noErr);
    return &track->media;
}

OSErr BeginMediaEdits(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    media->editing = true;
    SetMoviesError(noErr);
    return noErr;
}

OSErr EndMediaEdits(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    media->editing = false;
    // Closes the current chunk: samples added in a later session start a new one even if their
    // bytes follow on directly.
    media->chunkEnd = -1;
    // Until this point the added samples may be in the tables but not in the index; here they
    // become visible to readers.
    RefreshIndex(*media);
    SetMoviesError(noErr);
    return noErr;
}

OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size,
                     TimeValue durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long numberOfSamples, short sampleFlags, TimeValue* sampleTime)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    // Read before the tests because MemError reports on this call.
    Size handleSize = GetHandleSize(dataIn);
    if (!dataIn || MemError() != noErr || inOffset < 0 || numberOfSamples <= 0 || durationPerSample < 0 ||
        uint64_t(inOffset) + size > uint64_t(handleSize))
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // Has to outlive the call to AddSamples, which is given a pointer to it.
    std::vector<uint8_t> raw;
    OSErr err = noErr;
    if (sampleDescriptionH)
        err = StoredDescription(media->model->MediaType(), sampleDescriptionH, raw);
    int64_t time = 0;
    if (err == noErr)
        err = AddSamples(*media, reinterpret_cast<const uint8_t*>(*dataIn) + inOffset, size,
                         uint64_t(numberOfSamples), durationPerSample, 0, sampleDescriptionH ? &raw : nullptr,
                         (sampleFlags & mediaSampleNotSync) != 0, &time);
    // Decode times are kept in 64 bits while this call returns 32, so the value is clamped. It is
    // written on success alone.
    if (err == noErr && sampleTime)
        *sampleTime = ClampTime(time);
    SetMoviesError(err);
    return err;
}

// Differs from AddMediaSample in taking a plain pointer, 64-bit times and a display offset. With
// no handle to measure, the caller answers for `size` bytes being readable; null data and a size
// of zero are refused by AddSamples.
OSErr AddMediaSample2(Media theMedia, const UInt8* dataIn, ByteCount size,
                      TimeValue64 decodeDurationPerSample, TimeValue64 displayOffset,
                      SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    std::vector<uint8_t> raw;
    OSErr err = noErr;
    if (sampleDescriptionH)
        err = StoredDescription(media->model->MediaType(), sampleDescriptionH, raw);
    int64_t time = 0;
    if (err == noErr)
        err = AddSamples(*media, dataIn, size, numberOfSamples, decodeDurationPerSample, displayOffset,
                         sampleDescriptionH ? &raw : nullptr, (sampleFlags & mediaSampleNotSync) != 0, &time);
    if (err == noErr && sampleDecodeTimeOut)
        *sampleDecodeTimeOut = time;
    SetMoviesError(err);
    return err;
}

// Places a span of media on the track, pushing later edits back rather than overwriting them. A
// trackStart of -1 appends at the end.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return invalidTrack;
    MovieRecord& movie = *track->movie;
    // Comes before any time is converted, because it may change the scale that the edits and
    // ToFileTime work in.
    MakeEditable(movie);
    uint32_t mediaScale = track->model->media.header.timeScale;
    if (trackStart < -1 || mediaTime < 0 || mediaDuration < 0 || mediaRate <= 0 || mediaScale == 0 ||
        !track->model->media.handler.present)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // Needs a real edit list: a track without one plays its whole media implicitly, and that edit
    // has to be written out by EditsOf first.
    if (track->model->hasEditList && AppendEdit(*track, trackStart, mediaTime, mediaDuration, mediaRate))
    {
        SetMoviesError(noErr);
        return noErr;
    }
    // EditsOf may take the media's length from the index, which is out of date after samples were
    // added.
    RefreshIndex(track->media);
    std::vector<Edit> edits = EditsOf(*track);
    uint64_t total = edits.empty() ? 0 : edits.back().start + edits.back().duration;
    uint64_t start = trackStart < 0 ? total : uint64_t(ToFileTime(movie, trackStart));
    uint64_t duration = uint64_t(std::llround(double(mediaDuration) * double(movie.model.header.timeScale) /
                                              double(mediaScale) / (double(mediaRate) / 65536.0)));
    if (duration == 0)
    {
        SetMoviesError(noErr);
        return noErr;
    }
    std::vector<Edit> out;
    // Past the end, the space between is filled by an empty edit so that the insertion starts
    // where it was asked for.
    if (start > total)
    {
        out = edits;
        out.push_back({total, start - total, -1, 0x10000});
        out.push_back({start, duration, mediaTime, mediaRate});
    }
    else
    {
        bool placed = false;
        for (const Edit& e : edits)
        {
            uint64_t end = e.start + e.duration;
            // Falling exactly on an edit's beginning, the insertion goes in front of it and
            // nothing is split.
            if (!placed && start <= e.start)
            {
                out.push_back({start, duration, mediaTime, mediaRate});
                placed = true;
            }
            if (!placed && start < end)
            {
                // Inside an edit, that edit is divided around the insertion. Putting 20 units at
                // 40 into one covering [0, 100) gives 40 old units, the 20 new ones, then the
                // remaining 60, which resume in the media where the first part stopped.
                out.push_back({e.start, start - e.start, e.mediaTime, e.rate});
                out.push_back({start, duration, mediaTime, mediaRate});
                out.push_back(
                    {start + duration, end - start, MediaTimeAfter(*track, e, start - e.start), e.rate});
                placed = true;
                continue;
            }
            // Edits after the insertion keep their old starts here; StoreEdits goes by order and
            // duration, so they still end up later.
            out.push_back(e);
        }
        // Reached when the insertion falls exactly at the end or the track has no edits.
        if (!placed)
            out.push_back({start, duration, mediaTime, mediaRate});
    }
    StoreEdits(*track, out);
    SetMoviesError(noErr);
    return noErr;
}

// Removes a stretch of track time and closes the gap. Just the edit list changes; the samples
// remain in the media.
OSErr DeleteTrackSegment(Track theTrack, TimeValue startTime, TimeValue duration)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return invalidTrack;
    if (startTime < 0 || duration < 0)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // Must precede EditsOf below, which measures a track without an edit list by its index.
    RefreshIndex(track->media);
    MovieRecord& movie = *track->movie;
    MakeEditable(movie);
    uint64_t from = uint64_t(ToFileTime(movie, startTime));
    // Both ends are converted and then subtracted, so that neighbouring deletions agree on their
    // common boundary. The sum is formed in 64 bits because start plus duration may exceed a
    // 32-bit time.
    uint64_t to = uint64_t(ToFileTime(movie, int64_t(startTime) + duration));
    StoreEdits(*track, CutEdits(*track, EditsOf(*track), from, to - from));
    SetMoviesError(noErr);
    return noErr;
}

OSErr DeleteMovieSegment(Movie theMovie, TimeValue startTime, TimeValue duration)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return invalidMovie;
    // Tested before the loop, so that a bad range is refused before any track has been cut.
    if (startTime < 0 || duration < 0)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    for (auto& track : movie->tracks)
    {
        OSErr err = DeleteTrackSegment(track.get(), startTime, duration);
        if (err != noErr)
            return err;
    }
    SetMoviesError(noErr);
    return noErr;
}

void SetMoviePosterTime(Movie theMovie, TimeValue posterTime)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return;
    if (posterTime < 0)
    {
        SetMoviesError(paramErr);
        return;
    }
    MakeEditable(*movie);
    // The header field is an unsigned 32-bit count, so a later time is held at its largest value.
    movie->model.header.posterTime =
        uint32_t(std::min<int64_t>(ToFileTime(*movie, posterTime), 0xffffffffll));
    SetMoviesError(noErr);
}

// Keeps one list of ids per reference type. Adding the same track twice doesn't lengthen the list
// but returns the position it already has: with ids 3 and 7, adding 7 again gives index 2.
OSErr AddTrackReference(Track theTrack, Track refTrack, OSType refType, long* addedIndex)
{
    TrackRecord* track = LiveTrack(theTrack);
    TrackRecord* target = track ? LiveTrack(refTrack) : nullptr;
    if (!track || !target)
        return invalidTrack;
    if (target->movie != track->movie || target == track || refType == 0)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    uint32_t id = target->model->header.trackId;
    auto& references = track->model->references;
    auto it = std::find_if(references.begin(), references.end(),
                           [&](const QTFile::TrackReference& r) { return r.type == refType; });
    if (it == references.end())
    {
        references.push_back({refType, {}});
        // Taken afresh because push_back may have moved the elements and made the old iterator
        // invalid.
        it = references.end() - 1;
    }
    auto existing = std::find(it->trackIds.begin(), it->trackIds.end(), id);
    if (existing == it->trackIds.end())
    {
        it->trackIds.push_back(id);
        existing = it->trackIds.end() - 1;
    }
    if (addedIndex)
        *addedIndex = long(existing - it->trackIds.begin()) + 1;
    SetMoviesError(noErr);
    return noErr;
}

OSErr SetMediaPreferredChunkSize(Media theMedia, long maxChunkSize)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    if (maxChunkSize < 0)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // Zero lifts the limit, as PlaceInChunk ignores a size that isn't positive. Chunks already
    // written are not changed.
    media->preferredChunkSize = maxChunkSize;
    SetMoviesError(noErr);
    return noErr;
}

void SetTrackLoadSettings(Track theTrack, TimeValue, TimeValue, long, long defaultHints)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return;
    // Nothing is preloaded from a file written here; the hints are kept for whoever asks.
    track->loadHints = defaultHints;
    SetMoviesError(noErr);
}

OSErr MovieToolboxSelector053A(Track theTrack, ImageDescriptionHandle description)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return invalidTrack;
    Size size = GetHandleSize(reinterpret_cast<Handle>(description));
    if (!description || MemError() != noErr || size < kImageDescriptionStoredSize)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // The bytes are copied as they are in memory, without the conversion StoredDescription makes,
    // so the caller may dispose of its handle afterwards.
    track->keptDescription.assign(reinterpret_cast<const uint8_t*>(*description),
                                  reinterpret_cast<const uint8_t*>(*description) + size);
    SetMoviesError(noErr);
    return noErr;
}

// ---- user data ----

namespace
{
// The list belongs to the movie or track model itself, so changes made through it take effect
// there at once. Null for a null user data.
std::vector<QTFile::UserDataItem>* WritableItems(UserData theUserData)
{
    return theUserData ? theUserData->items : nullptr;
}

// The index-th (1-based) item of the type, or end.
std::vector<QTFile::UserDataItem>::iterator NthOfType(std::vector<QTFile::UserDataItem>& items, OSType type,
                                                      long index)
{
    long seen = 0;
    // Counting starts at 1, so an index of zero or less matches nothing and gives the end.
    for (auto it = items.begin(); it != items.end(); ++it)
        if (it->type == type && ++seen == index)
            return it;
    return items.end();
}
} // namespace

OSErr AddUserData(UserData theUserData, Handle data, OSType udType)
{
    auto* items = WritableItems(theUserData);
    Size size = GetHandleSize(data);
    if (!items || !data || MemError() != noErr || udType == 0)
        return paramErr;
    items->push_back({udType, std::vector<uint8_t>(*data, *data + size)});
    return noErr;
}

OSErr RemoveUserData(UserData theUserData, OSType udType, long index)
{
    auto* items = WritableItems(theUserData);
    if (!items)
        return paramErr;
    auto it = NthOfType(*items, udType, index);
    if (it == items->end())
        return userDataItemNotFound;
    // Later items of the same type move down by one: after removing the first, the former second
    // is found at index 1.
    items->erase(it);
    return noErr;
}

// Replaces the index-th item of a type or appends one just after the last. With two items present,
// index 3 adds a third, while 4 is reported as not found because it would leave a hole.
OSErr SetUserDataItem(UserData theUserData, void* data, long size, OSType udType, long index)
{
    auto* items = WritableItems(theUserData);
    if (!items || size < 0 || (size > 0 && !data) || udType == 0 || index < 0)
        return paramErr;
    auto* bytes = static_cast<const uint8_t*>(data);
    // Null data is accepted with a size of zero, which gives an empty item.
    std::vector<uint8_t> value(bytes, bytes + size);
    long count = long(std::count_if(items->begin(), items->end(),
                                    [&](const QTFile::UserDataItem& i) { return i.type == udType; }));
    // Index 0 is treated as the first item, which is created when the type has none yet.
    if (index == 0)
        index = 1;
    if (index == count + 1)
    {
        items->push_back({udType, std::move(value)});
        return noErr;
    }
    auto it = NthOfType(*items, udType, index);
    if (it == items->end())
        return userDataItemNotFound;
    it->data = std::move(value);
    return noErr;
}
