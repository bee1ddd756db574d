#pragma once
// Movie fragments read into the movie model.
#include "AtomKinds.h"

namespace QTFile::detail
{
// Appends the samples of every 'moof' in `source` to the tracks of `movie` (already read from its movie
// atom) and lengthens their media, tracks and the movie to match. A file without fragments is left as it is.
MovieFileError ReadMovieFragments(const ByteSource& source, MovieModel& movie);
} // namespace QTFile::detail
