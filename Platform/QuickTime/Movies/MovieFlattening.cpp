// Flattening: a new self-contained movie file holding the samples that the movie's edits play (from the
// sync sample before each edit's start to the one after its end), every media's data in the file itself.
// A muxed MPEG media (program-stream byte ranges) is written as a video track of its pictures alone: the
// ranges hold the packs of other streams and of the pictures around them, which no reader of the new
// file would know to leave out.
#include "Movies/MovieWriting.h"
#include "Movies/ProgramStreamVideo.h"
#include "Movies/ReplacingFile.h"
#include "QuickTime/MovieFile/MovieFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

using namespace QTLayer;

namespace
{
// One sample to copy: where it is now and where it goes (relative to the new 'mdat' payload).
struct Copy
{
    const MediaRecord* media = nullptr;
    size_t dataRef = 0; // 0-based
    uint64_t from = 0;
    uint32_t size = 0;
    uint64_t to = 0;
    // A muxed MPEG media's run: the pictures of its samples from `first` on, demuxed again and written one
    // after another from `to`; their sizes as first counted.
    const TrackRecord* track = nullptr;
    uint32_t first = 0;
    std::vector<uint32_t> pictures;
    // Which of them a reader may start decoding at: a sync sample whose picture carries a sequence header.
    std::vector<bool> entries;
};

constexpr QTFile::FourCC kMuxedFormat = FOUR_CHAR_CODE("m1s ");

bool IsMuxedMPEG(const TrackRecord& track)
{
    const auto& descriptions = track.model->media.sampleTable.descriptions;
    return !descriptions.empty() &&
           std::all_of(descriptions.begin(), descriptions.end(),
                       [](const QTFile::SampleDescription& d) { return d.format == kMuxedFormat; });
}

// What a picture's bytes say of it: whether it begins with a sequence header, and its coding type (1:
// intra).
struct PictureFacts
{
    bool sequenceHeader = false;
    int codingType = 0;
};

PictureFacts FactsOf(const std::vector<uint8_t>& p)
{
    PictureFacts facts;
    facts.sequenceHeader = p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3;
    for (size_t i = 0; i + 5 < p.size(); ++i)
    {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        if (p[i + 3] == 0x00 && facts.codingType == 0)
            facts.codingType = (p[i + 5] >> 3) & 7;
    }
    return facts;
}

// The pictures of muxed samples [first, first + count), demuxed from the pack where `first` begins and
// handed to `take` in decode order.
template <typename Take>
OSErr DemuxPictures(const TrackRecord& track, uint32_t first, uint32_t count, Take&& take)
{
    const QTFile::SampleTableIndex& index = track.media.index;
    QTFile::SampleInfo info;
    if (!index.Sample(first, info))
        return invalidSampleNum;
    const auto& descriptions = track.model->media.sampleTable.descriptions;
    if (info.descriptionIndex < 1 || info.descriptionIndex > descriptions.size())
        return invalidSampleDescIndex;
    const size_t ref = size_t(descriptions[info.descriptionIndex - 1].dataRefIndex);
    std::shared_ptr<const QTFile::ByteSource> source =
        ref >= 1 ? MediaDataSource(track.media, ref - 1) : nullptr;
    if (!source)
        return couldNotResolveDataRef;
    // Samples that begin in the same pack share a start: the pictures before the first wanted are passed.
    uint32_t begin = first;
    QTFile::SampleInfo before;
    while (begin > 1 && index.Sample(begin - 1, before) && before.fileOffset == info.fileOffset)
        --begin;
    ProgramStreamVideo demux;
    OSErr err = demux.Start(source, info.fileOffset, first - begin);
    if (err != noErr)
        return err;
    std::vector<uint8_t> picture;
    for (uint32_t k = 0; k < count; ++k)
    {
        if (!demux.Next(picture, err))
            return err != noErr ? err : OSErr(invalidMovie); // fewer pictures than samples
        if ((err = take(k, picture)) != noErr)
            return err;
    }
    return noErr;
}

void PutU32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (24 - 8 * i));
}

// How many packets before the first one played a sound sample needs to decode exactly as in the source:
// AAC and AC-3 overlap each packet's transform with the one before; MP3 also takes bytes of earlier packets
// (its bit reservoir); 'mp4a' entries may hold either.
uint32_t SoundPrerollPackets(const TrackRecord& track, uint32_t descriptionIndex)
{
    const QTFile::SampleTable& table = track.model->media.sampleTable;
    if (track.model->media.MediaType() != SoundMediaType || descriptionIndex == 0 ||
        descriptionIndex > table.descriptions.size())
        return 0;
    switch (table.descriptions[descriptionIndex - 1].format)
    {
    case FOUR_CHAR_CODE("mp4a"):
    case FOUR_CHAR_CODE(".mp3"):
    case 0x6D730055: // 'ms\0U': MPEG layer 3 in its registered form
        return 2;
    case FOUR_CHAR_CODE("ac-3"):
    case FOUR_CHAR_CODE("ec-3"):
        return 1;
    default:
        return 0;
    }
}

// The 1-based samples [first, last] that the track's edits play, widened to whole groups of pictures and
// to the sound packets the first one played is decoded from.
bool NeededSamples(const TrackRecord& track, uint32_t& first, uint32_t& last)
{
    const QTFile::SampleTableIndex& index = track.media.index;
    uint32_t count = index.SampleCount();
    if (count == 0)
        return false;
    if (!track.model->hasEditList)
    {
        first = 1;
        last = count;
        return true;
    }
    double movieScale = std::max<uint32_t>(track.movie->model.header.timeScale, 1);
    double mediaScale = track.model->media.header.timeScale;
    bool any = false;
    first = count;
    last = 1;
    for (const QTFile::EditEntry& e : track.model->edits)
    {
        if (e.mediaTime < 0 || e.trackDuration == 0)
            continue;
        double rate = double(e.mediaRate) / 65536.0;
        int64_t mediaEnd =
            e.mediaTime + int64_t(std::llround(double(e.trackDuration) * mediaScale * rate / movieScale));
        // An edit's media times are display times: the samples shown within it, wherever their decode
        // order puts them (a picture shown before a sync sample may be decoded after it).
        const int64_t showEnd = std::max<int64_t>(mediaEnd, e.mediaTime + 1);
        for (uint32_t n = 1; n <= count; ++n)
        {
            QTFile::SampleInfo info;
            if (!index.Sample(n, info))
                break;
            const int64_t shown = int64_t(info.decodeTime) + info.compositionOffset;
            const int64_t shownEnd = shown + std::max<int64_t>(info.duration, 1);
            if (shownEnd <= e.mediaTime || shown >= showEnd)
                continue;
            first = std::min(first, n);
            last = std::max(last, n);
            any = true;
        }
    }
    if (!any)
        return false;
    QTFile::SampleInfo info;
    if (index.Sample(first, info))
        first -= std::min(first - 1, SoundPrerollPackets(track, info.descriptionIndex));
    while (first > 1 && index.Sample(first, info) && !info.isSync)
        --first;
    // Pictures decoded after the sync sample but shown before it (an open group of pictures) refer to the
    // group before: that group is kept as well.
    if (first > 1 && index.Sample(first, info))
    {
        const int64_t syncShown = int64_t(info.decodeTime) + info.compositionOffset;
        bool leading = false;
        for (uint32_t n = first + 1; n <= last && !leading; ++n)
        {
            QTFile::SampleInfo later;
            if (!index.Sample(n, later))
                break;
            if (later.isSync)
                break;
            leading = int64_t(later.decodeTime) + later.compositionOffset < syncShown;
        }
        if (leading)
        {
            --first;
            while (first > 1 && index.Sample(first, info) && !info.isSync)
                --first;
        }
    }
    // Pictures shown before the end may be decoded after it: keep up to the next sync sample.
    while (last < count && index.Sample(last + 1, info) && !info.isSync)
        ++last;
    return true;
}

// The copied track: its media's tables rebuilt over the new positions.
// An error when a sample names a description or a data reference the track does not have (a damaged file:
// there is nothing to copy it from), or when a muxed media's stream does not hold the pictures its samples
// name.
OSErr CopyTrack(const TrackRecord& track, QTFile::TrackModel& out, uint64_t& position,
                std::vector<Copy>& copies)
{
    QTFile::MediaModel& media = out.media;
    QTFile::SampleTable& t = media.sampleTable;
    const QTFile::SampleTable& source = track.model->media.sampleTable;
    t = QTFile::SampleTable();
    t.descriptions = source.descriptions;
    for (QTFile::SampleDescription& d : t.descriptions)
    {
        d.dataRefIndex = 1;
        if (d.raw.size() >= 16)
        {
            d.raw[14] = 0;
            d.raw[15] = 1;
        }
    }
    QTFile::DataReference self;
    self.type = AliasDataHandlerSubType;
    self.flags = 1;
    media.dataReferences = {self};
    media.dataHandler.componentSubtype = AliasDataHandlerSubType;

    uint32_t first = 0, last = 0;
    uint64_t shift = 0;
    uint64_t duration = 0;
    const bool muxed = IsMuxedMPEG(track);
    if (muxed)
    {
        media.handler.componentSubtype = FOUR_CHAR_CODE("vide");
        media.handler.name = "Video Media Handler";
        media.infoHeader.kind = QTFile::MediaInfoKind::Video;
    }
    if (NeededSamples(track, first, last))
    {
        const QTFile::SampleTableIndex& index = track.media.index;
        // A muxed media's pictures, counted first: the sample table is written before they are.
        Copy run;
        if (muxed)
        {
            // The pictures must be the samples': an intra picture for each sync sample, and a sequence header
            // to start decoding at. A sync sample without one is no place to start and is not marked sync.
            auto count = [&](uint32_t k, const std::vector<uint8_t>& picture) -> OSErr
            {
                QTFile::SampleInfo info;
                if (!index.Sample(first + k, info))
                    return invalidSampleNum;
                const PictureFacts facts = FactsOf(picture);
                if (facts.codingType == 0 || (info.isSync && facts.codingType != 1) ||
                    (k == 0 && !facts.sequenceHeader) || picture.size() > 0xffffffffull)
                    return invalidMovie;
                run.pictures.push_back(uint32_t(picture.size()));
                run.entries.push_back(info.isSync && facts.sequenceHeader);
                return noErr;
            };
            const OSErr err = DemuxPictures(track, first, last - first + 1, count);
            if (err != noErr)
                return err;
            // MPEG-1 pictures are described as MPEG-2 video as well: its decoder reads both, and ffmpeg
            // parses an 'm1v ' track's pictures anew and then drops other pictures than the edit leaves
            // out.
            const QTFile::FourCC format = FOUR_CHAR_CODE("m2v1");
            for (QTFile::SampleDescription& d : t.descriptions)
            {
                d.format = format;
                if (d.raw.size() >= 8)
                    PutU32(d.raw.data() + 4, format);
            }
            run.track = &track;
            run.first = first;
            run.to = position;
        }
        uint64_t chunkBytes = 0;
        uint32_t chunkDescription = 0;
        uint32_t inChunk = 0;
        auto closeChunk = [&]()
        {
            if (inChunk == 0)
                return;
            if (t.sampleToChunk.empty() || t.sampleToChunk.back().samplesPerChunk != inChunk ||
                t.sampleToChunk.back().descriptionIndex != chunkDescription)
                t.sampleToChunk.push_back({uint32_t(t.chunkOffsets.size()), inChunk, chunkDescription});
            inChunk = 0;
        };
        bool anyOffset = false;
        bool anyNotSync = false;
        for (uint32_t n = first; n <= last; ++n)
        {
            QTFile::SampleInfo info;
            if (!index.Sample(n, info))
                break;
            if (n == first)
                shift = info.decodeTime;
            if (inChunk == 0 || info.descriptionIndex != chunkDescription ||
                chunkBytes + info.size > (1u << 20))
            {
                closeChunk();
                t.chunkOffsets.push_back(position);
                chunkBytes = 0;
                chunkDescription = info.descriptionIndex;
            }
            if (info.descriptionIndex == 0 || info.descriptionIndex > source.descriptions.size())
                return badDataRefIndex;
            const QTFile::SampleDescription& d = source.descriptions[info.descriptionIndex - 1];
            if (d.dataRefIndex == 0 || d.dataRefIndex > track.media.dataFiles.size())
                return badDataRefIndex;
            if (muxed)
            {
                info.size = run.pictures[n - first];
                info.isSync = run.entries[n - first];
            }
            else
            {
                Copy copy;
                copy.media = &track.media;
                copy.dataRef = size_t(d.dataRefIndex - 1);
                copy.from = info.fileOffset;
                copy.size = info.size;
                copy.to = position;
                copies.push_back(std::move(copy));
            }
            position += info.size;
            chunkBytes += info.size;
            ++inChunk;
            t.sampleSizes.push_back(info.size);
            if (!t.timeToSample.empty() && t.timeToSample.back().duration == info.duration)
                ++t.timeToSample.back().count;
            else
                t.timeToSample.push_back({1, info.duration});
            if (!t.compositionOffsets.empty() && t.compositionOffsets.back().offset == info.compositionOffset)
                ++t.compositionOffsets.back().count;
            else
                t.compositionOffsets.push_back({1, info.compositionOffset});
            anyOffset = anyOffset || info.compositionOffset != 0;
            anyNotSync = anyNotSync || !info.isSync;
            if (info.isSync)
                t.syncSamples.push_back(uint32_t(t.sampleSizes.size()));
            duration += info.duration;
        }
        closeChunk();
        if (muxed)
            copies.push_back(std::move(run));
        t.hasCompositionOffsets = anyOffset;
        if (!anyOffset)
            t.compositionOffsets.clear();
        t.hasSyncSamples = anyNotSync;
        if (!anyNotSync)
            t.syncSamples.clear();
        t.sampleCount = uint32_t(t.sampleSizes.size());
    }
    media.header.duration = duration;
    for (QTFile::EditEntry& e : out.edits)
        if (e.mediaTime >= 0)
            e.mediaTime -= int64_t(shift);
    return noErr;
}

void Shift(QTFile::MovieModel& model, uint64_t by, bool wide)
{
    for (QTFile::TrackModel& track : model.tracks)
    {
        for (uint64_t& offset : track.media.sampleTable.chunkOffsets)
            offset += by;
        track.media.sampleTable.chunkOffsets64 = wide;
    }
}

OSErr CopySamples(int out, const std::vector<Copy>& copies, uint64_t base)
{
    // The files the movie holds open: what it was opened from, whatever its names say now.
    std::map<std::pair<const MediaRecord*, size_t>, std::shared_ptr<const QTFile::ByteSource>> sources;
    std::vector<uint8_t> buffer;
    for (const Copy& c : copies)
    {
        if (!c.pictures.empty())
        {
            // The same pictures as were counted, each where the sample table puts it.
            uint64_t to = base + c.to;
            auto write = [&](uint32_t k, const std::vector<uint8_t>& picture) -> OSErr
            {
                if (picture.size() != c.pictures[k])
                    return invalidMovie;
                if (pwrite(out, picture.data(), picture.size(), off_t(to)) != ssize_t(picture.size()))
                    return ErrorOfErrno(errno);
                to += picture.size();
                return noErr;
            };
            const OSErr err = DemuxPictures(*c.track, c.first, uint32_t(c.pictures.size()), write);
            if (err != noErr)
                return err;
            continue;
        }
        auto it = sources.find({c.media, c.dataRef});
        if (it == sources.end())
            it = sources.emplace(std::make_pair(c.media, c.dataRef), MediaDataSource(*c.media, c.dataRef))
                     .first;
        buffer.resize(c.size);
        if (!it->second || !it->second->Read(c.from, buffer.data(), c.size))
            return ioErr;
        if (pwrite(out, buffer.data(), c.size, off_t(base + c.to)) != ssize_t(c.size))
            return ErrorOfErrno(errno);
    }
    return noErr;
}
} // namespace

Movie FlattenMovieDataToDataRef(Movie theMovie, long movieFlattenFlags, Handle dataRef, OSType dataRefType,
                                OSType, ScriptCode, long)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return nullptr;
    auto fail = [](OSErr err) -> Movie
    {
        SetMoviesError(err);
        return nullptr;
    };
    std::string path;
    Size refSize = GetHandleSize(dataRef);
    if (!dataRef || MemError() != noErr || refSize <= 0 ||
        !DataReferenceNamedPath(dataRefType, std::vector<uint8_t>(*dataRef, *dataRef + refSize), path))
        return fail(invalidDataRef);
    std::error_code ignored;
    std::filesystem::path target = std::filesystem::absolute(path, ignored).lexically_normal();
    auto same = [&](const std::string& other)
    { return std::filesystem::equivalent(target, std::filesystem::path(other), ignored); };
    if (same(movie->path))
        return fail(paramErr); // the movie's own samples would be overwritten while they are copied
    for (auto& track : movie->tracks)
        for (const std::string& file : track->media.dataFiles)
            if (same(file))
                return fail(paramErr);
    // An existing file is used whether or not the caller asked to delete it first: the flattened movie
    // replaces its contents.

    // The new model, its samples placed from 0 in the new 'mdat', in the movie's current time scale.
    QTFile::MovieModel model = movie->model;
    model.tracks.clear();
    uint64_t payload = 0;
    std::vector<Copy> copies;
    for (auto& record : movie->tracks)
    {
        RefreshIndex(record->media);
        if (!record->model->media.handler.present)
            continue;
        model.tracks.push_back(*record->model);
        const OSErr err = CopyTrack(*record, model.tracks.back(), payload, copies);
        if (err != noErr)
            return fail(err);
    }
    model = SavableModel(model);
    model.fileType.present = true;
    model.header.modificationTime = MacTimeNow();
    RescaleModel(model, movie->timeScale);

    std::vector<uint8_t> ftyp = QTFile::WriteQuickTimeFileType();
    bool wideMdat = payload + 8 > 0xffffffffull;
    uint64_t mdatHeader = wideMdat ? 16 : 8;
    bool movieFirst = (movieFlattenFlags & flattenForceMovieResourceBeforeMovieData) != 0;
    uint64_t mdatStart = ftyp.size();
    std::vector<uint8_t> moov;
    bool wideOffsets = false;
    for (;;)
    {
        // The movie atom's size depends only on whether the offsets need 64 bits.
        QTFile::MovieModel placed = model;
        Shift(placed, 0, wideOffsets);
        uint64_t moovSize = movieFirst ? QTFile::WriteMovieAtom(placed).size() : 0;
        mdatStart = ftyp.size() + moovSize;
        if (!wideOffsets && mdatStart + mdatHeader + payload > 0xffffffffull)
        {
            wideOffsets = true;
            continue;
        }
        Shift(placed, mdatStart + mdatHeader, wideOffsets);
        moov = QTFile::WriteMovieAtom(placed);
        break;
    }

    // Written as a new file and put at the path only when it is whole: a reader of the file that was there
    // keeps its bytes, and a failed flatten leaves the path as it was.
    ReplacingFile file;
    OSErr err = file.Begin(target.string(), true);
    if (err != noErr)
        return fail(err);
    const int out = file.Fd();
    DataHandlerRecord writer;
    writer.fd = out;
    writer.path = target.string();
    uint8_t header[16];
    if (wideMdat)
    {
        PutU32(header, 1);
        PutU32(header + 4, FOUR_CHAR_CODE("mdat"));
        PutU32(header + 8, uint32_t((payload + 16) >> 32));
        PutU32(header + 12, uint32_t(payload + 16));
    }
    else
    {
        PutU32(header, uint32_t(payload + 8));
        PutU32(header + 4, FOUR_CHAR_CODE("mdat"));
    }
    err = WriteAt(writer, 0, ftyp.data(), ftyp.size());
    if (err == noErr && movieFirst)
        err = WriteAt(writer, ftyp.size(), moov.data(), moov.size());
    if (err == noErr)
        err = WriteAt(writer, mdatStart, header, mdatHeader);
    if (err == noErr)
        err = CopySamples(out, copies, mdatStart + mdatHeader);
    if (err == noErr && !movieFirst)
        err = WriteAt(writer, mdatStart + mdatHeader + payload, moov.data(), moov.size());
    if (err == noErr && fdatasync(out) != 0)
        err = ErrorOfErrno(errno);
    int committed = -1;
    if (err == noErr)
        err = file.Commit(committed);
    if (err != noErr)
        return fail(err);
    if (close(committed) != 0)
        return fail(ErrorOfErrno(errno));

    Handle newRef = nullptr;
    OSType newRefType = 0;
    Movie flattened = nullptr;
    err = QTNewDataReferenceFromFullPath(target.c_str(), kQTPOSIXPathStyle, 0, &newRef, &newRefType);
    if (err == noErr)
        err = NewMovieFromDataRef(&flattened, 0, nullptr, newRef, newRefType);
    DisposeHandle(newRef);
    if (err != noErr)
        return fail(err);
    SetMoviesError(noErr);
    return flattened;
}
