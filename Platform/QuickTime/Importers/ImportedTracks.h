#pragma once
// What the importers share: the temporary data file for samples that cannot be read in place, the plan
// of one track (its samples in decode order and its description) and the assembly of plans into the
// movie model, with the sample tables, data references and edits a QuickTime file would carry.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieModel.h"
#include "QuickTime/MovieImporters.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QTLayer::importers
{

// A file in the system's temporary folder, owner-only, removed when the object goes.
class ImportDataFile
{
public:
    // Null with `error` set when the file cannot be made.
    static std::shared_ptr<ImportDataFile> Create(std::string& error);
    ~ImportDataFile();
    ImportDataFile(const ImportDataFile&) = delete;
    ImportDataFile& operator=(const ImportDataFile&) = delete;

    // Appends the bytes; false when they cannot all be written. `offset` is where they start.
    bool Append(const void* data, size_t size, uint64_t& offset);
    const std::string& Path() const { return mPath; }

private:
    ImportDataFile(int fd, std::string path) : mFd(fd), mPath(std::move(path)) {}
    int mFd = -1;
    std::string mPath;
    uint64_t mSize = 0;
};

enum class SampleHome : uint8_t
{
    Original, // a byte range of the file the movie was opened from
    DataFile, // a byte range of the import's data file
};

struct PlannedSample
{
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t duration = 0; // media units; for PCM chunks, the number of frames the chunk holds
    int32_t compositionOffset = 0;
    bool sync = true;
    SampleHome home = SampleHome::Original;
};

struct TrackPlan
{
    QTFile::FourCC mediaType = 0; // 'vide', 'soun', 'MPEG'
    uint32_t timeScale = 0;
    QTFile::SampleDescription description; // dataRefIndex is set when the track is built
    // Uncompressed sound: each planned sample is a chunk of `duration` frames of `bytesPerFrame` bytes,
    // stored as QuickTime stores PCM (one sample a frame, a constant sample size).
    bool pcm = false;
    uint32_t bytesPerFrame = 0;
    std::vector<PlannedSample> samples; // decode order
    // Media time before the first sample plays, in the media's scale: an empty edit leads the track.
    uint64_t startDelay = 0;
    // Media time at the track's start that lies before the movie's, in the media's scale: the edit begins
    // there (sound recorded before the first picture is shown).
    uint64_t mediaStart = 0;
    uint16_t width = 0; // picture size, video only
    uint16_t height = 0;
};

// A video description (86-byte fixed part) of `codec`, with `extensions` (type, payload) after it.
QTFile::SampleDescription
MakeVideoDescription(QTFile::FourCC codec, uint16_t width, uint16_t height, const std::string& compressorName,
                     int16_t depth,
                     const std::vector<std::pair<QTFile::FourCC, std::vector<uint8_t>>>& extensions = {});

// A sound description: version 0 for PCM ('sowt', 'raw ', ...) at rates below 65536, version 1 for
// compressed formats (with their packet layout), version 2 when the rate does not fit 16.16.
struct ImportSoundFormat
{
    QTFile::FourCC format = 0;
    uint32_t channels = 0;
    uint32_t bitsPerChannel = 16;
    double sampleRate = 0;
    bool compressed = false;
    uint32_t framesPerPacket = 0; // compressed only; 0 when packets vary
    uint32_t bytesPerPacket = 0;  // compressed only; 0 when packets vary
    // Extension atoms after the fixed fields ('wave', ...), as (type, payload).
    std::vector<std::pair<QTFile::FourCC, std::vector<uint8_t>>> extensions;
};
QTFile::SampleDescription MakeSoundDescription(const ImportSoundFormat& format);

// Where a demuxed packet's bytes are: found in the file in one piece beginning within `reach` bytes after
// `from` (a container's packets wrap their payload in headers of their own), else appended to `dataFile`
// (made on first use). False with `error` set when the copy cannot be written.
bool PlaceSample(const QTFile::ByteSource& file, uint64_t from, uint32_t reach, const uint8_t* data,
                 size_t size, std::shared_ptr<ImportDataFile>& dataFile, PlannedSample& sample,
                 std::string& error);

// Appends 8-byte-headed atoms to `out`.
void AppendAtom(std::vector<uint8_t>& out, QTFile::FourCC type, const std::vector<uint8_t>& payload);

// Builds the movie: one track per plan, track ids from 1, the movie in `movieTimeScale`. Media whose
// samples all live in the original file get one self data reference; media with samples in `dataFile`
// get a second, alias reference to it.
void AssembleMovie(const std::vector<TrackPlan>& plans, uint32_t movieTimeScale,
                   const ImportDataFile* dataFile, QTFile::MovieModel& out);

// Writes the line to the trace (category "Halvex KestrelServer") and keeps it with the import.
void NoteInexact(ImportedMovie& movie, const std::string& line);

// Big-endian field writers for descriptions.
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);

// The importers. Each answers noErr with `out` filled, or an error; `path` is already known to be
// the importer's kind of file.
OSErr ImportDVStream(const std::string& path, ImportedMovie& out);
OSErr ImportAVIFile(const std::string& path, ImportedMovie& out);
OSErr ImportWindowsMediaFile(const std::string& path, ImportedMovie& out);
OSErr ImportMPEGProgramStream(const std::string& path, ImportedMovie& out);

// The DV codec and rate that a DIF frame's header announces.
struct DVFrameKind
{
    QTFile::FourCC codec = 0;
    uint32_t frameSize = 0; // bytes of one DIF frame
    uint32_t timeScale = 0; // frames per second = timeScale / frameDuration
    uint32_t frameDuration = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};
// False when `frame` (at least 80 * 6 bytes) does not start with a DIF header block of a known kind.
bool IdentifyDVFrame(const uint8_t* frame, size_t size, DVFrameKind& out);

} // namespace QTLayer::importers
