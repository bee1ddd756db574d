#pragma once
// The Movie Toolbox: its start-up and the movie importer calls.
#include "QuickTime/Components.h"
#include "QuickTime/QTAtoms.h"

constexpr OSType MovieImportType = FOUR_CHAR_CODE("eat ");
constexpr OSType GraphicsExporterComponentType = FOUR_CHAR_CODE("grex");

enum : uint32_t
{
    canMovieImportHandles = 1u << 0,
    canMovieImportFiles = 1u << 1,
    hasMovieImportMIMEList = 1u << 14,
};

// The atoms of an importer's MIME list: one of each per entry, the n-th of each belonging together.
constexpr OSType kMimeInfoMimeTypeTag = FOUR_CHAR_CODE("mime");
constexpr OSType kMimeInfoFileExtensionTag = FOUR_CHAR_CODE("ext ");
constexpr OSType kMimeInfoDescriptionTag = FOUR_CHAR_CODE("desc");

OSErr EnterMovies();
void ExitMovies();
OSErr GetMoviesError();

// A new atom container that the caller disposes with QTDisposeAtomContainer.
ComponentResult MovieImportGetMIMETypeList(ComponentInstance ci, QTAtomContainer* mimeInfo);
