#pragma once
// Writes the movie model back as QuickTime atoms: the 'moov' atom with everything the reader reads (movie
// and track headers, edits, references, media, data references, sample tables, user data), and the 'ftyp'
// of a QuickTime movie. Sample descriptions are written from their stored bytes; tables that need 64-bit
// values ('co64', version 1 headers and edit lists) are chosen from the values themselves.
#include "QuickTime/MovieFile/MovieFileError.h"
#include "QuickTime/MovieFile/MovieModel.h"

#include <cstdint>
#include <vector>

namespace QTFile
{

std::vector<uint8_t> WriteMovieAtom(const MovieModel& movie);
// 'ftyp' with major brand 'qt  ', as a QuickTime movie has it.
std::vector<uint8_t> WriteQuickTimeFileType();

// A description from the whole stored entry (size-prefixed, big-endian) of a media of `mediaType`, with its
// fields decoded as the reader decodes them.
MovieFileError MakeSampleDescription(FourCC mediaType, std::vector<uint8_t> raw, SampleDescription& out);

} // namespace QTFile
