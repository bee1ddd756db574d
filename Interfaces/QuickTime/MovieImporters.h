#pragma once
// The layer's movie importers: components ('eat ') that turn files of other containers (raw DV streams,
// AVI, Windows Media, MPEG-1/2 program streams) into the same movie model a QuickTime file reads into.
// A file is recognised by its contents; its extension only chooses among importers that recognise it
// equally well.
//
// Samples are read in place: the model's media name the original file through a self reference
// (data reference 1, 'alis' with flag 1), so the file the movie was opened from is the file its samples
// are in. Samples that cannot be a byte range of the original (DV audio, which is spread through the DIF
// blocks and must be decoded; Windows Media objects split across data packets) are written to a
// temporary data file of the import and named by an alias data reference (data reference 2). That file
// lives as long as `ImportedMovie::dataOwner` and is removed with it.
#include "QuickTime/MacTypes.h"
#include "QuickTime/MovieFile/MovieModel.h"

#include <memory>
#include <string>
#include <vector>

namespace QTLayer
{

struct ImportedMovie
{
    QTFile::MovieModel model;
    // The subtype of the importer that read the file ('dv  ', 'VfW ', 'WMV ', 'MPEG').
    OSType importer = 0;
    // Keeps the import's temporary data file (when it has one) in place; hold it as long as the movie.
    std::shared_ptr<const void> dataOwner;
    // That file's path (what data reference 2 names), empty when the import needed none.
    std::string dataFile;
    // What could not be indexed exactly, one line each (also written to the trace).
    std::vector<std::string> inexact;
};

// Adds the importer components to the machine's component registry, once; later calls do nothing.
void RegisterMovieImporters();

// Reads `path` (UTF-8) with the importer that recognises its contents.
//   noErr         `out` holds the movie;
//   noMovieFound  no importer of this layer recognises the file (a QuickTime movie, or not a movie):
//                 `out` is untouched and the caller reads it as a QuickTime file;
//   fnfErr/ioErr  the file cannot be opened or read;
//   invalidMovie  an importer recognised the file but it holds nothing that can be played.
OSErr ImportMovieWithComponents(const std::string& path, ImportedMovie& out);

} // namespace QTLayer
