/*
 * Carries byte streams over loopback TCP with Boost.Asio: a pool of threads runs one io_context,
 * and each connection gets its own strand, so its handlers never overlap. Bytes read from a socket
 * go to the owner's StreamSink, while Send may be called from any thread and only queues bytes
 * that a single write chain on the strand sends out. A listening server and an outgoing client
 * share the same session code and differ in the owner object the session reports to. A session
 * moves one way, from Start through reading to Finish. Shutting down relies on that end being
 * reached: it empties the table that Stop waits on and lets the threads run out of work.
 */
#include "tarntransport/SocketTransport.h"

#include "tarncore/Debug.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarntransport
{
namespace
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

const char* const kTraceCategory = "Halvex KestrelServer";

void TraceLine(const std::string& message)
{
    if (tarncore::debug::TraceEnabled(kTraceCategory))
        tarncore::debug::Trace(kTraceCategory, 1, "transport: " + message);
}

// Coalesce queued messages into writes of about this size.
constexpr size_t kWriteChunk = 1024 * 1024;
// Also the size of the buffer inside each session, so one read hands a sink at most 65536 bytes
// and a longer message arrives in several calls.
constexpr size_t kReadChunk = 64 * 1024;

class SessionImpl;
class ServerState;

// The io_context and its threads. Sessions and servers keep it alive, so a socket never outlives the
// context it belongs to.
struct Core
{
    asio::io_context io;
    // Keeps run() from returning while no handler is pending; the transport's destructor resets it
    // so the threads can end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    std::atomic<uint64_t> nextId{1};

    std::mutex mutex;
    bool shutDown = false;
    // Weak, so a client session lives by its caller's pointer and its pending handlers, not by
    // this table.
    std::map<uint64_t, boost::weak_ptr<SessionImpl>> clients;
    std::vector<boost::weak_ptr<ServerState>> servers;

    // True inside a handler run by one of the threads, where waiting for other handlers or joining
    // could block forever.
    bool OnTransportThread() { return io.get_executor().running_in_this_thread(); }
};

// What a session reports to: the listening server it came from, or the client that opened it.
class SessionOwner
{
public:
    virtual ~SessionOwner() = default;
    // Asked again for each use, as a server's sink can be set or replaced while sessions run; null
    // means none is attached.
    virtual boost::shared_ptr<StreamSink> Sink() = 0;
    virtual void Opened(const boost::shared_ptr<SessionImpl>& session) = 0;
    // Called from Finish, even for a session whose Opened never ran.
    virtual void Closed(const boost::shared_ptr<SessionImpl>& session) = 0;
};

// One connection. Each pending handler holds a shared pointer to the session, so the buffers stay
// valid until the operation completes even if the caller lets go.
class SessionImpl : public Session, public boost::enable_shared_from_this<SessionImpl>
{
public:
    SessionImpl(boost::shared_ptr<Core> core, Strand strand, tcp::socket socket,
                boost::shared_ptr<SessionOwner> owner)
        : mCore(std::move(core)), mStrand(std::move(strand)), mSocket(std::move(socket)),
          mOwner(std::move(owner)), mId(mCore->nextId++)
    {
        boost::system::error_code ec;
        mSocket.set_option(tcp::no_delay(true), ec);
        Touch();
    }

    void Touch() override { mLastActivity = std::chrono::steady_clock::now().time_since_epoch().count(); }
    void Retire() override { mRetired = true; }

    // True means the bytes were accepted, not that the peer got them. False comes back once Close
    // was called or the session ended.
    bool Send(std::string bytes) override
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        if (!mOpen)
            return false;
        if (bytes.empty())
            return true;
        mUnsent += bytes.size();
        mQueue.push_back(std::move(bytes));
        // One write chain at a time: an async_write must not overlap another on the same socket,
        // so a Send during a write just leaves its bytes for the DoWrite that follows.
        if (!mWriting)
        {
            mWriting = true;
            asio::post(mStrand, [self = shared_from_this()] { self->DoWrite(); });
        }
        return true;
    }

    void Close() override
    {
        // Cleared before the post, so Send refuses from now on although the socket closes later;
        // messages still queued then are dropped.
        mOpen = false;
        asio::post(mStrand, [self = shared_from_this()] { self->DoClose(); });
    }

    void CloseWhenWritten() override
    {
        // Done on the strand because DoWrite reads the flag there. mOpen is left set, so Send
        // still accepts bytes while the queue drains.
        asio::post(mStrand,
                   [self = shared_from_this()]
                   {
                       self->mCloseWhenWritten = true;
                       bool idle = false;
                       {
                           std::lock_guard<std::mutex> lock(self->mWriteMutex);
                           // mWriting covers both the queue and the write in flight; if it is set,
                           // the DoWrite that finds the queue empty does the closing.
                           idle = !self->mWriting;
                       }
                       if (idle)
                           self->DoClose();
                   });
    }

    bool IsOpen() const override { return mOpen; }
    uint64_t Id() const override { return mId; }

    // Runs the opened callback, then starts reading once a sink exists. Must be posted before anything
    // can close the session, so the opened callback always precedes the closed one.
    void Start()
    {
        asio::post(mStrand,
                   [self = shared_from_this()]
                   {
                       if (self->mFinished)
                           return;
                       self->mOwner->Opened(self);
                       // Set after the callback returns: no byte is read before that, and a sink
                       // the callback attaches is seen by the MaybeRead below.
                       self->mStarted = true;
                       self->MaybeRead();
                   });
    }

    // A sink was attached: sessions that were waiting for one begin reading.
    void Resume()
    {
        asio::post(mStrand, [self = shared_from_this()] { self->MaybeRead(); });
    }

private:
    void MaybeRead()
    {
        if (mFinished || !mStarted || mReading || !mOwner->Sink())
            return;
        // Set once and kept through pauses, so a later SetSink cannot start a second read loop
        // over the same buffer.
        mReading = true;
        DoRead();
    }

    void DoRead()
    {
        mSocket.async_read_some(
            asio::buffer(mReadBuffer),
            asio::bind_executor(mStrand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                     size_t n) { self->OnRead(ec, n); }));
    }

    void OnRead(const boost::system::error_code& ec, size_t n)
    {
        if (mFinished)
            return;
        if (ec == asio::error::eof && mStarted)
        {
            PeerFinished();
            return;
        }
        if (ec)
        {
            if (ec != asio::error::operation_aborted)
                TraceLine("session " + std::to_string(mId) + " read failed: " + ec.message());
            Finish();
            return;
        }
        bool keep = true;
        if (auto sink = mOwner->Sink())
        {
            // Caught here so that a throwing sink ends its own session; otherwise the exception
            // would leave run() and the session would stay open with no read pending.
            try
            {
                keep = sink->OnBytes(shared_from_this(), mReadBuffer.data(), n);
            }
            catch (const std::exception& e)
            {
                TraceLine("session " + std::to_string(mId) + " sink failed: " + e.what());
                keep = false;
            }
            catch (...)
            {
                TraceLine("session " + std::to_string(mId) + " sink failed");
                keep = false;
            }
        }
        else
            TraceLine("session " + std::to_string(mId) + ": no sink, " + std::to_string(n) +
                      " bytes dropped");
        if (!keep)
        {
            TraceLine("session " + std::to_string(mId) + " closed: its stream cannot be read");
            DoClose();
            return;
        }
        // Not reading is the back pressure: the receive window fills and the peer's sends stall
        // until WaitForRoom starts the reads again.
        if (Overloaded(1))
        {
            WaitForRoom(); // resumed once the peer has read enough of its answers
            return;
        }
        DoRead();
    }

    // More unsent bytes or unanswered requests than the bounds (over `divisor`) allow.
    bool Overloaded(size_t divisor)
    {
        // Divisor 1 gives the limit that pauses reading, 2 the half it must fall back to before
        // reading resumes, so a session near the limit does not flip between the two on every
        // message.
        if (UnsentBytes() > kMaxUnsentBytes / divisor)
            return true;
        auto sink = mOwner->Sink();
        return sink && sink->Backlog(shared_from_this()) >= kMaxUnansweredRequests / divisor;
    }

    void WaitForRoom()
    {
        if (!mPauseTimer)
            mPauseTimer.emplace(mStrand);
        mPauseTimer->expires_after(std::chrono::milliseconds(5));
        mPauseTimer->async_wait(
            [self = shared_from_this()](const boost::system::error_code& ec)
            {
                // Finish cancels the timer, but a handler that was already queued still arrives
                // without an error, hence the second test.
                if (ec || self->mFinished)
                    return;
                if (self->Overloaded(2))
                {
                    self->WaitForRoom();
                    return;
                }
                // What was read and left undecoded goes first.
                auto sink = self->mOwner->Sink();
                bool keep = true;
                try
                {
                    // A null pointer with zero bytes asks the sink to go on with what it holds.
                    // That can produce new answers, so the full limit is checked again before the
                    // next read.
                    keep = !sink || sink->OnBytes(self, nullptr, 0);
                }
                catch (...)
                {
                    keep = false;
                }
                if (!keep)
                {
                    self->DoClose();
                    return;
                }
                if (self->Overloaded(1))
                    self->WaitForRoom();
                else
                    self->DoRead();
            });
    }

    size_t UnsentBytes()
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        return mUnsent;
    }

    // The peer shut its sending side: what it asked before is still answered, then the session closes.
    void PeerFinished()
    {
        bool owed = false;
        if (auto sink = mOwner->Sink())
        {
            try
            {
                // False from the sink means it still owes answers. With no sink, or one that
                // throws, nothing counts as owed and the session closes as soon as the queued
                // bytes are out.
                owed = !sink->OnPeerFinished(shared_from_this());
            }
            catch (...)
            {
                owed = false;
            }
        }
        if (!owed)
        {
            CloseWhenWritten();
            return;
        }
        // Cancelled when the session ends first: a pending timer would keep the transport's threads busy.
        mGraceTimer.emplace(mStrand, std::chrono::seconds(kHalfClosedGraceSeconds));
        // Upper limit on the wait for owed answers: no read is pending any more, so without it a
        // session whose answers never come could stay open.
        mGraceTimer->async_wait(
            [self = shared_from_this()](const boost::system::error_code& ec)
            {
                if (!ec)
                    self->DoClose();
            });
    }

    void DoWrite()
    {
        {
            std::lock_guard<std::mutex> lock(mWriteMutex);
            if (mFinished || mQueue.empty())
            {
                mWriting = false;
                // Posted, not called: Finish locks mWriteMutex, which is held here, and one thread
                // cannot lock a std::mutex twice.
                if (!mFinished && mCloseWhenWritten)
                    asio::post(mStrand, [self = shared_from_this()] { self->DoClose(); });
                return;
            }
            // Refilled only here, when no write is in flight, since async_write reads from this
            // string until it completes.
            mOutgoing.clear();
            // The first message is taken whatever its size. Queued messages of 600, 300 and 200
            // KiB give one write of 900 KiB, as 1100 would pass 1024, and the third goes in the
            // next; a message of 3 MiB goes alone.
            while (!mQueue.empty() &&
                   (mOutgoing.empty() || mOutgoing.size() + mQueue.front().size() <= kWriteChunk))
            {
                mOutgoing += mQueue.front();
                mQueue.pop_front();
            }
        }
        asio::async_write(
            mSocket, asio::buffer(mOutgoing),
            asio::bind_executor(mStrand,
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t)
                                {
                                    if (ec)
                                    {
                                        if (ec != asio::error::operation_aborted)
                                            TraceLine("session " + std::to_string(self->mId) +
                                                      " write failed: " + ec.message());
                                        self->DoClose();
                                        return;
                                    }
                                    {
                                        std::lock_guard<std::mutex> lock(self->mWriteMutex);
                                        // Counted down only after the write completes, so bytes in
                                        // flight still weigh in Overloaded.
                                        self->mUnsent -= std::min(self->mUnsent, self->mOutgoing.size());
                                    }
                                    self->DoWrite();
                                }));
    }

    void DoClose()
    {
        if (mFinished)
            return;
        boost::system::error_code ec;
        mSocket.shutdown(tcp::socket::shutdown_both, ec);
        Finish();
    }

    // The one end of every session, on its strand: the sink and the closed callback hear of it once.
    void Finish()
    {
        if (mFinished)
            return;
        {
            // Under the lock, so a concurrent Send either queues before the clear or sees mOpen
            // false; nothing is added to a finished session.
            std::lock_guard<std::mutex> lock(mWriteMutex);
            mFinished = true;
            mOpen = false;
            mQueue.clear();
        }
        boost::system::error_code ec;
        // Pending reads and writes now complete with operation_aborted, and their handlers, which
        // hold the session, let it go. The timers are cancelled for the same reason.
        mSocket.close(ec);
        if (mGraceTimer)
            mGraceTimer->cancel();
        if (mPauseTimer)
            mPauseTimer->cancel();
        // Closed may drop the owner's pointer to this session; this one keeps it alive to the end
        // of the function.
        auto self = shared_from_this();
        // A session that never opened was not shown to the sink, so the sink hears of no close.
        if (mStarted)
        {
            if (auto sink = mOwner->Sink())
            {
                try
                {
                    sink->OnClosed(self);
                }
                catch (...)
                {
                    TraceLine("session " + std::to_string(mId) + ": sink failed on close");
                }
            }
        }
        mOwner->Closed(self);
    }

public:
    bool WasStarted() const { return mStarted; }

private:
    // Declared first and so destroyed last: the strand, socket and timers below must go before the
    // io_context they use.
    boost::shared_ptr<Core> mCore;
    Strand mStrand;
    tcp::socket mSocket;
    boost::shared_ptr<SessionOwner> mOwner;
    const uint64_t mId;
    std::atomic<bool> mOpen{true};
    std::atomic<int64_t> mLastActivity{0};
    std::atomic<bool> mRetired{false};

    // Strand-only state.
    bool mStarted = false;
    bool mReading = false;
    std::optional<asio::steady_timer> mPauseTimer;
    bool mCloseWhenWritten = false;
    std::optional<asio::steady_timer> mGraceTimer;
    std::array<char, kReadChunk> mReadBuffer;
    std::string mOutgoing;

    std::mutex mWriteMutex; // guards the queue and these flags, which Send reads from any thread
    std::deque<std::string> mQueue;
    size_t mUnsent = 0; // bytes queued or being written
    bool mWriting = false;
    bool mFinished = false;
};

// Swallows whatever the callback throws: it runs in the middle of Opened and Closed, and an
// escaping exception would skip the start of reading or the removal from mSessions, on which Stop
// waits.
void RunCallback(const SocketTransport::SessionCallback& callback,
                 const boost::shared_ptr<SessionImpl>& session, const char* which)
{
    if (!callback)
        return;
    try
    {
        callback(session);
    }
    catch (const std::exception& e)
    {
        TraceLine(std::string(which) + " callback failed: " + e.what());
    }
    catch (...)
    {
        TraceLine(std::string(which) + " callback failed");
    }
}

// Owns the acceptor and, through mSessions, its sessions, which in turn hold it as their owner;
// the erase in Closed breaks that cycle.
class ServerState : public SessionOwner, public boost::enable_shared_from_this<ServerState>
{
public:
    ServerState(boost::shared_ptr<Core> core, uint16_t port)
        : mCore(std::move(core)), mStrand(asio::make_strand(mCore->io)), mAcceptor(mStrand)
    {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        boost::system::error_code ec;
        mAcceptor.open(endpoint.protocol(), ec);
        if (!ec)
            mAcceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            mAcceptor.bind(endpoint, ec);
        if (!ec)
            mAcceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     ec.message());
        // Asked from the socket, since port 0 lets the system choose one.
        mPort = mAcceptor.local_endpoint().port();
    }

    uint16_t Port() const { return mPort; }

    // Separate from the constructor because shared_from_this works only once a shared pointer owns
    // the object.
    void BeginAccepting()
    {
        asio::post(mStrand, [self = shared_from_this()] { self->AcceptOne(); });
    }

    void SetOpened(SocketTransport::SessionCallback callback)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenedCallback = std::move(callback);
    }
    void SetClosed(SocketTransport::SessionCallback callback)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosedCallback = std::move(callback);
    }

    void SetSink(boost::shared_ptr<StreamSink> sink)
    {
        std::vector<boost::shared_ptr<SessionImpl>> sessions;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSink = std::move(sink);
            for (auto& [id, session] : mSessions)
                sessions.push_back(session);
        }
        // Sessions opened before the sink came have not started to read; for one that already
        // reads, Resume changes nothing.
        for (auto& session : sessions)
            session->Resume();
    }

    boost::shared_ptr<StreamSink> Sink() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSink;
    }

    void Opened(const boost::shared_ptr<SessionImpl>& session) override
    {
        SocketTransport::SessionCallback callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Copied so the callback runs without mMutex: it may itself call SetStreamSink or
            // another method that locks it.
            callback = mOpenedCallback;
        }
        RunCallback(callback, session, "session-opened");
    }

    void Closed(const boost::shared_ptr<SessionImpl>& session) override
    {
        SocketTransport::SessionCallback callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mClosedCallback;
        }
        if (session->WasStarted())
            RunCallback(callback, session, "session-closed");
        // Removed only after the callback has run, as an empty table is what tells Stop that the
        // closed callbacks are done.
        std::lock_guard<std::mutex> lock(mMutex);
        mSessions.erase(session->Id());
        mChanged.notify_all();
    }

    // Stops accepting and closes every session. With wait, returns once every closed callback has run;
    // never waits on a transport thread, where it would wait for itself.
    void Stop(bool wait)
    {
        std::vector<boost::shared_ptr<SessionImpl>> sessions;
        {
            // Closed here rather than posted, so no connection is accepted once Stop returns.
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            boost::system::error_code ec;
            mAcceptor.close(ec);
            for (auto& [id, session] : mSessions)
                sessions.push_back(session);
        }
        for (auto& session : sessions)
            session->Close();
        if (!wait)
            return;
        if (mCore->OnTransportThread())
        {
            TraceLine("server stopped from a transport thread: not waiting for its sessions");
            return;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        // A closed acceptor still completes its pending accept with an error; waiting for that as
        // well means no OnAccept is outstanding when Stop returns.
        mChanged.wait(lock, [this] { return mSessions.empty() && !mAcceptPending; });
    }

private:
    void AcceptOne()
    {
        // A strand per connection lets different sessions run in parallel while the handlers of
        // one stay in sequence.
        auto strand = asio::make_strand(mCore->io);
        auto socket = boost::make_shared<tcp::socket>(strand);
        // The acceptor is touched only under the mutex: here, and when Stop closes it from another thread.
        std::lock_guard<std::mutex> lock(mMutex);
        // Also reached from the retry timer in OnAccept, which Stop does not cancel.
        if (mStopped)
            return;
        mAcceptPending = true;
        // asio never runs the handler inside this call, so OnAccept cannot try to lock mMutex
        // while it is held here.
        mAcceptor.async_accept(*socket,
                               asio::bind_executor(mStrand, [self = shared_from_this(), socket,
                                                             strand](const boost::system::error_code& ec)
                                                   { self->OnAccept(ec, socket, strand); }));
    }

    void OnAccept(const boost::system::error_code& ec, const boost::shared_ptr<tcp::socket>& socket,
                  const Strand& strand)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAcceptPending = false;
            mChanged.notify_all();
            // The accept may have succeeded just before Stop closed the acceptor: its socket is
            // closed with no session made and no callback run.
            if (mStopped)
            {
                boost::system::error_code ignored;
                socket->close(ignored);
                return;
            }
            if (!ec)
            {
                auto session =
                    boost::make_shared<SessionImpl>(mCore, strand, std::move(*socket), shared_from_this());
                // In the table before Start, so a SetSink that comes next finds the session and
                // resumes it.
                mSessions[session->Id()] = session;
                // Posted under the lock, so a Stop that sees this session closes it after it opened.
                session->Start();
            }
        }
        if (ec)
        {
            if (ec == asio::error::operation_aborted)
                return;
            TraceLine("accept failed: " + ec.message());
            // Out of descriptors and the like: give the system a moment rather than spin.
            auto timer = boost::make_shared<asio::steady_timer>(mStrand, std::chrono::milliseconds(100));
            // The handler holds the timer, which would otherwise be destroyed, and its wait
            // cancelled, when this function returns.
            timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&)
                              { self->AcceptOne(); });
            return;
        }
        AcceptOne();
    }

    boost::shared_ptr<Core> mCore;
    Strand mStrand; // the acceptor's
    tcp::acceptor mAcceptor;
    uint16_t mPort = 0;

    std::mutex mMutex;
    std::condition_variable mChanged;
    SocketTransport::SessionCallback mOpenedCallback;
    SocketTransport::SessionCallback mClosedCallback;
    boost::shared_ptr<StreamSink> mSink;
    std::map<uint64_t, boost::shared_ptr<SessionImpl>> mSessions;
    bool mStopped = false;
    bool mAcceptPending = false;
};

// What the caller holds. Pending handlers and sessions keep ServerState alive, so its own
// destructor could not serve to stop it; dropping this handle does.
class ServerHandle : public SocketTransport::Server
{
public:
    explicit ServerHandle(boost::shared_ptr<ServerState> state) : mState(std::move(state)) {}
    ~ServerHandle() override { mState->Stop(true); }

    std::string GetAddress() const override { return "127.0.0.1"; }
    uint16_t GetPort() const override { return mState->Port(); }
    int SetSessionOpenedCallback(SocketTransport::SessionCallback callback) override
    {
        mState->SetOpened(std::move(callback));
        return 0;
    }
    int SetSessionClosedCallback(SocketTransport::SessionCallback callback) override
    {
        mState->SetClosed(std::move(callback));
        return 0;
    }
    void SetStreamSink(boost::shared_ptr<StreamSink> sink) override { mState->SetSink(std::move(sink)); }
    void Stop() override { mState->Stop(true); }

private:
    boost::shared_ptr<ServerState> mState;
};

// Owner of one outgoing connection: the sink is fixed from the start and there are no callbacks,
// so closing only drops the entry in Core.
class ClientOwner : public SessionOwner
{
public:
    ClientOwner(boost::weak_ptr<Core> core, boost::shared_ptr<StreamSink> sink)
        : mCore(std::move(core)), mSink(std::move(sink))
    {
    }
    boost::shared_ptr<StreamSink> Sink() override { return mSink; }
    void Opened(const boost::shared_ptr<SessionImpl>&) override {}
    void Closed(const boost::shared_ptr<SessionImpl>& session) override
    {
        if (auto core = mCore.lock())
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->clients.erase(session->Id());
        }
    }

private:
    boost::weak_ptr<Core> mCore;
    boost::shared_ptr<StreamSink> mSink;
};

asio::ip::address LoopbackAddress(const std::string& host)
{
    // Mapped without a resolver. Other host names fail to parse as an address and throw, while ::1
    // and the whole 127 block pass.
    if (host == "localhost")
        return asio::ip::address_v4::loopback();
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_loopback())
        throw std::runtime_error("cannot connect to \"" + host + "\": only loopback addresses are allowed");
    return address;
}

class SocketTransportImpl : public SocketTransport
{
public:
    explicit SocketTransportImpl(unsigned threads) : mCore(boost::make_shared<Core>())
    {
        // Zero still gives one thread, as handlers would otherwise never run.
        for (unsigned i = 0; i < std::max(1u, threads); ++i)
        {
            mCore->threads.emplace_back(
                [core = mCore]
                {
                    while (true)
                    {
                        try
                        {
                            // Returns only when the work guard is gone and nothing is pending. An
                            // exception from a handler leaves run(), and the loop enters it again
                            // so the thread is not lost.
                            core->io.run();
                            return;
                        }
                        catch (const std::exception& e)
                        {
                            TraceLine(std::string("transport thread caught: ") + e.what());
                        }
                        catch (...)
                        {
                            TraceLine("transport thread caught an unknown exception");
                        }
                    }
                });
        }
    }

    ~SocketTransportImpl() override
    {
        std::vector<boost::weak_ptr<ServerState>> servers;
        std::vector<boost::shared_ptr<SessionImpl>> clients;
        {
            std::lock_guard<std::mutex> lock(mCore->mutex);
            // Set under the lock that ServerStart and Connect take to register, so a new server or
            // session is either in the lists taken here or refused.
            mCore->shutDown = true;
            servers.swap(mCore->servers);
            for (auto& [id, weak] : mCore->clients)
                if (auto session = weak.lock())
                    clients.push_back(session);
        }
        // Without waiting: the joins below wait for the handlers of servers and clients together.
        for (auto& weak : servers)
            if (auto server = weak.lock())
                server->Stop(false);
        for (auto& session : clients)
            session->Close();
        clients.clear();
        // The threads end once the closes above have run and nothing is left to do.
        mCore->work.reset();
        // Each thread's lambda holds its own pointer to Core, so detached threads can finish after
        // this object is gone. Leaving them joinable is no option: destroying a joinable
        // std::thread ends the process.
        const bool onTransportThread = mCore->OnTransportThread();
        for (auto& thread : mCore->threads)
        {
            // From a transport thread the others could not finish while this handler runs: let them go.
            if (onTransportThread)
                thread.detach();
            else
                thread.join();
        }
    }

    boost::shared_ptr<Server> ServerStart(uint16_t port, bool localOnly) override
    {
        (void)localOnly; // always loopback only
        auto state = boost::make_shared<ServerState>(mCore, port);
        {
            std::lock_guard<std::mutex> lock(mCore->mutex);
            if (mCore->shutDown)
                throw std::runtime_error("transport is shut down");
            mCore->servers.push_back(state);
        }
        state->BeginAccepting();
        return boost::make_shared<ServerHandle>(state);
    }

    boost::shared_ptr<Session> Connect(const std::string& host, uint16_t port,
                                       boost::shared_ptr<StreamSink> sink) override
    {
        const tcp::endpoint endpoint(LoopbackAddress(host), port);
        auto strand = asio::make_strand(mCore->io);
        tcp::socket socket(strand);
        boost::system::error_code ec;
        socket.connect(endpoint, ec);
        if (ec)
            throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                                     ec.message());
        auto session = boost::make_shared<SessionImpl>(
            mCore, strand, std::move(socket), boost::make_shared<ClientOwner>(mCore, std::move(sink)));
        {
            std::lock_guard<std::mutex> lock(mCore->mutex);
            if (mCore->shutDown)
                throw std::runtime_error("transport is shut down");
            // Entered before Start: once handlers run, Closed may erase the id on another thread,
            // and an entry added after that would never be removed.
            mCore->clients[session->Id()] = session;
        }
        session->Start();
        return session;
    }

    void Post(boost::function<void()> work) override
    {
        // Goes to the io_context and not to a strand: with several threads, two posted functions
        // can overlap or finish out of order.
        asio::post(mCore->io,
                   [work = std::move(work)]
                   {
                       try
                       {
                           work();
                       }
                       catch (const std::exception& e)
                       {
                           TraceLine(std::string("posted work failed: ") + e.what());
                       }
                       catch (...)
                       {
                           TraceLine("posted work failed");
                       }
                   });
    }

private:
    boost::shared_ptr<Core> mCore;
};
} // namespace

boost::shared_ptr<SocketTransport> SocketTransport::Create(unsigned threads)
{
    return boost::make_shared<SocketTransportImpl>(threads);
}
} // namespace tarntransport
