// atom_reader_seeds DIR: writes the fuzzer's seed corpus, small movies of every shape the reader knows.
#include "support/FragmentBuilder.h"
#include "support/MovieBuilder.h"

#include <cstdio>
#include <string>

using namespace kestreltest;

// Describes a handful of small movies as specs, has the builders turn them into bytes and writes
// each under a fixed name in the given directory. Later specs start from earlier ones, so a change
// to the plain or sound movie also reaches those derived from it. The first failed write ends the
// run with 1, leaving the files already written; a wrong argument count gives 2.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: atom_reader_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    auto small = [](TrackSpec t)
    {
        t.sampleSizes = {6, 4, 4};
        return t;
    };

    MovieSpec plain;
    plain.tracks[0] = small(plain.tracks[0]);

    MovieSpec edits = plain;
    edits.movieFirst = true;
    edits.tracks[0].writeEditList = true;
    // In the edit list format a media time of -1 is an empty edit, and rates are 16.16 fixed
    // point: 0x8000 is half speed.
    edits.tracks[0].edits = {{10, -1, 0x10000}, {40, 0, 0x8000}};
    edits.tracks[0].syncSamples = {1, 3};
    // Each size counts its own eight-byte header: 10 is the header plus two bytes, 16 the header
    // plus two big-endian 32-bit numbers, 10 and 11.
    edits.tracks[0].descriptionExtensions = {0,  0,   0,   10,  'f', 'i', 'e', 'l', 2,  9, 0, 0, 0,
                                             16, 'p', 'a', 's', 'p', 0,   0,   0,   10, 0, 0, 0, 11};

    edits.tracks[0].enabled = false;
    edits.tracks[0].references = {{"tmcd", {2}}};

    MovieSpec sound;
    sound.tracks[0] = small(sound.tracks[0]);
    sound.tracks[0].handler = "soun";
    sound.tracks[0].codec = "twos";
    // Three samples at two to a chunk leave a last chunk of one.
    sound.tracks[0].samplesPerChunk = 2;
    sound.userData = {{"\xA9TIM", TextItem("01:00:00:00")}, {"Fiel", {1, 0, 0, 0, 1, 1}}};

    MovieSpec timecode;
    timecode.tracks[0].handler = "tmcd";
    timecode.tracks[0].codec = "tmcd";
    timecode.tracks[0].sampleSizes = {4};
    timecode.tracks[0].descriptionExtensions = TimecodeDescription(0, 600, 20, 25);

    MovieSpec foreign = plain;
    foreign.tracks[0].dataRefs = {{"alis", 0, {0, 0, 0, 0, 'x'}}, {"url ", 0, {'f', ':', 0}}};
    foreign.tracks[0].chunkOffsetBias = 5000;

    // Fragments after the movie atom: defaults from 'trex' and 'tfhd', a start time, runs with and without
    // data offsets and per-sample fields; and the same file cut inside its last fragment's data.
    std::vector<uint8_t> fragmented = BuildMovie(sound);
    TrackFragmentSpec traf;
    traf.decodeTime = true;
    traf.baseMediaDecodeTime = 3;
    traf.defaultDuration = 1;
    traf.defaultFlags = 0x01010000;
    FragmentRunSpec run;
    run.sizes = {4, 6};
    run.firstFlags = true;
    run.firstSampleFlags = 0x02000000;
    run.offsets = {1, -1};
    FragmentRunSpec more;
    // By the format, a run without a data offset starts where the run before it ended.
    more.dataOffset = false;
    more.sizes = {2};
    more.durations = {2};
    traf.runs = {run, more};
    AppendFragments(fragmented, {{1, 1, 1, 4, 0}}, {{{traf}}, {{traf}}});
    // Each fragment holds 4 + 6 + 2 = 12 bytes of samples. Losing five leaves seven: the first
    // sample whole, half of the second and nothing of the third.
    std::vector<uint8_t> fragmentsCut(fragmented.begin(), fragmented.end() - 5);

    const std::pair<const char*, std::vector<uint8_t>> built[] = {{"fragments.mp4", fragmented},
                                                                  {"fragments-cut.mp4", fragmentsCut}};
    for (const auto& [name, bytes] : built)
        if (!WriteFile(dir + "/" + name, bytes))
        {
            std::fprintf(stderr, "atom_reader_seeds: cannot write %s/%s\n", dir.c_str(), name);
            return 1;
        }

    const std::pair<const char*, MovieSpec> seeds[] = {{"plain.mov", plain},
                                                       {"edits.mov", edits},
                                                       {"sound.mov", sound},
                                                       {"timecode.mov", timecode},
                                                       {"foreign.mov", foreign}};
    for (const auto& [name, plan] : seeds)
        if (!WriteFile(dir + "/" + name, BuildMovie(plan)))
        {
            std::fprintf(stderr, "atom_reader_seeds: cannot write %s/%s\n", dir.c_str(), name);
            return 1;
        }
    return 0;
}
