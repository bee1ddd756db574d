#pragma once
// The one object through which clients reach the process: it registers the messages, listens, announces
// itself to the link manager, hands requests to the main thread and stops the process after the last
// client connection closes.
#include "protocol/Records.h"
#include "server/PendingVideoRequest.h"
#include "tarncore/Guid.h"
#include "tarncore/Strings.h"
#include "tarnmarshal/RPC.h"
#include "tarnmarshal/Responder.h"
#include "tarntransport/SocketTransport.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace tether::server
{
class TetherManagerConnection;
}

namespace KestrelServer
{
using tarncore::utility::Guid;
using tarncore::utility::UTF16String;
using tarnmarshal::Responder;

class ServerImpl
{
public:
    explicit ServerImpl(const UTF16String& serverName);
    ~ServerImpl();
    ServerImpl(const ServerImpl&) = delete;
    ServerImpl& operator=(const ServerImpl&) = delete;

    // After the event loop returned: stop accepting connections and dispatching messages, waiting for
    // handler calls in flight, so no delivery reaches the server while the libraries shut down.
    void StopServing();

    std::string GetAddress() const;
    uint16_t GetPort() const;

    void IsQuicktimePresent(Responder& responder);
    void GetQuicktimeImportCodecs(Responder& responder);
    void GetQuicktimeExportVideoCodecs(Responder& responder);
    void GetQuicktimeExportAudioCodecs(Responder& responder);
    void GetKestrelHostProcessID(Responder& responder);
    void GetQuicktimeCodecName(Responder& responder, const int32_t& codecType);
    void GetQuicktimeCodecChunkingInfo(Responder& responder, const QTCodecChunkingInfoRequest& request);
    void SetQTFlushIterval(const int32_t& interval);
    void DisplayVideoCodecPrefsDialog(Responder& responder, const KestrelVideoCodecDialogData& data);
    void ConvertQTAtomContainerSettingsToCodecSettings(Responder& responder, const KestrelConvertCodecSettingsData& data);
    void BringVideoCodecDialogToForeground();
    void StartExport(Responder& responder, const Guid& exportInstance, const QTStartExportData& data);
    void CompressAndWriteFrame(Responder& responder, const Guid& exportInstance, const Guid& frame,
                               const uint32_t& frameNumber, const uint32_t& frameCount, const bool& flag);
    void CompressAndWriteAudio(Responder& responder, const Guid& exportInstance, const Guid& audioBlock,
                               const uint64_t& startSample, const uint64_t& sampleCount);
    void ExportServerProgressPulse(Responder& responder, const Guid& exportInstance);
    void ExportServerShouldCancel(const Guid& exportInstance);
    void ExportCompleted(Responder& responder, const Guid& exportInstance, const int32_t& clientResult);
    void OpenMovieFromFile(Responder& responder, const UTF16String& path, const bool& a, const bool& b, const bool& c);
    void QuietMovie(Responder& responder, const Guid& movie);
    void UnquietMovie(Responder& responder, const Guid& movie);
    void CloseMovie(Responder& responder, const Guid& movie);
    void GetMovieVideo(Responder& responder, const Guid& movie, const Guid& frame, const int32_t& movieTime,
                       const tarnmediatypes::PixelFormat& format, const int32_t& width, const int32_t& height);
    void CancelMovieVideo(const Guid& movie, const Guid& frame);
    void GetMovieAudio(Responder& responder, const Guid& movie, const Guid& audioBlock);
    void RestartMovieAudio(Responder& responder, const Guid& movie);
    void TrimMovie(Responder& responder, const TrimMovieParams& params);
    void QTGetImportableFileExtensions(Responder& responder);
    void GetExternalReferencesList(Responder& responder, const UTF16String& path);

    void DoNextVideoRequest();

    tarntransport::TransportError OnSessionOpened(boost::shared_ptr<tarntransport::Session> session);
    tarntransport::TransportError OnSessionClosed(boost::shared_ptr<tarntransport::Session> session);
    void StopMainEventLoop();

    // The end of serving, from the last close or a termination signal, on any thread: the link-manager
    // connection is dropped, waits of the exports end, no request is taken any more and the main loop stops
    // with its queued work left undone. Idempotent.
    void BeginStop();
    // On the main thread once its loop has returned: the exports go, unsaved.
    void FinishStop();

    int32_t ConnectionCount() const { return mConnectionCount.load(); }
    size_t PendingVideoRequestCount();

private:
    void RegisterMessages();

    std::atomic<int32_t> mConnectionCount{0};
    boost::shared_ptr<tarnmarshal::RPCServer> mRPCServer;
    boost::shared_ptr<tarntransport::SocketTransport> mTransport;
    boost::shared_ptr<tarntransport::SocketTransport::Server> mTransportServer;
    boost::shared_ptr<tether::server::TetherManagerConnection> mTetherManagerConnection;
    std::mutex mTetherManagerConnectionMutex;
    std::atomic<bool> mStopping{false};
    // Drops the link-manager connection: not on a transport thread, whose client it is.
    std::thread mConnectionRelease;
    std::deque<PendingVideoRequest> mPendingVideoRequests;
    boost::recursive_mutex mVideoRequestMutex;
};
} // namespace KestrelServer
