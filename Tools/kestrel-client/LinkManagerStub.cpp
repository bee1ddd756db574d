/*
 * Runs a small TCP server on the loopback interface: it answers each request it decodes and
 * records the messages for other threads to inspect. The constructor opens the socket and starts
 * one service thread; that thread accepts connections, reads their bytes and builds the replies.
 * Messages, problems, the connection count and the prepared error answers are shared under one
 * mutex, and a condition variable wakes waiters whenever the service thread adds to the records.
 * The destructor stops the thread through a pipe before the descriptors are closed. A separate
 * function turns a recorded message into a name, address and port.
 */
#include "kestrel-client/LinkManagerStub.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace KestrelClient
{
namespace wire = tarnmarshal::wire;
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

// Used by the service thread alone, so its fields need no lock. Each connection has its own
// decoder because a message may arrive split over several reads.
struct LinkManagerStub::Connection
{
    // -1 marks a connection that is closed and waits to be removed from the list in Serve.
    int socket = -1;
    size_t number = 0;
    wire::StreamDecoder decoder;
};

namespace
{
// send may take only part of the bytes, so the loop goes on from where it stopped: if 4 of 10 are
// taken, the next call offers 6 from offset 4. MSG_NOSIGNAL turns a closed peer into an error
// return; without it SIGPIPE could end the process.
bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

LinkManagerStub::LinkManagerStub()
{
    mListenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenSocket < 0)
        throw std::runtime_error(std::string("link manager: cannot create a socket: ") +
                                 std::strerror(errno));
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
    // `self`, where mPort is read from.
    self.sin_port = 0;
    socklen_t length = sizeof self;
    if (::bind(mListenSocket, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::listen(mListenSocket, 16) != 0 ||
        ::getsockname(mListenSocket, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::pipe2(mWakePipe, O_CLOEXEC) != 0)
    {
        // Saved first because close may overwrite errno.
        int error = errno;
        ::close(mListenSocket);
        throw std::runtime_error(std::string("link manager: cannot listen on 127.0.0.1: ") +
                                 std::strerror(error));
    }
    mPort = ntohs(self.sin_port);
    // Started last: Serve uses the listening socket and the pipe from its first round.
    mThread = std::thread([this] { Serve(); });
}

// The byte in the pipe ends a poll that has no timeout. The join must come before the closes, as
// the thread may still be using these descriptors.
LinkManagerStub::~LinkManagerStub()
{
    char stop = 's';
    while (::write(mWakePipe[1], &stop, 1) < 0 && errno == EINTR)
    {
    }
    if (mThread.joinable())
        mThread.join();
    ::close(mWakePipe[0]);
    ::close(mWakePipe[1]);
    ::close(mListenSocket);
}

std::string LinkManagerStub::GetAddress() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

// Applies to messages looked up after this call; a second call for the same method replaces the
// first answer.
void LinkManagerStub::AnswerWithError(const std::string& method, int64_t code, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mErrorAnswers[method] = Answer{code, text};
}

// Returns a copy, so the caller can walk through it while the service thread appends.
std::vector<LinkManagerStub::Received> LinkManagerStub::GetReceived() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

std::vector<std::string> LinkManagerStub::GetProblems() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProblems;
}

size_t LinkManagerStub::GetConnectionsAccepted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectionsAccepted;
}

// `count` is the total since the start, not the number of new messages: with 3 already recorded,
// waiting for 3 returns true at once. False means the time ran out first.
bool LinkManagerStub::WaitForReceived(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mReceived.size() >= count; });
}

// Finds the earliest recorded request that was not answered with an error, whatever its method.
// The result is empty on timeout.
std::optional<LinkManagerStub::Received>
LinkManagerStub::WaitForAcceptedRegistration(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    std::optional<Received> found;
    mChanged.wait_for(lock, timeout,
                      [&]
                      {
                          for (const auto& message : mReceived)
                          {
                              if (message.type == wire::MessageType::Request && !message.answeredWithError)
                              {
                                  // Copied, since mReceived may reallocate once the lock is
                                  // released.
                                  found = message;
                                  return true;
                              }
                          }
                          return false;
                      });
    return found;
}

void LinkManagerStub::Serve()
{
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;)
    {
        // Rebuilt each round in a fixed order: the pipe, the listening socket, then the
        // connections, so watched[i] belongs to connections[i - 2].
        std::vector<pollfd> watched{{mWakePipe[0], POLLIN, 0}, {mListenSocket, POLLIN, 0}};
        for (const auto& connection : connections)
            watched.push_back({connection->socket, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents)
            break;
        if (watched[1].revents & POLLIN)
        {
            int fd = ::accept4(mListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
            {
                auto connection = std::make_unique<Connection>();
                connection->socket = fd;
                std::lock_guard<std::mutex> lock(mMutex);
                connection->number = ++mConnectionsAccepted;
                connections.push_back(std::move(connection));
                mChanged.notify_all();
            }
        }
        // Connections accepted just now are not in `watched`; they are looked at in the next round.
        for (size_t i = 2; i < watched.size(); ++i)
        {
            // Hang-ups and errors count too; the recv in ServeBytes then reports them.
            if (!watched[i].revents)
                continue;
            Connection& connection = *connections[i - 2];
            if (!ServeBytes(connection))
            {
                ::close(connection.socket);
                // Only marked here: erasing now would shift the later connections, and watched[3]
                // would no longer match connections[1].
                connection.socket = -1;
            }
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const std::unique_ptr<Connection>& c) { return c->socket < 0; }),
                          connections.end());
    }
    for (const auto& connection : connections)
        ::close(connection->socket);
}

// Does a single recv, since poll promised data for only one, then handles every complete message.
// False tells Serve to close the connection.
bool LinkManagerStub::ServeBytes(Connection& connection)
{
    char buffer[65536];
    ssize_t n = ::recv(connection.socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    connection.decoder.Feed(buffer, static_cast<size_t>(n));
    // Must drain the decoder: poll does not report bytes that have already been read from the
    // socket.
    for (;;)
    {
        wire::Message message;
        bool hasMsgid = false;
        std::string problem;
        auto status = connection.decoder.Next(message, hasMsgid, problem);
        if (status == wire::StreamDecoder::Status::NeedMore)
            return true;
        if (status != wire::StreamDecoder::Status::Message)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mProblems.push_back(problem);
            mChanged.notify_all();
            // Malformed input ends the connection; after other problems decoding goes on with the
            // next message.
            if (status == wire::StreamDecoder::Status::Malformed)
                return false;
            continue;
        }
        if (message.type == wire::MessageType::Response)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mProblems.push_back("unexpected response for msgid " + std::to_string(message.msgid));
            mChanged.notify_all();
            continue;
        }

        Received received;
        received.type = message.type;
        received.msgid = message.msgid;
        received.method = message.method;
        received.params = message.params;
        received.connection = connection.number;
        // Copied out so that the mutex is not held during SendAll, which can block.
        std::optional<Answer> error;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mErrorAnswers.find(message.method);
            if (it != mErrorAnswers.end())
                error = it->second;
        }
        received.answeredWithError = error.has_value();

        // Answer first, then record: a waiter that sees the record may rely on the answer being sent.
        bool sent = true;
        if (message.type == wire::MessageType::Request)
        {
            std::string reply;
            if (error)
            {
                // An error reply carries [code, text] and an empty result; a success carries an
                // empty error and the result true.
                Array errorValue{MakeValue(error->code), MakeValue(error->text)};
                reply = wire::EncodeResponse(message.msgid, errorValue, boost::any());
            }
            else
                reply = wire::EncodeResponse(message.msgid, boost::any(), true);
            sent = SendAll(connection.socket, reply);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Recorded even when sending failed; the connection is dropped afterwards.
            mReceived.push_back(std::move(received));
            mChanged.notify_all();
        }
        if (!sent)
            return false;
    }
}

// Accepts a first parameter that is either the name itself or an object with a "name" string, and
// a second that is an object with "address" and "port". Anything else gives nullopt; further
// parameters are ignored.
std::optional<Announcement> ReadAnnouncement(const LinkManagerStub::Received& message)
{
    if (message.params.size() < 2 || !message.params[0] || !message.params[1])
        return std::nullopt;
    Announcement announcement;
    announcement.method = message.method;

    const boost::any& first = *message.params[0];
    if (auto* name = boost::any_cast<std::string>(&first))
        announcement.name = *name;
    else if (auto* info = boost::any_cast<Object>(&first))
    {
        auto name = GetVariantInObject(*info, "name");
        if (!name || !boost::any_cast<std::string>(name.get()))
            return std::nullopt;
        announcement.name = boost::any_cast<std::string>(*name);
    }
    else
        return std::nullopt;

    auto* address = boost::any_cast<Object>(message.params[1].get());
    if (!address)
        return std::nullopt;
    auto host = GetVariantInObject(*address, "address");
    auto port = GetVariantInObject(*address, "port");
    if (!host || !port || !boost::any_cast<std::string>(host.get()))
        return std::nullopt;
    announcement.address = boost::any_cast<std::string>(*host);
    // The port may arrive as a signed or an unsigned integer; a negative one is refused.
    uint64_t number = 0;
    if (auto* u = boost::any_cast<uint64_t>(port.get()))
        number = *u;
    else if (auto* i = boost::any_cast<int64_t>(port.get()); i && *i >= 0)
        number = static_cast<uint64_t>(*i);
    else
        return std::nullopt;
    // Checked before narrowing to 16 bits, where 70000 would turn into 4464.
    if (number > 65535)
        return std::nullopt;
    announcement.port = static_cast<uint16_t>(number);
    return announcement;
}
} // namespace KestrelClient
