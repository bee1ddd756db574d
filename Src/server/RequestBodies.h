#pragma once
// The bodies the server's methods post to the main thread, one per message. Each subsystem defines the
// bodies it owns.
#include "protocol/Records.h"
#include "tarncore/Guid.h"
#include "tarncore/Strings.h"
#include "tarnmarshal/Responder.h"
#include "tarnmediatypes/PixelFormat.h"

#include <boost/shared_ptr.hpp>

namespace KestrelServer::Export
{
class KestrelExport;
}

namespace KestrelServer
{
using tarncore::utility::Guid;
using tarncore::utility::UTF16String;
using tarnmarshal::Responder;

// QuickTime services and the codec catalogue.
void IsQuicktimePresentBody(Responder responder);
void GetQuicktimeImportCodecsBody(Responder responder);
void GetQuicktimeExportVideoCodecsBody(Responder responder);
void GetQuicktimeExportAudioCodecsBody(Responder responder);
void GetQuicktimeCodecNameBody(int32_t codecType, Responder responder);
void GetQuicktimeCodecChunkingInfoBody(QTCodecChunkingInfoRequest request, Responder responder);
void SetQTFlushIntervalBody(int32_t interval);
void DisplayVideoCodecPrefsDialogBody(Responder responder, KestrelVideoCodecDialogData data);
void ConvertQTAtomContainerSettingsToCodecSettingsBody(Responder responder, KestrelConvertCodecSettingsData data);
void BringVideoCodecDialogToForegroundBody();
void GetImportableFileExtensionsBody(Responder responder);

// Movie import.
void OpenMovieFromFileBody(Responder responder, UTF16String path, bool a, bool b, bool c);
void QuietMovieBody(Responder responder, Guid movie);
void UnquietMovieBody(Responder responder, Guid movie);
void CloseMovieBody(Responder responder, Guid movie);
void ProcessVideoRequest(Responder responder, Guid movie, Guid frame, int32_t movieTime,
                         tarnmediatypes::PixelFormat format, int32_t width, int32_t height);
void GetMovieAudioBody(Responder responder, Guid movie, Guid audioBlock);
void RestartMovieAudioBody(Responder responder, Guid movie);
void TrimMovieBody(Responder responder, TrimMovieParams params);
void GetExternalReferencesListBody(Responder responder, UTF16String path);

// Movie export. The session is made on the transport's thread when StartExport arrives (with its Guid and
// settings) and handed to the start body.
using ExportSessionPtr = boost::shared_ptr<Export::KestrelExport>;
ExportSessionPtr MakeExportSession(const Guid& instance, const QTStartExportData& params);
void StartExportBody(Responder responder, ExportSessionPtr session);
void CompressAndWriteFrameBody(Responder responder, Guid exportInstance, Guid frame, uint32_t frameNumber,
                               uint32_t frameCount, bool flag);
void CompressAndWriteAudioBody(Responder responder, Guid exportInstance, Guid audioBlock, uint64_t startSample,
                               uint64_t sampleCount);
void ExportServerProgressPulseBody(Responder responder, Guid exportInstance);
void ExportServerShouldCancelBody(Guid exportInstance);
void ExportCompletedBody(Responder responder, Guid exportInstance, int32_t clientResult);
// Drops every export session, finished or not (the last client left).
void ClearExportRegistry();
// Any thread: every export stops writing and its waits for blocks end now.
void AbandonExports();
} // namespace KestrelServer
