// The main-thread bodies of the trim and external-reference requests; each opens an importer of its own.
#include "import/ISimpleImporter.h"
#include "protocol/Records.h"
#include "server/RequestBodies.h"

namespace KestrelServer
{
namespace
{
// Result codes sent to or compared for the client, so their values must stay fixed.
constexpr int32_t kTrimSourceNotOpened = 2;
constexpr int32_t kImportCodecMissing = 9;
} // namespace

void TrimMovieBody(Responder responder, TrimMovieParams params)
{
    QTSpecific::SimpleImporterRef importer;
    // This code is the reply when the source does not open; otherwise Trim's own result replaces
    // it.
    int32_t value = kTrimSourceNotOpened;
    if (QTSpecific::CreateSimpleImporter(params.Source, false, false, false, importer) == 0)
        value = importer->Trim(params);
    SendReplyValue(responder, value);
}

void GetExternalReferencesListBody(Responder responder, UTF16String path)
{
    QTSpecific::SimpleImporterRef importer;
    int32_t code = QTSpecific::CreateSimpleImporter(path, false, true, false, importer);
    ExternalReferencesList list;
    // A missing codec does not stop the listing, since only data references are read, not decoded
    // media. Any other failure sends an empty list, so a reply always goes out.
    if ((code == 0 || code == kImportCodecMissing) && importer)
        importer->GetExternalReferences(list.mExternalFileList);
    SendReplyValue(responder, list);
}
} // namespace KestrelServer
