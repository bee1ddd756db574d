#include "import/OpenMovieTable.h"

#include "server/ServerLibraries.h"

namespace KestrelServer
{
namespace
{
constexpr int32_t kMovieNotOpenCode = -10004;
}

OpenMovieTable& GetOpenMovieTable()
{
    static OpenMovieTable table;
    return table;
}

QTSpecific::SimpleImporterRef FindOpenMovie(tarnmarshal::Responder& responder,
                                            const tarncore::utility::Guid& movieId)
{
    OpenMovieTable& table = GetOpenMovieTable();
    auto found = table.find(movieId);
    if (found == table.end())
    {
        responder.SendError(kMovieNotOpenCode, u"The Movie Identifier is not currently open.");
        return QTSpecific::SimpleImporterRef();
    }
    return found->second;
}

void CloseAllMovies()
{
    OpenMovieTable& table = GetOpenMovieTable();
    // One at a time, in the table's order, so each importer closes its movie while QuickTime is still up.
    while (!table.empty())
        table.erase(table.begin());
}
} // namespace KestrelServer
