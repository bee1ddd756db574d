// The main-thread bodies of the import requests that open, quiet, unquiet and close movies.
#include "import/OpenMovieTable.h"
#include "protocol/Records.h"
#include "server/RequestBodies.h"

namespace KestrelServer
{
void OpenMovieFromFileBody(Responder responder, UTF16String path, bool plainDecode, bool, bool sourceGamma)
{
    OpenMovieResult result;
    QTSpecific::SimpleImporterRef importer;
    // The request's third flag is not passed on; the importer's second creation flag is always off here.
    result.mImporterSDKErrorResult =
        QTSpecific::CreateSimpleImporter(path, plainDecode, false, sourceGamma, importer);
    if (result.mImporterSDKErrorResult == 0)
    {
        result.mMovieIdentifier = Guid::CreateUnique();
        GetOpenMovieTable()[result.mMovieIdentifier] = importer;
    }
    // A failed open still reports what was gathered before it failed.
    if (importer)
        importer->GetInfo(result.mMovieProperties);
    SendReplyValue(responder, result);
}

void CloseMovieBody(Responder responder, Guid movie)
{
    {
        QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
        if (!importer)
            return;
    }
    GetOpenMovieTable().erase(movie);
    responder.SendSimpleOK();
}

void QuietMovieBody(Responder responder, Guid movie)
{
    QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
    if (!importer)
        return;
    importer->Close();
    responder.SendSimpleOK();
}

void UnquietMovieBody(Responder responder, Guid movie)
{
    QTSpecific::SimpleImporterRef importer = FindOpenMovie(responder, movie);
    if (!importer)
        return;
    importer->Reopen();
    responder.SendSimpleOK();
}
} // namespace KestrelServer
