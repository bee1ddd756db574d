#pragma once
// Reads a QuickTime movie file into the movie model. Either the whole model comes back consistent (every
// required atom present, sample tables that agree, samples inside the file) or an error says which atom
// at which offset was wrong; nothing is ever read past an atom's or the file's end.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieFileError.h"
#include "QuickTime/MovieFile/MovieModel.h"

#include <string>

namespace QTFile
{

MovieFileError ReadMovieFile(const std::string& path, MovieModel& movie);
MovieFileError ReadMovie(const ByteSource& source, MovieModel& movie);

} // namespace QTFile
