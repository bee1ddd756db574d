// The importers' common part: their temporary data file, sample descriptions and the movie model built
// from track plans.
#include "Importers/ImportedTracks.h"

#include "Movies/MovieRecords.h"
#include "tarncore/Debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

namespace QTLayer::importers
{
namespace
{
using QTFile::FourCC;
using QTFile::MakeFourCC;

// The low four track header flags: enabled 1, in movie 2, in preview 4 and in poster 8.
constexpr uint32_t kTrackEnabledInMoviePreviewPoster = 0xF;

// Converts a time between scales, rounding to the nearest unit: 1001 units at 30000 are 20.02 at
// 600 and become 20. A zero source scale returns the value unchanged instead of dividing by zero.
int64_t Rescale(uint64_t value, uint32_t from, uint32_t to)
{
    if (from == 0 || from == to)
        return int64_t(value);
    long double scaled = (static_cast<long double>(value) * to) / from;
    return int64_t(std::llround(scaled));
}

const char* HandlerName(FourCC mediaType)
{
    switch (mediaType)
    {
    case MakeFourCC("vide"):
        return "Video Media Handler";
    case MakeFourCC("soun"):
        return "Sound Media Handler";
    case MakeFourCC("MPEG"):
        return "MPEG Media Handler";
    default:
        return "Media Handler";
    }
}

// Keeps the parsed field and the serialised entry in step. The index sits at bytes 14 and 15,
// after the 4-byte size, the 4-byte format and 6 reserved bytes.
void SetDataRefIndex(QTFile::SampleDescription& description, uint16_t index)
{
    description.dataRefIndex = index;
    if (description.raw.size() >= 16)
    {
        description.raw[14] = uint8_t(index >> 8);
        description.raw[15] = uint8_t(index);
    }
}

// Size-prefixes an entry: `body` is everything after the 16-byte head.
std::vector<uint8_t> Entry(FourCC format, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> raw;
    PutU32(raw, uint32_t(16 + body.size()));
    PutU32(raw, format);
    raw.insert(raw.end(), 6, 0);
    // Data reference 1 by default; BuildTrack overwrites it through SetDataRefIndex.
    PutU16(raw, 1);
    raw.insert(raw.end(), body.begin(), body.end());
    return raw;
}

// Appends each extension to the raw entry and records where it landed. Offsets count from the
// start of the entry: on an 86-byte video entry, a 20-byte payload gets offset 86 and size 28, and
// the entry grows to 114 bytes.
void AddExtensions(QTFile::SampleDescription& description,
                   const std::vector<std::pair<FourCC, std::vector<uint8_t>>>& extensions)
{
    for (const auto& [type, payload] : extensions)
    {
        QTFile::DescriptionExtension e;
        e.type = type;
        e.offset = uint32_t(description.raw.size());
        e.size = uint32_t(8 + payload.size());
        e.data = payload;
        AppendAtom(description.raw, type, payload);
        description.extensions.push_back(std::move(e));
    }
    // The size written by Entry covered only the fixed part, so the first four bytes are
    // rewritten, big-endian, once everything is in.
    uint32_t size = uint32_t(description.raw.size());
    for (int i = 0; i < 4; ++i)
        description.raw[size_t(i)] = uint8_t(size >> (24 - 8 * i));
}

// Turns a plan into a track with its handlers, data references, sample table and edit list. Chunks
// hold one planned sample each, so chunk numbers equal plan positions plus one. For PCM a planned
// sample is a block of many sound frames; otherwise it is a single media sample.
QTFile::TrackModel BuildTrack(const TrackPlan& plan, uint32_t trackId, uint32_t movieTimeScale,
                              const ImportDataFile* dataFile)
{
    QTFile::TrackModel track;
    QTFile::MediaModel& media = track.media;
    bool usesDataFile = std::any_of(plan.samples.begin(), plan.samples.end(),
                                    [](const PlannedSample& s) { return s.home == SampleHome::DataFile; });

    media.handler.present = true;
    media.handler.componentType = MakeFourCC("mhlr");
    media.handler.componentSubtype = plan.mediaType;
    media.handler.name = HandlerName(plan.mediaType);
    media.dataHandler.present = true;
    media.dataHandler.componentType = MakeFourCC("dhlr");
    media.dataHandler.componentSubtype = AliasDataHandlerSubType;
    media.dataHandler.name = "Alias Data Handler";
    if (plan.mediaType == MakeFourCC("soun"))
        media.infoHeader.kind = QTFile::MediaInfoKind::Sound;
    else
    {
        media.infoHeader.kind = QTFile::MediaInfoKind::Video;
        media.infoHeader.graphicsMode = 0x40; // dither copy
        media.infoHeader.opColor = {0x8000, 0x8000, 0x8000};
    }

    QTFile::DataReference self;
    self.type = AliasDataHandlerSubType;
    // Flag 1 marks a reference to the movie's own file, so this one carries no alias data.
    self.flags = 1;
    media.dataReferences.push_back(self);
    QTFile::SampleTable& table = media.sampleTable;
    QTFile::SampleDescription inPlace = plan.description;
    SetDataRefIndex(inPlace, 1);
    table.descriptions.push_back(inPlace);
    // A sample finds its file through its description, so a track with samples in the data file
    // needs a second copy of the description that differs only in its data reference.
    if (usesDataFile && dataFile)
    {
        QTFile::DataReference side;
        side.type = AliasDataHandlerSubType;
        side.data = MakeAliasRecord(dataFile->Path());
        media.dataReferences.push_back(side);
        QTFile::SampleDescription copied = plan.description;
        SetDataRefIndex(copied, 2);
        table.descriptions.push_back(copied);
    }

    uint64_t mediaDuration = 0;
    bool anyOffset = false, allSync = true;
    for (size_t i = 0; i < plan.samples.size(); ++i)
    {
        const PlannedSample& s = plan.samples[i];
        // Description 2 exists only if the data file was added above; otherwise everything uses
        // description 1.
        uint32_t descriptionIndex = (s.home == SampleHome::DataFile && table.descriptions.size() > 1) ? 2 : 1;
        uint32_t perChunk = plan.pcm ? s.duration : 1;
        // A new run starts only when the chunk layout changes: PCM blocks of 1920, 1920 and 1800
        // frames give one run from chunk 1 and another from chunk 3.
        if (table.sampleToChunk.empty() || table.sampleToChunk.back().samplesPerChunk != perChunk ||
            table.sampleToChunk.back().descriptionIndex != descriptionIndex)
            table.sampleToChunk.push_back({uint32_t(i + 1), perChunk, descriptionIndex});
        table.chunkOffsets.push_back(s.offset);
        // One offset above the 32-bit limit switches the whole table to 64-bit offsets.
        if (s.offset > std::numeric_limits<uint32_t>::max())
            table.chunkOffsets64 = true;
        mediaDuration += s.duration;
        // PCM needs no entries per sample; its size and timing are set once after the loop.
        if (plan.pcm)
            continue;
        table.sampleSizes.push_back(s.size);
        // Equal neighbouring durations share one entry, so a video of constant frame rate needs
        // just one.
        if (!table.timeToSample.empty() && table.timeToSample.back().duration == s.duration)
            ++table.timeToSample.back().count;
        else
            table.timeToSample.push_back({1, s.duration});
        if (!table.compositionOffsets.empty() &&
            table.compositionOffsets.back().offset == s.compositionOffset)
            ++table.compositionOffsets.back().count;
        else
            table.compositionOffsets.push_back({1, s.compositionOffset});
        anyOffset = anyOffset || s.compositionOffset != 0;
        allSync = allSync && s.sync;
        // Sync samples are numbered from 1.
        if (s.sync)
            table.syncSamples.push_back(uint32_t(i + 1));
    }
    if (plan.pcm)
    {
        // Each sound frame counts as one sample of fixed size lasting one unit, so the sample
        // count equals the media duration.
        table.constantSampleSize = plan.bytesPerFrame;
        table.sampleCount = uint32_t(mediaDuration);
        table.timeToSample.push_back({uint32_t(mediaDuration), 1});
    }
    else
    {
        table.sampleCount = uint32_t(plan.samples.size());
        table.hasCompositionOffsets = anyOffset;
        // The offsets were gathered before it was known whether they mattered; if all are zero the
        // table is dropped.
        if (!anyOffset)
            table.compositionOffsets.clear();
        // A missing sync table means that every sample is a sync sample, so the list is kept only
        // when some sample is not.
        table.hasSyncSamples = !allSync;
        if (allSync)
            table.syncSamples.clear();
    }

    media.header.timeScale = plan.timeScale;
    media.header.duration = mediaDuration;

    track.header.flags = kTrackEnabledInMoviePreviewPoster;
    track.header.trackId = trackId;
    track.header.volume = plan.mediaType == MakeFourCC("soun") ? 0x100 : 0;
    // Track dimensions are 16.16 fixed point: 720 is stored as 0x02D00000.
    track.header.width = int32_t(uint32_t(plan.width) << 16);
    track.header.height = int32_t(uint32_t(plan.height) << 16);
    int64_t delay = Rescale(plan.startDelay, plan.timeScale, movieTimeScale);
    // Limited to the media's length so that the unsigned subtraction below cannot wrap.
    const uint64_t cut = std::min(plan.mediaStart, mediaDuration);
    int64_t played = Rescale(mediaDuration - cut, plan.timeScale, movieTimeScale);
    if (delay > 0)
    {
        track.hasEditList = true;
        // A media time of -1 makes an empty edit, which holds the track back for the delay;
        // 0x10000 is a rate of 1.0 in 16.16.
        track.edits.push_back({uint64_t(delay), -1, 0x10000});
        track.edits.push_back({uint64_t(played), 0, 0x10000});
    }
    else if (cut > 0 && played > 0)
    {
        track.hasEditList = true;
        // Playback starts `cut` units into the media. The edit's length is in movie units, but its
        // start is in media units.
        track.edits.push_back({uint64_t(played), int64_t(cut), 0x10000});
    }
    track.header.duration = uint64_t(delay + played);
    return track;
}
} // namespace

// These writers store the high byte first, the byte order of QuickTime atoms, whatever the host's
// order.
void PutU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// The size field counts its own 8-byte header, so an empty payload still gives 8.
void AppendAtom(std::vector<uint8_t>& out, FourCC type, const std::vector<uint8_t>& payload)
{
    PutU32(out, uint32_t(8 + payload.size()));
    PutU32(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::shared_ptr<ImportDataFile> ImportDataFile::Create(std::string& error)
{
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec)
        folder = "/tmp";
    std::string pattern = (folder / "kestrel-import-XXXXXX").string();
    // mkostemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // O_CLOEXEC keeps the descriptor from passing to programs the process starts.
    int fd = mkostemp(name.data(), O_CLOEXEC); // created owner-only
    if (fd < 0)
    {
        error = "cannot make a temporary data file in " + folder.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<ImportDataFile>(new ImportDataFile(fd, std::string(name.data())));
}

// The file lasts exactly as long as this object, so whoever reads samples from its path must keep
// the object alive.
ImportDataFile::~ImportDataFile()
{
    if (mFd >= 0)
        ::close(mFd);
    ::unlink(mPath.c_str());
}

// Writes at the tracked end of the file and returns that position in `offset`. The end moves only
// after all bytes are written, so after a failure the next append overwrites the partial data.
bool ImportDataFile::Append(const void* data, size_t size, uint64_t& offset)
{
    offset = mSize;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size)
    {
        // pwrite may write less than asked, so the loop goes on from what was done.
        ssize_t n = ::pwrite(mFd, bytes + done, size - done, off_t(mSize + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure as well; retrying it could loop forever.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    mSize += size;
    return true;
}

// Looks for the sample's bytes in the original file first, so that it can be referred to in place,
// and copies them to the data file only if they are not found. The match may start at most `reach`
// bytes after `from`.
bool PlaceSample(const QTFile::ByteSource& file, uint64_t from, uint32_t reach, const uint8_t* data,
                 size_t size, std::shared_ptr<ImportDataFile>& dataFile, PlannedSample& sample,
                 std::string& error)
{
    sample.size = uint32_t(size);
    if (from < file.Size() && size > 0)
    {
        // With `from` 1000, size 400 and reach 64 the window is 464 bytes, and a match at window
        // index 8 gives offset 1008. Near the end of the file it shrinks, and a window shorter
        // than the sample cannot match.
        const uint64_t span = std::min<uint64_t>(file.Size() - from, uint64_t(size) + reach);
        std::vector<uint8_t> window(static_cast<size_t>(span));
        // A failed read is not an error here; the sample is copied instead.
        if (file.Read(from, window.data(), window.size()))
        {
            auto at = std::search(window.begin(), window.end(),
                                  std::boyer_moore_horspool_searcher(data, data + size));
            if (at != window.end())
            {
                sample.offset = from + uint64_t(at - window.begin());
                sample.home = SampleHome::Original;
                return true;
            }
        }
    }
    // The data file is made for the first sample that needs it and shared through the reference by
    // those that follow.
    if (!dataFile && !(dataFile = ImportDataFile::Create(error)))
        return false;
    if (!dataFile->Append(data, size, sample.offset))
    {
        error = "samples could not be written to " + dataFile->Path();
        return false;
    }
    sample.home = SampleHome::DataFile;
    return true;
}

// Fills the parsed fields and the serialised entry from the same values, so the two agree. The
// fixed fields take 70 bytes after the 16-byte head, and extensions begin at byte 86.
QTFile::SampleDescription
MakeVideoDescription(FourCC codec, uint16_t width, uint16_t height, const std::string& compressorName,
                     int16_t depth, const std::vector<std::pair<FourCC, std::vector<uint8_t>>>& extensions)
{
    QTFile::SampleDescription d;
    d.format = codec;
    d.dataRefIndex = 1;
    d.kind = QTFile::DescriptionKind::Video;
    QTFile::VideoDescriptionFields& v = d.video;
    v.width = width;
    v.height = height;
    // Resolutions are 16.16 fixed point: 72 pixels per inch.
    v.horizontalResolution = 72 << 16;
    v.verticalResolution = 72 << 16;
    v.frameCount = 1;
    // The name field is 32 bytes, a length byte and up to 31 characters. A longer name would make
    // the padding count below wrap.
    v.compressorName = compressorName.substr(0, 31);
    v.depth = depth;
    v.colorTableId = -1;
    std::vector<uint8_t> body;
    PutU16(body, v.version);
    PutU16(body, v.revision);
    PutU32(body, v.vendor);
    PutU32(body, v.temporalQuality);
    PutU32(body, v.spatialQuality);
    PutU16(body, width);
    PutU16(body, height);
    PutU32(body, uint32_t(v.horizontalResolution));
    PutU32(body, uint32_t(v.verticalResolution));
    PutU32(body, v.dataSize);
    PutU16(body, v.frameCount);
    body.push_back(uint8_t(v.compressorName.size()));
    body.insert(body.end(), v.compressorName.begin(), v.compressorName.end());
    body.insert(body.end(), 31 - v.compressorName.size(), 0);
    PutU16(body, uint16_t(depth));
    PutU16(body, uint16_t(v.colorTableId));
    d.raw = Entry(codec, body);
    AddExtensions(d, extensions);
    return d;
}

// Picks the oldest description version that can hold the format: 0 for PCM, 1 for compressed
// sound, and 2 for either when the rate does not fit the classic field.
QTFile::SampleDescription MakeSoundDescription(const ImportSoundFormat& format)
{
    QTFile::SampleDescription d;
    d.format = format.format;
    d.dataRefIndex = 1;
    d.kind = QTFile::DescriptionKind::Sound;
    QTFile::SoundDescriptionFields& s = d.sound;
    // The classic rate field is 16.16, and only whole rates below 65536 are accepted for it: 44100
    // fits, while 96000 and 22050.5 go to version 2.
    bool rateFits = format.sampleRate > 0 && format.sampleRate < 65536.0 &&
                    format.sampleRate == std::floor(format.sampleRate);
    std::vector<uint8_t> body;
    if (!rateFits)
    {
        s.version = 2;
        // In version 2 the classic fields hold fixed values, and the real channel count and rate
        // are in the fields that follow.
        s.channels = 3;
        s.sampleSize = 16;
        s.compressionId = -2;
        s.sampleRate = 0x10000;
        // The 16-byte head, 20 bytes of classic fields and 36 bytes of version 2 fields make 72;
        // extensions are not counted.
        s.sizeOfStructOnly = 72;
        s.audioSampleRate = format.sampleRate;
        s.audioChannels = format.channels;
        s.always7F000000 = 0x7F000000;
        s.constBitsPerChannel = format.compressed ? 0 : format.bitsPerChannel;
        s.formatSpecificFlags = format.compressed ? 0 : 0xC; // signed integer, packed
        // For PCM a packet is one frame: stereo at 24 bits gives 2 * 24 / 8 = 6 bytes.
        s.constBytesPerAudioPacket =
            format.compressed ? format.bytesPerPacket : format.channels * format.bitsPerChannel / 8;
        s.constLPCMFramesPerAudioPacket = format.compressed ? format.framesPerPacket : 1;
    }
    else
    {
        s.version = format.compressed ? 1 : 0;
        s.channels = uint16_t(format.channels);
        s.sampleSize = uint16_t(format.compressed ? 16 : format.bitsPerChannel);
        s.compressionId = int16_t(format.compressed ? -2 : 0);
        s.sampleRate = uint32_t(format.sampleRate) << 16;
        if (format.compressed)
        {
            s.samplesPerPacket = format.framesPerPacket;
            s.bytesPerPacket = format.bytesPerPacket;
            // The packet size is per channel, so a frame of all channels is that many times
            // larger: 34 bytes in stereo give 68.
            s.bytesPerFrame = format.bytesPerPacket * format.channels;
            s.bytesPerSample = 2;
        }
    }
    PutU16(body, s.version);
    PutU16(body, s.revision);
    PutU32(body, s.vendor);
    PutU16(body, s.channels);
    PutU16(body, s.sampleSize);
    PutU16(body, uint16_t(s.compressionId));
    PutU16(body, s.packetSize);
    PutU32(body, s.sampleRate);
    if (s.version == 1)
    {
        PutU32(body, s.samplesPerPacket);
        PutU32(body, s.bytesPerPacket);
        PutU32(body, s.bytesPerFrame);
        PutU32(body, s.bytesPerSample);
    }
    else if (s.version == 2)
    {
        PutU32(body, s.sizeOfStructOnly);
        uint64_t rateBits;
        // Copies the double's bit pattern, which is then written high half first to give a
        // big-endian 64-bit float.
        std::memcpy(&rateBits, &s.audioSampleRate, sizeof rateBits);
        PutU32(body, uint32_t(rateBits >> 32));
        PutU32(body, uint32_t(rateBits));
        PutU32(body, s.audioChannels);
        PutU32(body, s.always7F000000);
        PutU32(body, s.constBitsPerChannel);
        PutU32(body, s.formatSpecificFlags);
        PutU32(body, s.constBytesPerAudioPacket);
        PutU32(body, s.constLPCMFramesPerAudioPacket);
    }
    d.raw = Entry(format.format, body);
    AddExtensions(d, format.extensions);
    return d;
}

// Replaces whatever `out` held. Track IDs follow the order of the plans, starting at 1, and the
// movie lasts as long as its longest track.
void AssembleMovie(const std::vector<TrackPlan>& plans, uint32_t movieTimeScale,
                   const ImportDataFile* dataFile, QTFile::MovieModel& out)
{
    out = QTFile::MovieModel();
    out.header.timeScale = movieTimeScale;
    uint32_t trackId = 1;
    for (const TrackPlan& plan : plans)
    {
        out.tracks.push_back(BuildTrack(plan, trackId++, movieTimeScale, dataFile));
        out.header.duration = std::max(out.header.duration, out.tracks.back().header.duration);
    }
    // After the loop this is the first unused ID: 3 for a movie of two tracks.
    out.header.nextTrackId = trackId;
}

// Sends the line to the trace and also keeps it with the movie, so a caller can see what was left
// out or changed.
void NoteInexact(ImportedMovie& movie, const std::string& line)
{
    tarncore::debug::Trace("Halvex KestrelServer", 0, line);
    movie.inexact.push_back(line);
}

} // namespace QTLayer::importers
