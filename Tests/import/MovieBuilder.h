#pragma once
// Movie files assembled byte by byte for what ffmpeg cannot make: odd edit lists, disabled and sprite
// tracks, chapter references, foreign data references, description extensions, damaged sizes.
#include "support/AtomWriter.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ImportTest
{
using kestreltest::AtomWriter;
using kestreltest::SampleBytes;
using kestreltest::TextItem;
using kestreltest::WriteFile;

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

struct TrackSpec
{
    std::string handler = "vide";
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
    bool writeEditList = false;
    std::vector<EditSpec> edits;
    std::vector<DataRefSpec> dataRefs{DataRefSpec{}};
    std::vector<std::pair<std::string, std::vector<uint32_t>>> references;
    std::vector<uint8_t>
        descriptionExtensions; // atoms after a video description's fixed part; other media: their fields
};

struct UserDataSpec
{
    std::string type;
    std::vector<uint8_t> data;
};

struct MovieSpec
{
    uint32_t timeScale = 600;
    std::vector<TrackSpec> tracks{TrackSpec{}};
    std::vector<UserDataSpec> userData;
};

// 'ftyp', 'mdat' (each sample filled with SampleBytes), then 'moov'.
std::vector<uint8_t> BuildMovie(const MovieSpec& spec);
std::vector<uint8_t> Atom(const std::string& type, const std::vector<uint8_t>& data);
} // namespace ImportTest
