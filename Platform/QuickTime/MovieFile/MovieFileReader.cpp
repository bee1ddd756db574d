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

MovieFileError ReadTopLevel(const ByteSource& source, MovieModel& movie)
{
    bool haveMovie = false;
    MovieFileError error = ForEachAtom(source, 0, source.Size(), true, 0,
                                       [&](const AtomHeader& header)
                                       {
                                           AtomRef atom{&source, header, 0, 0};
                                           if (header.type == kFtyp && !movie.fileType.present)
                                               return ReadFileTypeAtom(atom, movie.fileType);
                                           // 'moov' may come anywhere, before or after the media data; the
                                           // first one is the movie. 'mdat', 'free', 'skip', 'wide' and
                                           // anything unknown are stepped over.
                                           if (header.type == kMoov && !haveMovie)
                                           {
                                               haveMovie = true;
                                               movie.movieAtomOffset = header.offset;
                                               ReadScope scope;
                                               scope.source = &source;
                                               scope.movie = &movie;
                                               return FindAtomKind(0, kMoov)->read(scope, atom);
                                           }
                                           return MovieFileError{};
                                       });
    if (!error.Ok())
        return error;
    if (!haveMovie)
        return MovieFileError::Make(MovieFileErrorKind::NoMovie, 0, 0,
                                    "no 'moov' atom in " + std::to_string(source.Size()) + " bytes");
    error = ReadMovieFragments(source, movie);
    if (!error.Ok())
        return error;
    for (size_t i = 0; i < movie.tracks.size(); ++i)
    {
        SampleTableIndex index;
        error = SampleTableIndex::Build(movie.tracks[i].media, source.Size(), index);
        if (!error.Ok())
        {
            error.detail += (error.detail.empty() ? "" : ", ") + std::string("track ") +
                            std::to_string(i + 1) + " (id " + std::to_string(movie.tracks[i].header.trackId) +
                            ")";
            return error;
        }
    }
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
