#include "QuickTime/MovieFile/MovieFileReader.h"

#include "AtomKinds.h"
#include "MovieFragments.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"

namespace QTFile
{

using namespace detail;

namespace
{
constexpr FourCC kFtyp = MakeFourCC("ftyp");
constexpr FourCC kMoov = MakeFourCC("moov");
constexpr FourCC kMoof = MakeFourCC("moof");

MovieFileError ReadTopLevel(const ByteSource& source, MovieModel& movie)
{
    bool haveMovie = false;
    AtomHeader movieAtom;
    std::vector<AtomHeader> fragments;
    // A file whose last atom runs past its end (or to it, with size 0) was cut short, by a copy still
    // in progress or a recorder that stopped: with the movie atom whole, what is there is used.
    bool cutShort = false;
    MovieFileError error;
    for (uint64_t pos = 0; pos < source.Size();)
    {
        AtomHeader header;
        AtomHeaderResult result = ReadAtomHeader(source, pos, source.Size(), true, 0, header, error);
        if (result == AtomHeaderResult::Error)
        {
            if (!haveMovie || error.kind != MovieFileErrorKind::AtomPastFile)
                return error;
            cutShort = true;
            error = {};
            break;
        }
        if (result == AtomHeaderResult::End)
            break;
        AtomRef atom{&source, header, 0, 0};
        if (header.type == kFtyp && !movie.fileType.present)
            error = ReadFileTypeAtom(atom, movie.fileType);
        // 'moov' may come anywhere, before or after the media data; the first one is the movie. 'moof'
        // atoms are read once the movie is. 'mdat', 'free', 'skip', 'wide', 'mfra' (the fragments' index,
        // which the tables do not need) and anything unknown are stepped over.
        else if (header.type == kMoov && !haveMovie)
        {
            haveMovie = true;
            movieAtom = header;
            movie.movieAtomOffset = header.offset;
            ReadScope scope;
            scope.source = &source;
            scope.movie = &movie;
            error = FindAtomKind(0, kMoov)->read(scope, atom);
        }
        else if (header.type == kMoof)
            fragments.push_back(header);
        if (!error.Ok())
            return error;
        if (header.toEndOfFile && header.type != kMoov)
            cutShort = haveMovie;
        pos = header.End();
    }
    if (!haveMovie)
        return MovieFileError::Make(MovieFileErrorKind::NoMovie, 0, 0,
                                    "no 'moov' atom in " + std::to_string(source.Size()) + " bytes");

    FragmentDefaults defaults;
    error = ReadMovieExtends(source, movieAtom, defaults);
    if (!error.Ok())
        return error;
    const bool fragmented = defaults.present || !fragments.empty();
    std::vector<bool> lost(movie.tracks.size(), false);
    if (!fragments.empty())
    {
        error = AppendFragments(source, fragments, defaults, cutShort, movie, lost);
        if (!error.Ok())
            return error;
    }
    bool shortened = false;
    for (size_t i = 0; i < movie.tracks.size(); ++i)
    {
        bool dropped = false;
        if (cutShort)
            error = KeepSamplesInsideFile(movie.tracks[i].media, source.Size(), dropped);
        dropped = dropped || lost[i];
        // A track none of whose samples is there is not a movie cut short but a damaged one.
        if (error.Ok() && dropped && movie.tracks[i].media.sampleTable.sampleCount == 0)
        {
            error = MovieFileError::Make(MovieFileErrorKind::SampleOutsideFile, 0, 0,
                                         "none of the track's samples is in the file's " +
                                             std::to_string(source.Size()) + " bytes");
            error.offsetKnown = false;
        }
        if (error.Ok())
        {
            SampleTableIndex index;
            error = SampleTableIndex::Build(movie.tracks[i].media, source.Size(), index);
        }
        if (!error.Ok())
        {
            error.detail += (error.detail.empty() ? "" : ", ") + std::string("track ") +
                            std::to_string(i + 1) + " (id " + std::to_string(movie.tracks[i].header.trackId) +
                            ")";
            return error;
        }
        shortened = shortened || dropped;
    }
    movie.fragmented = fragmented;
    movie.cutShort = shortened;
    if (fragmented || shortened)
        UpdateDurations(movie, fragmented, shortened);
    return {};
}
} // namespace
MovieFileError ReadMovie(const ByteSource& source, MovieModel& movie)
{
    MovieModel read;
    MovieFileError error = ReadTopLevel(source, read);
    if (!error.Ok())
        return error;
    movie = std::move(read);
    return {};
}

MovieFileError ReadMovieFile(const std::string& path, MovieModel& movie)
{
    MovieFileError error;
    std::unique_ptr<ByteSource> source = OpenFileByteSource(path, error);
    if (!source)
        return error;
    return ReadMovie(*source, movie);
}

} // namespace QTFile
