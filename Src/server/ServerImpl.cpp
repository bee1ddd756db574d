/*
 * Receives the clients' messages and moves most of the work to the main thread. The constructor
 * registers a handler per message and then opens the transport; the handlers call the methods
 * here, which mostly post a body from RequestBodies.h under the reply guard. Frame requests go
 * through mPendingVideoRequests instead, so that one can be cancelled while it waits. Sessions are
 * counted, and when the last one closes BeginStop ends the intake and the main loop; FinishStop
 * then completes the work that has to be waited for.
 */
#include "server/ServerImpl.h"

#include "Framewell/Framewell.h"
#include "Plinth/Plinth.h"
#include "protocol/ValueTreeIO.h"
#include "server/MessageHandlers.h"
#include "server/ReplyGuard.h"
#include "server/RequestBodies.h"
#include "server/TetherManagerConnection.h"
#include "tarncore/Threads.h"
#include "tether/Tether.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace KestrelServer
{
namespace
{
// Every other request is answered after the frames asked for before it: their publications are finished
// first.
void PostGuarded(const BodyClosure& body, const Responder& responder, const char* name)
{
    Plinth::AsyncCallFromMainThread(
        [guarded = WrapWithEnsureResponse(body, responder, name)]
        {
            FW::WaitForPublications();
            guarded();
        });
}

// Posts without a guard and without waiting for publications. It suits notifications, which have
// no reply, DoNextVideoRequest, which guards its own work, and bodies that see to their reply
// themselves.
void Post(const BodyClosure& body) { Plinth::AsyncCallFromMainThread(body); }
} // namespace

ServerImpl::ServerImpl(const UTF16String& serverName)
{
    // Comes before ServerStart so that the handlers are in place when the first message can
    // arrive. They hold a bare pointer to this server, which must outlive their use.
    RegisterMessages();
    mTransport = tether::GetSharedTransport();
    mTransportServer = mTransport->ServerStart(0, true);
    mRPCServer = boost::shared_ptr<tarnmarshal::RPCServer>(
        new tarnmarshal::RPCServer(mTransportServer, tarncore::utility::AsciiToUTF16("ServerUnknown")));
    // Both callbacks are set before the connection below makes the server's address known, so that
    // clients who learn of it there are counted.
    mTransportServer->SetSessionOpenedCallback(
        [this](boost::shared_ptr<tarntransport::Session> s) { return OnSessionOpened(s); });
    mTransportServer->SetSessionClosedCallback(
        [this](boost::shared_ptr<tarntransport::Session> s) { return OnSessionClosed(s); });
    // Needs the started transport server, because it passes on the address and port read back from
    // it.
    auto connection = boost::make_shared<tether::server::TetherManagerConnection>(
        tether::server::ServerAddress{mTransportServer->GetAddress(), mTransportServer->GetPort()}, serverName, true,
        true, false, UTF16String());
    // Only the store is locked; the connection is built before the lock is taken, so nobody waits
    // on the mutex meanwhile.
    std::lock_guard<std::mutex> lock(mTetherManagerConnectionMutex);
    mTetherManagerConnection = connection;
}

// Intake stops first, then the release thread is joined, because destroying a std::thread that is
// still joinable ends the process. The RPC server goes before the transport server it was built
// on, and that one before the transport.
ServerImpl::~ServerImpl()
{
    StopServing();
    if (mConnectionRelease.joinable())
        mConnectionRelease.join();
    mRPCServer.reset();
    mTransportServer.reset();
    mTransport.reset();
    std::lock_guard<std::mutex> lock(mTetherManagerConnectionMutex);
    mTetherManagerConnection.reset();
}

// BeginStop may have stopped the RPC server already, so a second Stop on it has to do no harm. The
// null tests cover a server whose parts were never made or are already released.
void ServerImpl::StopServing()
{
    if (mTransportServer)
        mTransportServer->Stop();
    if (mRPCServer)
        mRPCServer->Stop();
}

// Without a transport server this gives an empty string, and GetPort gives 0.
std::string ServerImpl::GetAddress() const { return mTransportServer ? mTransportServer->GetAddress() : ""; }
uint16_t ServerImpl::GetPort() const { return mTransportServer ? mTransportServer->GetPort() : 0; }

namespace
{
// The handler of a request calls this server's method of the same name with the decoded arguments.
template <class... A> void Request(ServerImpl* server, const char* name, void (ServerImpl::*method)(Responder&, const A&...))
{
    // The argument types are deduced from the method's own signature, so there is no separate list
    // to keep in step. A method taking (Responder&, const int32_t&) yields a handler that decodes
    // one int32_t.
    RegisterHandler<A...>(name, [server, method](Responder& r, const A&... a) { (server->*method)(r, a...); });
}

// The form for methods without a Responder. A message with a bad argument is dropped before the
// method is called.
template <class... A> void Notification(ServerImpl* server, const char* name, void (ServerImpl::*method)(const A&...))
{
    RegisterNotificationHandler<A...>(name, [server, method](const A&... a) { (server->*method)(a...); });
}
} // namespace

// The strings are the names clients have to send, letter for letter. Whether a message is a
// request or a notification must agree with its method, since only a request's method takes a
// Responder.
void ServerImpl::RegisterMessages()
{
    Request(this, "IsQuicktimePresent", &ServerImpl::IsQuicktimePresent);
    Request(this, "GetQuicktimeImportCodecs", &ServerImpl::GetQuicktimeImportCodecs);
    Request(this, "GetQuicktimeExportVideoCodecs", &ServerImpl::GetQuicktimeExportVideoCodecs);
    Request(this, "GetQuicktimeExportAudioCodecs", &ServerImpl::GetQuicktimeExportAudioCodecs);
    Request(this, "GetKestrelHostProcessID", &ServerImpl::GetKestrelHostProcessID);
    Request(this, "GetQuicktimeCodecName", &ServerImpl::GetQuicktimeCodecName);
    Request(this, "GetQuicktimeCodecChunkingInfo", &ServerImpl::GetQuicktimeCodecChunkingInfo);
    Notification(this, "SetQTFlushIterval", &ServerImpl::SetQTFlushIterval);
    Request(this, "DisplayVideoCodecPrefsDialog", &ServerImpl::DisplayVideoCodecPrefsDialog);
    Request(this, "ConvertQTAtomContainerSettingsToCodecSettings",
            &ServerImpl::ConvertQTAtomContainerSettingsToCodecSettings);
    Notification(this, "BringVideoCodecDialogToForeground", &ServerImpl::BringVideoCodecDialogToForeground);
    Request(this, "StartExport", &ServerImpl::StartExport);
    Request(this, "CompressAndWriteFrame", &ServerImpl::CompressAndWriteFrame);
    Request(this, "CompressAndWriteAudio", &ServerImpl::CompressAndWriteAudio);
    Request(this, "ExportServerProgressPulse", &ServerImpl::ExportServerProgressPulse);
    Notification(this, "ExportServerShouldCancel", &ServerImpl::ExportServerShouldCancel);
    Request(this, "ExportCompleted", &ServerImpl::ExportCompleted);
    Request(this, "OpenMovieFromFile", &ServerImpl::OpenMovieFromFile);
    Request(this, "QuietMovie", &ServerImpl::QuietMovie);
    Request(this, "UnquietMovie", &ServerImpl::UnquietMovie);
    Request(this, "CloseMovie", &ServerImpl::CloseMovie);
    Request(this, "GetMovieVideo", &ServerImpl::GetMovieVideo);
    Notification(this, "CancelMovieVideo", &ServerImpl::CancelMovieVideo);
    Request(this, "GetMovieAudio", &ServerImpl::GetMovieAudio);
    Request(this, "RestartMovieAudio", &ServerImpl::RestartMovieAudio);
    Request(this, "TrimMovie", &ServerImpl::TrimMovie);
    Request(this, "QTGetImportableFileExtensions", &ServerImpl::QTGetImportableFileExtensions);
    Request(this, "GetExternalReferencesList", &ServerImpl::GetExternalReferencesList);
}

void ServerImpl::IsQuicktimePresent(Responder& r)
{
    // The pattern of most requests below. boost::bind copies its arguments, which matters because
    // the decoded values the methods receive by reference are gone once the handler returns. The
    // responder goes in twice: to the body for its answer and to the guard for its check.
    PostGuarded(boost::bind(&IsQuicktimePresentBody, r), r, "IsQuicktimePresent");
}

void ServerImpl::GetQuicktimeImportCodecs(Responder& r)
{
    PostGuarded(boost::bind(&GetQuicktimeImportCodecsBody, r), r, "GetQuicktimeImportCodecs");
}

void ServerImpl::GetQuicktimeExportVideoCodecs(Responder& r)
{
    PostGuarded(boost::bind(&GetQuicktimeExportVideoCodecsBody, r), r, "GetQuicktimeExportVideoCodecs");
}

void ServerImpl::GetQuicktimeExportAudioCodecs(Responder& r)
{
    PostGuarded(boost::bind(&GetQuicktimeExportAudioCodecsBody, r), r, "GetQuicktimeExportAudioCodecs");
}

void ServerImpl::GetKestrelHostProcessID(Responder& r)
{
    // Answered on the calling thread, since the process ID needs nothing from the main thread and
    // so can be had while that thread is busy.
    SendReplyValue<uint32_t>(r, tarncore::threads::GetCurrentProcessID());
}

void ServerImpl::GetQuicktimeCodecName(Responder& r, const int32_t& codecType)
{
    // This body and the chunking-info one take the responder last, while the others take it first;
    // the bind order has to follow the declarations in RequestBodies.h.
    PostGuarded(boost::bind(&GetQuicktimeCodecNameBody, codecType, r), r, "GetQuicktimeCodecName");
}

void ServerImpl::GetQuicktimeCodecChunkingInfo(Responder& r, const QTCodecChunkingInfoRequest& request)
{
    PostGuarded(boost::bind(&GetQuicktimeCodecChunkingInfoBody, request, r), r, "GetQuicktimeCodecChunkingInfo");
}

void ServerImpl::SetQTFlushIterval(const int32_t& interval) { Post(boost::bind(&SetQTFlushIntervalBody, interval)); }

void ServerImpl::DisplayVideoCodecPrefsDialog(Responder& r, const KestrelVideoCodecDialogData& data)
{
    PostGuarded(boost::bind(&DisplayVideoCodecPrefsDialogBody, r, data), r, "DisplayVideoCodecPrefsDialog");
}

void ServerImpl::ConvertQTAtomContainerSettingsToCodecSettings(Responder& r, const KestrelConvertCodecSettingsData& data)
{
    // Posted without the guard, so no -10000 answer follows if the body stays silent: the body has
    // to reply on every path and keep its exceptions to itself.
    Post(boost::bind(&ConvertQTAtomContainerSettingsToCodecSettingsBody, r, data));
}

void ServerImpl::BringVideoCodecDialogToForeground() { Post(&BringVideoCodecDialogToForegroundBody); }

void ServerImpl::StartExport(Responder& r, const Guid& exportInstance, const QTStartExportData& params)
{
    // Made here, on the calling thread, and not in the body. The shared pointer bound into the
    // closure keeps the session alive until the start body has run.
    ExportSessionPtr session = MakeExportSession(exportInstance, params);
    PostGuarded(boost::bind(&StartExportBody, r, session), r, "StartExport");
}

void ServerImpl::CompressAndWriteFrame(Responder& r, const Guid& exportInstance, const Guid& frame,
                                       const uint32_t& frameNumber, const uint32_t& frameCount, const bool& flag)
{
    PostGuarded(boost::bind(&CompressAndWriteFrameBody, r, exportInstance, frame, frameNumber, frameCount, flag), r,
                "CompressAndWriteFrame");
}

void ServerImpl::CompressAndWriteAudio(Responder& r, const Guid& exportInstance, const Guid& audioBlock,
                                       const uint64_t& startSample, const uint64_t& sampleCount)
{
    // Unguarded as well, so the reply is wholly the body's duty. It also does not wait for frame
    // publications, as the guarded requests do.
    Post(boost::bind(&CompressAndWriteAudioBody, r, exportInstance, audioBlock, startSample, sampleCount));
}

void ServerImpl::ExportServerProgressPulse(Responder& r, const Guid& exportInstance)
{
    // Answered on this thread: progress never waits for the main thread.
    EnsureResponseWrapper(boost::bind(&ExportServerProgressPulseBody, r, exportInstance), r,
                          "ExportServerProgressPulse");
}

// Called directly instead of being posted, so a cancel can reach an export while the main thread
// is still busy with it. The body therefore has to cope with running beside main-thread work.
void ServerImpl::ExportServerShouldCancel(const Guid& exportInstance) { ExportServerShouldCancelBody(exportInstance); }

void ServerImpl::ExportCompleted(Responder& r, const Guid& exportInstance, const int32_t& clientResult)
{
    PostGuarded(boost::bind(&ExportCompletedBody, r, exportInstance, clientResult), r, "ExportCompleted");
}

void ServerImpl::OpenMovieFromFile(Responder& r, const UTF16String& path, const bool& a, const bool& b, const bool& c)
{
    PostGuarded(boost::bind(&OpenMovieFromFileBody, r, path, a, b, c), r, "OpenMovieFromFile");
}

void ServerImpl::QuietMovie(Responder& r, const Guid& movie)
{
    PostGuarded(boost::bind(&QuietMovieBody, r, movie), r, "QuietMovie");
}

void ServerImpl::UnquietMovie(Responder& r, const Guid& movie)
{
    PostGuarded(boost::bind(&UnquietMovieBody, r, movie), r, "UnquietMovie");
}

void ServerImpl::CloseMovie(Responder& r, const Guid& movie)
{
    // The queue of frame requests is not touched: those that came before the close were posted
    // before it and have their turn first.
    PostGuarded(boost::bind(&CloseMovieBody, r, movie), r, "CloseMovie");
}

// Stores the request and posts one call to serve the queue. The arguments are not bound into the
// posted call, because CancelMovieVideo must be able to find and remove them until then.
void ServerImpl::GetMovieVideo(Responder& r, const Guid& movie, const Guid& frame, const int32_t& movieTime,
                               const tarnmediatypes::PixelFormat& format, const int32_t& width, const int32_t& height)
{
    {
        boost::unique_lock<boost::recursive_mutex> lock(mVideoRequestMutex);
        // The braces fill the members in the order they are declared. Movie and frame are both
        // Guids, and width and height both int32_t, so a swapped pair would still compile.
        mPendingVideoRequests.push_back(PendingVideoRequest{r, movie, frame, movieTime, format, width, height});
    }
    // Posted after the push, so the call cannot run before its entry is in the queue, and after
    // the lock is released.
    Post(boost::bind(&ServerImpl::DoNextVideoRequest, this));
}

// Serves the oldest request still waiting, not necessarily the one whose arrival posted this call.
// With A and B queued and A cancelled, the first call serves B and the second finds the queue
// empty and returns.
void ServerImpl::DoNextVideoRequest()
{
    PendingVideoRequest request;
    {
        // Held only while an entry is taken out, so new requests and cancellations are not held up
        // while a frame is produced. Once taken out, a request can no longer be cancelled.
        boost::unique_lock<boost::recursive_mutex> lock(mVideoRequestMutex);
        if (mPendingVideoRequests.empty())
            return;
        request = mPendingVideoRequests.front();
        mPendingVideoRequests.pop_front();
    }
    // The guard gets this method's name, so its error texts and traces say DoNextVideoRequest, not
    // GetMovieVideo. There is no wait for publications here, so one frame can be worked on while
    // earlier ones are still being published.
    EnsureResponseWrapper(boost::bind(&ProcessVideoRequest, request.responder, request.movie, request.frame,
                                      request.movieTime, request.format, request.width, request.height),
                          request.responder, "DoNextVideoRequest");
}

// Removes the first waiting request that matches both Guids and answers that request with the
// value -1. If none matches, because it was already taken or never queued, nothing is sent and a
// request in progress gets its usual answer.
void ServerImpl::CancelMovieVideo(const Guid& movie, const Guid& frame)
{
    bool found = false;
    Responder cancelled;
    {
        boost::unique_lock<boost::recursive_mutex> lock(mVideoRequestMutex);
        for (auto it = mPendingVideoRequests.begin(); it != mPendingVideoRequests.end(); ++it)
        {
            if (it->frame == frame && it->movie == movie)
            {
                // Copied out first, because erasing destroys the entry. The reply is sent only
                // after the lock is released.
                cancelled = it->responder;
                mPendingVideoRequests.erase(it);
                found = true;
                // The erase has made the iterator invalid, so the loop must not advance it.
                break;
            }
        }
    }
    if (found)
        SendReplyValue<int32_t>(cancelled, -1);
}

// A snapshot: other threads may change the queue as soon as the lock is released. A request being
// served is no longer counted.
size_t ServerImpl::PendingVideoRequestCount()
{
    boost::unique_lock<boost::recursive_mutex> lock(mVideoRequestMutex);
    return mPendingVideoRequests.size();
}

void ServerImpl::GetMovieAudio(Responder& r, const Guid& movie, const Guid& audioBlock)
{
    PostGuarded(boost::bind(&GetMovieAudioBody, r, movie, audioBlock), r, "GetMovieAudio");
}

void ServerImpl::RestartMovieAudio(Responder& r, const Guid& movie)
{
    PostGuarded(boost::bind(&RestartMovieAudioBody, r, movie), r, "RestartMovieAudio");
}

void ServerImpl::TrimMovie(Responder& r, const TrimMovieParams& params)
{
    PostGuarded(boost::bind(&TrimMovieBody, r, params), r, "TrimMovie");
}

void ServerImpl::QTGetImportableFileExtensions(Responder& r)
{
    PostGuarded(boost::bind(&GetImportableFileExtensionsBody, r), r, "QTGetImportableFileExtensions");
}

void ServerImpl::GetExternalReferencesList(Responder& r, const UTF16String& path)
{
    PostGuarded(boost::bind(&GetExternalReferencesListBody, r, path), r, "GetExternalReferencesList");
}

tarntransport::TransportError ServerImpl::OnSessionOpened(boost::shared_ptr<tarntransport::Session> session)
{
    if (session)
        session->Touch();
    // Counted even when the session is null, as OnSessionClosed also counts down without one;
    // otherwise the two would drift apart.
    ++mConnectionCount;
    return 0;
}

tarntransport::TransportError ServerImpl::OnSessionClosed(boost::shared_ptr<tarntransport::Session> session)
{
    if (session)
        session->Touch();
    // The decision uses the result of the decrement itself, not a second read. With two clients,
    // the first close leaves 1 and returns, and the second leaves 0 and begins the stop.
    int32_t remaining = --mConnectionCount;
    if (remaining > 0)
        return 0;
    if (mStopping.load())
        return 0; // another close already began the stop
    // Reached only by the session whose close brings the server down; earlier ones are just
    // touched.
    if (session)
        session->Retire();
    BeginStop();
    return 0;
}

// Starts the shut-down without waiting for the main thread, so a session callback can call it. The
// joining and clearing are left to FinishStop.
void ServerImpl::BeginStop()
{
    bool expected = false;
    // Changes the flag from false to true for one caller only; a later or simultaneous caller
    // returns here, so the steps below run once.
    if (!mStopping.compare_exchange_strong(expected, true))
        return;
    // Nothing is taken in any more: the clients are gone (or the process was told to end).
    if (mRPCServer)
        mRPCServer->Stop();
    boost::shared_ptr<tether::server::TetherManagerConnection> connection;
    {
        std::lock_guard<std::mutex> lock(mTetherManagerConnectionMutex);
        // The swap empties the member, so the destructor finds nothing left to release, and the
        // mutex is free again before the connection is let go.
        connection.swap(mTetherManagerConnection);
    }
    // The link manager hears at once that this server is going, whatever the main thread is doing.
    if (connection)
        mConnectionRelease = std::thread([connection]() mutable { connection.reset(); });
    // The main loop is stopped before the exports' waits are ended: a request whose wait ends returns to a
    // loop that runs nothing more, so the requests queued behind it are dropped, never run.
    StopMainEventLoop();
    AbandonExports();
}

// Completes what BeginStop began and has to come after it: by then the exports' waits have been
// ended and the main loop told to stop.
void ServerImpl::FinishStop()
{
    // Frames being published are named (and so removed by the shut-down if nobody takes them) first.
    FW::WaitForPublications();
    // Not joinable if BeginStop found no connection to release. After this join the destructor's
    // own test is false and it skips its join.
    if (mConnectionRelease.joinable())
        mConnectionRelease.join();
    // Last, so that the sessions are dropped only after publications and the connection's release
    // are done.
    ClearExportRegistry();
}

void ServerImpl::StopMainEventLoop()
{
    // Null when no main thread is registered; there is then no loop to stop.
    auto loop = tarncore::threads::GetRegisteredMainThread();
    if (loop)
        loop->Stop();
}
} // namespace KestrelServer
