#pragma once
// The movies the client has open, keyed by movie identifier. Only the main thread touches the table, so
// it has no lock; while an entry exists the table holds one reference to its importer.
#include "import/ISimpleImporter.h"
#include "tarncore/Guid.h"
#include "tarnmarshal/Responder.h"

#include <map>

namespace KestrelServer
{
using OpenMovieTable = std::map<tarncore::utility::Guid, QTSpecific::SimpleImporterRef>;

OpenMovieTable& GetOpenMovieTable();

// The importer of an open movie. For an identifier that is not open it answers -10004 "The Movie
// Identifier is not currently open." through the responder and returns an empty reference.
QTSpecific::SimpleImporterRef FindOpenMovie(tarnmarshal::Responder& responder,
                                            const tarncore::utility::Guid& movieId);
} // namespace KestrelServer
