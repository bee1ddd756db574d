#include "QuickTime/MovieFile/MovieFileReader.h"

#include "AtomKinds.h"
#include "MovieFragments.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <algorithm>

namespace QTFile
{

using namespace detail;

namespace
{
constexpr FourCC kFtyp = MakeFourCC("ftyp");
constexpr FourCC kMoov = MakeFourCC("moov");

// Whether the sample's data lies in the movie's own file.
bool InOwnFile(const MediaModel& media, const SampleInfo& info)
{
    if (media.dataReferences.empty())
        return true;
    const auto& descriptions = media.sampleTable.descriptions;
    if (info.descriptionIndex == 0 || info.descriptionIndex > descriptions.size())
        return false;
    const uint32_t ref = descriptions[info.descriptionIndex - 1].dataRefIndex;
    return ref >= 1 && ref <= media.dataReferences.size() && media.dataReferences[ref - 1].IsSelfReference();
}

// Keeps the first `kept` samples of the table (in decode order) and drops the rest.
void KeepFirstSamples(SampleTable& t, uint32_t kept)
{
    auto cutRuns = [kept](auto& runs)
    {
        uint64_t covered = 0;
        size_t i = 0;
        for (; i < runs.size() && covered < kept; ++i)
        {
            if (covered + runs[i].count > kept)
                runs[i].count = uint32_t(kept - covered);
            covered += runs[i].count;
        }
        runs.resize(i);
    };
    cutRuns(t.timeToSample);
    if (t.hasCompositionOffsets)
        cutRuns(t.compositionOffsets);
    auto cutNumbers = [kept](std::vector<uint32_t>& numbers)
    {
        numbers.erase(std::remove_if(numbers.begin(), numbers.end(), [kept](uint32_t n) { return n > kept; }),
                      numbers.end());
    };
    cutNumbers(t.syncSamples);
    cutNumbers(t.partialSyncSamples);
    if (t.constantSampleSize == 0)
        t.sampleSizes.resize(kept);
    // Samples per chunk as the table spells them out, cut after the last kept sample.
    std::vector<SampleToChunkEntry> chunks;
    uint64_t assigned = 0;
    for (size_t i = 0; i < t.sampleToChunk.size() && assigned < kept; ++i)
    {
        const SampleToChunkEntry& e = t.sampleToChunk[i];
        const uint64_t next =
            i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk : t.chunkOffsets.size() + 1;
        for (uint64_t chunk = e.firstChunk; chunk < next && assigned < kept; ++chunk)
        {
            const uint32_t here = uint32_t(std::min<uint64_t>(e.samplesPerChunk, kept - assigned));
            if (chunks.empty() || chunks.back().samplesPerChunk != here ||
                chunks.back().descriptionIndex != e.descriptionIndex)
                chunks.push_back({uint32_t(chunk), here, e.descriptionIndex});
            assigned += here;
            if (chunk == next - 1 || assigned >= kept)
                t.chunkOffsets.resize(std::min<size_t>(t.chunkOffsets.size(), size_t(chunk)));
        }
    }
    t.sampleToChunk = std::move(chunks);
    t.sampleCount = kept;
}

// A movie whose media data was cut short (a copy in progress, a recorder that stopped) keeps the samples
// that are all there: each track ends with its last whole sample, and the durations shrink to match.
bool CutTracksToFile(MovieModel& movie, uint64_t fileSize)
{
    bool cut = false;
    const uint64_t movieScale = std::max<uint32_t>(movie.header.timeScale, 1);
    for (TrackModel& track : movie.tracks)
    {
        MediaModel& media = track.media;
        SampleTableIndex index;
        if (!SampleTableIndex::Build(media, UINT64_MAX, index).Ok())
            return false;
        uint32_t kept = index.SampleCount();
        SampleInfo info;
        for (uint32_t n = 1; n <= index.SampleCount(); ++n)
            if (index.Sample(n, info) && InOwnFile(media, info) && info.fileOffset + info.size > fileSize)
            {
                kept = n - 1;
                break;
            }
        if (kept == index.SampleCount())
            continue;
        if (kept == 0)
            return false;
        // Cut short means everything after the cut is missing; a sample found again further on is a
        // damaged table instead.
        for (uint32_t n = kept + 1; n <= index.SampleCount(); ++n)
            if (index.Sample(n, info) && InOwnFile(media, info) && info.fileOffset + info.size <= fileSize)
                return false;
        cut = true;
        index.Sample(kept, info);
        const uint64_t mediaEnd = info.decodeTime + info.duration;
        KeepFirstSamples(media.sampleTable, kept);
        media.header.duration = std::min(media.header.duration, mediaEnd);
        const uint64_t mediaScale = std::max<uint32_t>(media.header.timeScale, 1);
        uint64_t trackDuration = 0;
        if (track.hasEditList)
        {
            std::vector<EditEntry> edits;
            for (EditEntry e : track.edits)
            {
                if (e.mediaTime >= 0)
                {
                    if (uint64_t(e.mediaTime) >= mediaEnd)
                        break;
                    const uint64_t room = (mediaEnd - uint64_t(e.mediaTime)) * movieScale / mediaScale;
                    e.trackDuration = std::min(e.trackDuration, room);
                }
                edits.push_back(e);
                trackDuration += e.trackDuration;
            }
            track.edits = std::move(edits);
        }
        else
            trackDuration = mediaEnd * movieScale / mediaScale;
        track.header.duration = std::min(track.header.duration, trackDuration);
    }
    if (cut)
    {
        movie.header.duration = 0;
        for (const TrackModel& track : movie.tracks)
            movie.header.duration = std::max(movie.header.duration, track.header.duration);
    }
    return cut;
}

MovieFileError ReadTopLevel(const ByteSource& source, MovieModel& movie)
{
    bool haveMovie = false;
    MovieFileError error = ForEachAtom(source, 0, source.Size(), true, 0,
                                       [&](const AtomHeader& header)
                                       {
                                           AtomRef atom{&source, header, 0, 0};
                                           if (header.type == kFtyp && !movie.fileType.present)
                                               return ReadFileTypeAtom(atom, movie.fileType);
                                           // 'moov' may come anywhere, before or after the media data; the
                                           // first one is the movie. 'mdat', 'free', 'skip', 'wide' and
                                           // anything unknown are stepped over.
                                           if (header.type == kMoov && !haveMovie)
                                           {
                                               haveMovie = true;
                                               movie.movieAtomOffset = header.offset;
                                               ReadScope scope;
                                               scope.source = &source;
                                               scope.movie = &movie;
                                               return FindAtomKind(0, kMoov)->read(scope, atom);
                                           }
                                           return MovieFileError{};
                                       });
    // Media data that runs past the end after the movie was read: the file was cut short, and the
    // samples that are there are checked below.
    if (!error.Ok() &&
        !(haveMovie && error.kind == MovieFileErrorKind::AtomPastFile && error.atom == MakeFourCC("mdat")))
        return error;
    if (!haveMovie)
        return MovieFileError::Make(MovieFileErrorKind::NoMovie, 0, 0,
                                    "no 'moov' atom in " + std::to_string(source.Size()) + " bytes");
    error = ReadMovieFragments(source, movie);
    if (!error.Ok())
        return error;
    bool cutShort = false;
    for (size_t i = 0; i < movie.tracks.size(); ++i)
    {
        SampleTableIndex index;
        error = SampleTableIndex::Build(movie.tracks[i].media, source.Size(), index);
        if (error.kind == MovieFileErrorKind::SampleOutsideFile && !cutShort)
        {
            cutShort = true;
            if (CutTracksToFile(movie, source.Size()))
            {
                i = size_t(-1); // every track checked again, as cut
                continue;
            }
        }
        if (!error.Ok())
        {
            error.detail += (error.detail.empty() ? "" : ", ") + std::string("track ") +
                            std::to_string(i + 1) + " (id " + std::to_string(movie.tracks[i].header.trackId) +
                            ")";
            return error;
        }
    }
    return {};
}
} // namespace

MovieFileError ReadMovie(const ByteSource& source, MovieModel& movie)
{
    MovieModel read;
    MovieFileError error = ReadTopLevel(source, read);
    if (!error.Ok())
        return error;
    movie = std::move(read);
    return {};
}

MovieFileError ReadMovieFile(const std::string& path, MovieModel& movie)
{
    MovieFileError error;
    std::unique_ptr<ByteSource> source = OpenFileByteSource(path, error);
    if (!source)
        return error;
    return ReadMovie(*source, movie);
}

} // namespace QTFile
