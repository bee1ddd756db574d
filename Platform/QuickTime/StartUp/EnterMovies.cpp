// The Movie Toolbox's start-up: it brings up the parts above the core (the importers register their
// components here), so it sits at the top of the layer. The registrations run outside the start-up lock:
// they take the Component Manager's.
#include "Core/Registry.h"
#include "Movies/MovieRecords.h"
#include "QuickTime/Movies.h"

namespace QTLayer
{
void RegisterMovieFileImporters(); // Importers/MovieImporters.cpp
void RegisterMovieImporters();     // Importers/ImporterComponents.cpp
} // namespace QTLayer

using namespace QTLayer;

OSErr EnterMovies()
{
    RecordCall("EnterMovies");
    const OSErr overridden = EnterMoviesOverrideResult();
    if (overridden != noErr)
    {
        SetMoviesError(overridden);
        return overridden;
    }
    RegisterMovieFileImporters();
    RegisterMovieImporters();
    SetMoviesError(noErr);
    return noErr;
}

void ExitMovies()
{
    RecordCall("ExitMovies");
    SetMoviesError(noErr);
}
