#pragma once
// Movie fragments ('mvex' in the movie atom, then 'moof' atoms after it) and media data cut short: both
// end in the same sample tables the movie atom's own samples use, so nothing past the reader knows a
// movie was fragmented or its file was cut.
#include "AtomKinds.h"

#include <cstdint>
#include <vector>

namespace QTFile::detail
{

// 'trex': a track's sample defaults for its fragments.
struct TrackExtends
{
    uint32_t trackId = 0;
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct FragmentDefaults
{
    bool present = false; // the movie atom has 'mvex'
    std::vector<TrackExtends> tracks;
};

// Reads the 'trex' atoms of the movie atom's 'mvex', when it has one.
MovieFileError ReadMovieExtends(const ByteSource& source, const AtomHeader& moov, FragmentDefaults& out);

// Appends the samples of the 'moof' atoms, in file order, to the tracks they name. With `cutShort` (the
// file ends inside its last atom) a track's samples end at its first one past the end of the file;
// otherwise such a sample is an error, as it is in the movie atom's own tables. `dropped` says, for each
// track, whether samples were left out so.
MovieFileError AppendFragments(const ByteSource& source, const std::vector<AtomHeader>& fragments,
                               const FragmentDefaults& defaults, bool cutShort, MovieModel& movie,
                               std::vector<bool>& dropped);

// Keeps the media's leading samples that lie inside the file (data in other files is not looked at);
// `dropped` says whether any were left out. A sample in the file after one that is not is an error.
MovieFileError KeepSamplesInsideFile(MediaModel& media, uint64_t fileSize, bool& dropped);

// Media, track and movie durations from the samples now in the tables. In a fragmented movie an edit
// of duration 0 runs until its last picture is shown, and a track without edits whose pictures are shown
// after their decode time gets one that starts at its first picture shown, as the movie unfragmented has;
// in a `cut` one every edit ends where its media's decoding now ends.
void UpdateDurations(MovieModel& movie, bool fragmented, bool cut);

} // namespace QTFile::detail
