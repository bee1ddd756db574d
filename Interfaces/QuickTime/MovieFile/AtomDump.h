#pragma once
// Prints a movie file's atom tree: one atom per line, indented two spaces per level, with its type,
// offset, size and the decoded fields of every atom kind the reader knows. The text is stable, so it
// serves as a golden file in tests.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieFileError.h"

#include <ostream>

namespace QTFile
{

// Prints what it can; a damaged atom gets an "error:" line and ends the walk at that level. The first
// error met comes back.
MovieFileError DumpAtoms(const ByteSource& source, std::ostream& out);

} // namespace QTFile
