#pragma once
// Movie files assembled byte by byte for what ffmpeg cannot make: odd edit lists, disabled and sprite
// tracks, chapter and timecode references, foreign data references, description extensions, chunks of
// several samples, the movie atom before or after the media, damaged sizes. One builder for every suite
// that reads such movies: the movie file reader's, the importer's, the toolbox's and the server's.
#include "support/AtomWriter.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestreltest
{
struct EditSpec
{
    uint32_t trackDuration = 0;
    int32_t mediaTime = 0;
    int32_t mediaRate = 0x10000;
};

struct DataRefSpec
{
    std::string type = "alis";
    uint32_t flags = 1; // the movie's own file
    std::vector<uint8_t> data;
};

struct UserDataSpec
{
    std::string type; // four bytes; "\xA9TIM" style for text items
    std::vector<uint8_t> data;
};

struct TrackSpec
{
    std::string handler = "vide"; // 'vide', 'soun', 'tmcd', 'text', ...
    uint32_t trackId = 1;
    bool enabled = true;
    uint16_t width = 320;
    uint16_t height = 240;
    uint32_t translateX = 0; // pixels, in the track's matrix
    int16_t volume = 0;      // 8.8
    std::string codec = "zzzz";
    uint32_t mediaTimeScale = 600;
    uint32_t sampleDuration = 20;
    std::vector<uint32_t> sampleSizes{100, 60, 60};
    uint32_t samplesPerChunk = 1;
    uint32_t chunkOffsetBias = 0;      // added to every chunk offset written, to point samples elsewhere
    std::vector<uint32_t> syncSamples; // empty: no 'stss'
    bool writeEditList = false;        // the track's duration is then its edits' total
    std::vector<EditSpec> edits;
    std::vector<DataRefSpec> dataRefs{DataRefSpec{}};
    std::vector<std::pair<std::string, std::vector<uint32_t>>> references;
    // Video and sound: atoms after the description's fixed part. Other media: the description's own fields.
    std::vector<uint8_t> descriptionExtensions;
    std::vector<UserDataSpec> userData;
};

struct MovieSpec
{
    uint32_t timeScale = 600;
    bool movieFirst = false; // 'moov' before 'mdat'
    std::vector<TrackSpec> tracks{TrackSpec{}};
    std::vector<UserDataSpec> userData;
};

// 'ftyp', then 'mdat' (each sample filled with SampleBytes) and 'moov', in the order the MovieSpec lays them out.
std::vector<uint8_t> BuildMovie(const MovieSpec& spec);

// The fields of a timecode sample description ('tmcd', 'tc64'), for a timecode track's
// descriptionExtensions.
std::vector<uint8_t> TimecodeDescription(uint32_t flags, uint32_t timeScale, uint32_t frameDuration,
                                         uint8_t frames);

// An atom of `type` around `data`.
std::vector<uint8_t> Atom(const std::string& type, const std::vector<uint8_t>& data);
} // namespace kestreltest
