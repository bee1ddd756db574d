// Feeds arbitrary bytes to the movie file reader, the sample table index and the atom dump. Any crash,
// sanitizer report or hang is a bug; each one found becomes a case in the ordinary tests.
#include "QuickTime/MovieFile/AtomDump.h"
#include "QuickTime/MovieFile/DescriptionExtensions.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

namespace
{

// Parses the input from memory as a movie and, when the reader accepts it, builds a sample index
// for each track, reads a few samples through it and decodes the extensions of its descriptions.
// Results that break what the reader promises end in a trap, so they count as crashes even when no
// memory error occurs. The atom dump runs last on the same bytes, whether or not the movie was
// accepted.
void Exercise(const QTFile::ByteSource& source, const QTFile::MovieModel& movie)
{
    QTFile::ComputeMovieBox(movie);
    for (const QTFile::TrackModel& track : movie.tracks)
    {
        QTFile::SampleTableIndex index;
        if (!QTFile::SampleTableIndex::Build(track.media, source.Size(), index).Ok())
            __builtin_trap(); // the reader hands out only models whose tables index cleanly
        uint32_t count = index.SampleCount();
        std::vector<uint8_t> bytes;
        // With one sample this asks for 1, 2, 0, 0 and 1, so numbers beyond the table are tried
        // too.
        for (uint32_t n : {1u, 2u, count / 2, count > 0 ? count - 1 : 0u, count})
        {
            QTFile::SampleInfo sample;
            if (!index.Sample(n, sample))
                continue;
            // Both indexes count from one and are used unchecked, so the model must already hold
            // them in range.
            bool inFile =
                track.media.dataReferences.empty() ||
                track.media
                    .dataReferences
                        [track.media.sampleTable.descriptions[sample.descriptionIndex - 1].dataRefIndex - 1]
                    .IsSelfReference();
            if (inFile)
            {
                // The cap of 65536 bytes bounds memory whatever size the table declares.
                bytes.resize(std::min<uint32_t>(sample.size, 1 << 16));
                if (!source.Read(sample.fileOffset, bytes.data(), bytes.size()))
                    __builtin_trap();
            }
        }
        index.SampleNumberAtTime(0);
        index.SampleNumberAtTime(index.TotalDuration() / 2);
        for (const QTFile::SampleDescription& d : track.media.sampleTable.descriptions)
            for (const QTFile::DescriptionExtension& e : d.extensions)
            {
                QTFile::FieldInfo f;
                QTFile::PixelAspect p;
                QTFile::ColorInfo c;
                QTFile::CleanAperture a;
                QTFile::DecodeFieldInfo(e, f);
                QTFile::DecodePixelAspect(e, p);
                QTFile::DecodeColorInfo(e, c);
                QTFile::DecodeCleanAperture(e, a);
                // Summed in 64 bits, so a huge size cannot wrap back under the limit.
                if (e.offset + uint64_t(e.size) > d.raw.size())
                    __builtin_trap();
            }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTFile::MemoryByteSource source(data, size);
    QTFile::MovieModel movie;
    if (QTFile::ReadMovie(source, movie).Ok())
        Exercise(source, movie);
    std::ostringstream dump;
    QTFile::DumpAtoms(source, dump);
    return 0;
}
