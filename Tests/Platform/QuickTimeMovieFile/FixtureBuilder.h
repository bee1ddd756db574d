#pragma once
// Assembles movie files byte by byte for the cases ffmpeg cannot make: odd edit lists, disabled tracks,
// foreign data references, damaged sizes. Atoms are written big-endian with their sizes patched at End().
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QTFileTest
{

class AtomWriter
{
public:
    void Begin(const char* type);         // 32-bit size
    void BeginExtended(const char* type); // size 1 and a 64-bit size
    void End();

    void U8(uint8_t v) { mBytes.push_back(v); }
    void U16(uint16_t v);
    void U24(uint32_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Code(const char* type); // four characters
    void Zeros(size_t count) { mBytes.insert(mBytes.end(), count, 0); }
    void Bytes(const std::vector<uint8_t>& bytes) { mBytes.insert(mBytes.end(), bytes.begin(), bytes.end()); }
    void Pascal(const std::string& text, size_t fieldSize); // count byte, text, zero padding to fieldSize
    void Matrix();                                          // identity

    size_t Size() const { return mBytes.size(); }
    const std::vector<uint8_t>& Data() const { return mBytes; }
    std::vector<uint8_t>& Data() { return mBytes; }

private:
    struct Open
    {
        size_t start;
        bool extended;
    };
    std::vector<uint8_t> mBytes;
    std::vector<Open> mOpen;
};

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

// The bytes a built movie stores for `sampleIndex` (0-based) of the track at `trackIndex`.
std::vector<uint8_t> SampleBytes(size_t trackIndex, size_t sampleIndex, uint32_t size);

// International text user data: length, language 0, text.
std::vector<uint8_t> TextItem(const std::string& text);

// Writes `bytes` to `path`; false on failure.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace QTFileTest
