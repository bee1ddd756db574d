// Bodies whose subsystem is not part of the server yet. A guarded body that sends nothing is answered by the
// reply guard with "KestrelServer no response was sent for - NAME"; an unguarded request answers the same
// text itself so that it never hangs. Each subsystem, when it lands, removes its entries from this file.
#include "server/ReplyGuard.h"
#include "server/RequestBodies.h"
#include "server/ServerLibraries.h"

namespace KestrelServer
{
void TrimMovieBody(Responder, TrimMovieParams) {}
void GetExternalReferencesListBody(Responder, UTF16String) {}

void StartExportBody(Responder) {}
void CompressAndWriteFrameBody(Responder, Guid, Guid, uint32_t, uint32_t, bool) {}
void CompressAndWriteAudioBody(Responder responder, Guid, Guid, uint64_t, uint64_t)
{
    AnswerNoResponse(responder, "CompressAndWriteAudio");
}
void ExportServerProgressPulseBody(Responder, Guid) {}
void ExportServerShouldCancelBody(Guid) {}
void ExportCompletedBody(Responder, Guid, int32_t) {}
void ClearExportRegistry() {}
} // namespace KestrelServer
