#pragma once
// The movie as the file describes it: movie, tracks, media, sample tables and descriptions. The reader
// fills it and the writer writes it, so fields keep the file's own units (time scales, 16.16 and 8.8
// fixed point) and the order things appeared in.
#include "QuickTime/MovieFile/FourCC.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QTFile
{

// a b u / c d v / x y w: a, b, c, d, x, y are 16.16 fixed point, u, v, w are 2.30.
struct Matrix
{
    std::array<int32_t, 9> values{0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    bool operator==(const Matrix& other) const { return values == other.values; }
};

// One user-data item: its type and its bytes after the 8-byte header, exactly as stored.
struct UserDataItem
{
    FourCC type = 0;
    std::vector<uint8_t> data;
};

struct FileType
{
    bool present = false;
    FourCC majorBrand = 0;
    uint32_t minorVersion = 0;
    std::vector<FourCC> compatibleBrands;
};

struct MovieHeader
{
    uint8_t version = 0;
    uint32_t flags = 0;
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint32_t timeScale = 0;
    uint64_t duration = 0;
    int32_t preferredRate = 0x10000; // 16.16
    int16_t preferredVolume = 0x100; // 8.8
    Matrix matrix;
    uint32_t previewTime = 0;
    uint32_t previewDuration = 0;
    uint32_t posterTime = 0;
    uint32_t selectionTime = 0;
    uint32_t selectionDuration = 0;
    uint32_t currentTime = 0;
    uint32_t nextTrackId = 0;
};

struct TrackHeader
{
    uint8_t version = 0;
    uint32_t flags = 0; // bit 0 enabled, bit 1 in movie, bit 2 in preview, bit 3 in poster
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint32_t trackId = 0;
    uint64_t duration = 0; // in the movie's time scale
    int16_t layer = 0;
    int16_t alternateGroup = 0;
    int16_t volume = 0; // 8.8
    Matrix matrix;
    int32_t width = 0;  // 16.16
    int32_t height = 0; // 16.16

    bool Enabled() const { return (flags & 1) != 0; }
};

struct EditEntry
{
    uint64_t trackDuration = 0;  // in the movie's time scale
    int64_t mediaTime = 0;       // in the media's time scale; -1 is an empty edit
    int32_t mediaRate = 0x10000; // 16.16
};

struct TrackReference
{
    FourCC type = 0; // 'tmcd', 'chap', 'sync', ...
    std::vector<uint32_t> trackIds;
};

struct MediaHeader
{
    uint8_t version = 0;
    uint32_t flags = 0;
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint32_t timeScale = 0;
    uint64_t duration = 0;
    uint16_t language = 0;
    uint16_t quality = 0;
};

// 'hdlr'. The QuickTime form names a component type ('mhlr', 'dhlr') and stores the name as a Pascal
// string; the ISO form has type 0 and a zero-terminated name. Both are read into the same fields.
struct HandlerInfo
{
    bool present = false;
    uint32_t versionFlags = 0;
    FourCC componentType = 0;
    FourCC componentSubtype = 0; // 'vide', 'soun', 'tmcd', 'alis', ...
    FourCC manufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
    std::string name;
    bool isoForm = false;
};

enum class MediaInfoKind : uint8_t
{
    None,
    Video, // 'vmhd'
    Sound, // 'smhd'
    Base,  // 'gmhd'
    Null,  // 'nmhd'
};

// 'tcmi' inside a base media header's 'tmcd': how the timecode track draws its text.
struct TimecodeMediaInfo
{
    uint32_t versionFlags = 0;
    int16_t textFont = 0;
    int16_t textFace = 0;
    int16_t textSize = 0;
    std::array<uint16_t, 3> textColor{};
    std::array<uint16_t, 3> backgroundColor{};
    std::string fontName;
};

struct MediaInfoHeader
{
    MediaInfoKind kind = MediaInfoKind::None;
    uint32_t versionFlags = 0;
    uint16_t graphicsMode = 0;
    std::array<uint16_t, 3> opColor{};
    int16_t balance = 0;          // 8.8
    bool hasBaseInfo = false;     // 'gmin' was present
    bool hasTimecodeInfo = false; // 'tmcd'/'tcmi' was present
    TimecodeMediaInfo timecode;
};

// One 'dref' entry: 'alis', 'url ', 'rsrc' ... Flag 1 means the data is in the movie's own file.
struct DataReference
{
    FourCC type = 0;
    uint8_t version = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> data;

    bool IsSelfReference() const { return (flags & 1) != 0; }
};

// An atom after a sample description's fixed part ('fiel', 'pasp', 'colr', 'wave', 'esds', ...).
struct DescriptionExtension
{
    FourCC type = 0;
    uint32_t offset = 0;       // of its header inside the description's raw bytes
    uint32_t size = 0;         // its true size, header included
    std::vector<uint8_t> data; // the bytes after its 8-byte header
};

struct VideoDescriptionFields
{
    uint16_t version = 0;
    uint16_t revision = 0;
    FourCC vendor = 0;
    uint32_t temporalQuality = 0;
    uint32_t spatialQuality = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int32_t horizontalResolution = 0; // 16.16
    int32_t verticalResolution = 0;   // 16.16
    uint32_t dataSize = 0;
    uint16_t frameCount = 0;
    std::string compressorName; // from its 32-byte Pascal string
    int16_t depth = 0;
    int16_t colorTableId = -1;
};

struct SoundDescriptionFields
{
    // An entry of a version 1 'stsd' (ISO form): the version 0 layout whatever `version` says.
    bool isoForm = false;
    uint16_t version = 0;
    uint16_t revision = 0;
    FourCC vendor = 0;
    uint16_t channels = 0;
    uint16_t sampleSize = 0;
    int16_t compressionId = 0;
    uint16_t packetSize = 0;
    uint32_t sampleRate = 0; // 16.16
    // version 1
    uint32_t samplesPerPacket = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t bytesPerSample = 0;
    // version 2
    uint32_t sizeOfStructOnly = 0;
    double audioSampleRate = 0;
    uint32_t audioChannels = 0;
    uint32_t always7F000000 = 0;
    uint32_t constBitsPerChannel = 0;
    uint32_t formatSpecificFlags = 0;
    uint32_t constBytesPerAudioPacket = 0;
    uint32_t constLPCMFramesPerAudioPacket = 0;
};

struct TimecodeDescriptionFields
{
    uint32_t flags = 0; // bit 0 drop frame, bit 1 24-hour max, bit 2 negative times, bit 3 counter
    uint32_t timeScale = 0;
    uint32_t frameDuration = 0;
    uint8_t numberOfFrames = 0;
};

enum class DescriptionKind : uint8_t
{
    Other,
    Video,
    Sound,
    Timecode,
};

struct SampleDescription
{
    FourCC format = 0; // codec or data format
    uint16_t dataRefIndex = 0;
    std::vector<uint8_t> raw; // the whole entry, size-prefixed, exactly as in the file
    DescriptionKind kind = DescriptionKind::Other;
    VideoDescriptionFields video;
    SoundDescriptionFields sound;
    TimecodeDescriptionFields timecode;
    std::vector<DescriptionExtension> extensions;

    const DescriptionExtension* FindExtension(FourCC type) const;
};

struct TimeToSampleEntry
{
    uint32_t count = 0;
    uint32_t duration = 0;
};

struct CompositionOffsetEntry
{
    uint32_t count = 0;
    int32_t offset = 0;
};

struct SampleToChunkEntry
{
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t descriptionIndex = 0;
};

struct SampleTable
{
    uint8_t descriptionTableVersion = 0; // 'stsd' version: 0 QuickTime entries, 1 ISO entries
    std::vector<SampleDescription> descriptions;
    std::vector<TimeToSampleEntry> timeToSample;
    bool hasCompositionOffsets = false;
    std::vector<CompositionOffsetEntry> compositionOffsets;
    bool hasSyncSamples = false; // no 'stss': every sample is a sync sample
    std::vector<uint32_t> syncSamples;
    std::vector<uint32_t> partialSyncSamples;
    std::vector<SampleToChunkEntry> sampleToChunk;
    uint32_t constantSampleSize = 0; // non-zero: every sample has this size and sampleSizes is empty
    uint32_t sampleCount = 0;
    std::vector<uint32_t> sampleSizes;
    bool chunkOffsets64 = false; // 'co64' rather than 'stco'
    std::vector<uint64_t> chunkOffsets;
};

struct MediaModel
{
    MediaHeader header;
    HandlerInfo handler;     // the media handler, in 'mdia'
    HandlerInfo dataHandler; // the data handler, in 'minf'
    MediaInfoHeader infoHeader;
    std::vector<DataReference> dataReferences;
    SampleTable sampleTable;

    FourCC MediaType() const { return handler.componentSubtype; }
};

struct TrackModel
{
    TrackHeader header;
    bool hasEditList = false;
    std::vector<EditEntry> edits;
    std::vector<TrackReference> references;
    std::vector<UserDataItem> userData;
    MediaModel media;

    const TrackReference* FindReference(FourCC type) const;
};

struct MovieModel
{
    FileType fileType;
    uint64_t movieAtomOffset = 0;
    MovieHeader header;
    std::vector<TrackModel> tracks;
    std::vector<UserDataItem> userData;
    // How the reader found it: samples from movie fragments, and samples dropped because the file ends
    // before their bytes. The tables hold the samples either way; the writer writes neither.
    bool fragmented = false;
    bool cutShort = false;

    const TrackModel* FindTrack(uint32_t trackId) const;
};

struct MovieBox
{
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
};

// The bounds of every enabled track's picture, through its matrix and the movie's, in whole pixels.
MovieBox ComputeMovieBox(const MovieModel& movie);

// The first user-data item of `type` in `items`, or null.
const UserDataItem* FindUserDataItem(const std::vector<UserDataItem>& items, FourCC type);

} // namespace QTFile
