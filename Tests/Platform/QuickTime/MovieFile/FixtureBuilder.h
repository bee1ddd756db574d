#pragma once
// Assembles movie files byte by byte for the cases ffmpeg cannot make: odd edit lists, disabled tracks,
// foreign data references, damaged sizes. Atoms are written big-endian with their sizes patched at End().
#include "support/AtomWriter.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QTFileTest
{

using kestreltest::AtomWriter;
using kestreltest::SampleBytes;
using kestreltest::TextItem;
using kestreltest::WriteFile;

struct EditPlan
{
    uint32_t trackDuration = 0;
    int32_t mediaTime = 0;
    int32_t mediaRate = 0x10000;
};

struct DataRefPlan
{
    std::string type = "url ";
    uint32_t flags = 1;
    std::vector<uint8_t> data;
};

struct UserDataPlan
{
    std::string type; // four bytes; "\xA9TIM" style for text items
    std::vector<uint8_t> data;
};

struct TrackPlan
{
    std::string handler = "vide"; // 'vide', 'soun', 'tmcd', ...
    uint32_t trackId = 1;
    bool enabled = true;
    uint16_t width = 320;
    uint16_t height = 240;
    int16_t volume = 0;
    std::string codec = "zzzz";
    uint32_t mediaTimeScale = 600;
    uint32_t sampleDuration = 20;
    std::vector<uint32_t> sampleSizes{100, 60, 60};
    uint32_t samplesPerChunk = 1;
    uint32_t chunkOffsetBias = 0;      // added to every chunk offset written, to point samples elsewhere
    std::vector<uint32_t> syncSamples; // empty: no 'stss'
    bool writeEditList = false;
    std::vector<EditPlan> edits;
    std::vector<DataRefPlan> dataRefs{DataRefPlan{}};
    std::vector<std::pair<std::string, std::vector<uint32_t>>> references;
    std::vector<uint8_t> descriptionExtensions; // atoms appended after the description's fixed part
    std::vector<UserDataPlan> userData;
};

struct MoviePlan
{
    uint32_t timeScale = 600;
    bool movieFirst = false; // 'moov' before 'mdat'
    std::vector<TrackPlan> tracks{TrackPlan{}};
    std::vector<UserDataPlan> userData;
};

// ftyp, mdat (each sample filled with a byte pattern of its track and number), moov.
std::vector<uint8_t> BuildMovie(const MoviePlan& plan);

} // namespace QTFileTest
