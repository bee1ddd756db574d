#include "kestrel-client/WireClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KestrelClient
{
namespace wire = tarnmarshal::wire;
using Clock = std::chrono::steady_clock;

namespace
{
std::string Reason(int error)
{
    return std::strerror(error);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}
} // namespace

WireClient::WireClient(const std::string& address, uint16_t port, std::chrono::milliseconds connectTimeout)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        throw WireError("cannot connect to \"" + address + "\": not an IPv4 address");
    std::string where = address + ":" + std::to_string(port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw WireError("cannot create a socket: " + Reason(errno));
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (result != 0 && errno == EINPROGRESS)
    {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(connectTimeout.count()));
        if (ready <= 0)
        {
            ::close(fd);
            throw WireError("cannot connect to " + where + ": no answer within " +
                            std::to_string(connectTimeout.count()) + " ms");
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    if (result != 0)
    {
        int error = errno;
        ::close(fd);
        throw WireError("cannot connect to " + where + ": " + Reason(error));
    }
    // Back to blocking: reads wait in poll(), writes are bounded by a send timeout.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mSocket = fd;
}

WireClient::~WireClient()
{
    Close();
}

void WireClient::Close()
{
    if (mSocket >= 0)
        ::close(mSocket);
    mSocket = -1;
}

uint64_t WireClient::SendRequest(const std::string& method, const tarncore::serialization::Array& params)
{
    uint64_t msgid = mNextMsgid++;
    SendRaw(wire::EncodeRequest(msgid, method, params));
    return msgid;
}

void WireClient::SendNotification(const std::string& method, const tarncore::serialization::Array& params)
{
    SendRaw(wire::EncodeNotification(method, params));
}

void WireClient::SendRaw(const std::string& bytes)
{
    if (mSocket < 0)
        throw WireError("cannot send: the connection is closed");
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = ::send(mSocket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                throw WireError("cannot send: the server takes no more data");
            throw WireError("cannot send: " + Reason(error));
        }
        sent += static_cast<size_t>(n);
    }
}

bool WireClient::Receive(Clock::time_point deadline)
{
    if (mSocket < 0 || mPeerClosed)
        return false;
    pollfd p{mSocket, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR)
        return true; // the caller loops until its deadline
    if (ready <= 0)
        return false;
    char buffer[65536];
    ssize_t n = ::recv(mSocket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
    {
        mPeerClosed = true; // orderly close, or reset
        return true;
    }
    mDecoder.Feed(buffer, static_cast<size_t>(n));
    return true;
}

WireClient::ReadResult WireClient::DecodeNext()
{
    ReadResult result;
    if (mStreamBroken)
    {
        result.status = ReadStatus::Malformed;
        result.problem = mBrokenProblem;
        return result;
    }
    bool hasMsgid = false;
    switch (mDecoder.Next(result.message, hasMsgid, result.problem))
    {
    case wire::StreamDecoder::Status::Message:
        result.status = ReadStatus::Message;
        return result;
    case wire::StreamDecoder::Status::NeedMore:
        result.status = mPeerClosed ? ReadStatus::Closed : ReadStatus::Timeout;
        return result;
    case wire::StreamDecoder::Status::BadShape:
        result.status = ReadStatus::Malformed;
        result.problem = "the server sent a message of the wrong shape: " + result.problem;
        return result;
    case wire::StreamDecoder::Status::Malformed:
        break;
    }
    mStreamBroken = true;
    mBrokenProblem = "the server sent bytes that are not msgpack-rpc: " + result.problem;
    result.status = ReadStatus::Malformed;
    result.problem = mBrokenProblem;
    return result;
}

WireClient::ReadResult WireClient::ReadMessage(std::chrono::milliseconds timeout)
{
    if (!mKept.empty())
    {
        ReadResult result;
        result.status = ReadStatus::Message;
        result.message = std::move(mKept.front());
        mKept.pop_front();
        return result;
    }
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        ReadResult result = DecodeNext();
        if (result.status != ReadStatus::Timeout)
            return result;
        if (!Receive(deadline) && !mPeerClosed)
            return DecodeNext();
    }
}

WireClient::ReadResult WireClient::ReadResponse(uint64_t msgid, std::chrono::milliseconds timeout)
{
    for (auto it = mKept.begin(); it != mKept.end(); ++it)
    {
        if (it->type == wire::MessageType::Response && it->msgid == msgid)
        {
            ReadResult result;
            result.status = ReadStatus::Message;
            result.message = std::move(*it);
            mKept.erase(it);
            return result;
        }
    }
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        ReadResult result = DecodeNext();
        if (result.status == ReadStatus::Message)
        {
            if (result.message.type == wire::MessageType::Response && result.message.msgid == msgid)
                return result;
            mKept.push_back(std::move(result.message));
            continue;
        }
        if (result.status != ReadStatus::Timeout)
            return result;
        if (!Receive(deadline) && !mPeerClosed)
            return DecodeNext();
    }
}

bool WireClient::WaitForClose(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        ReadResult result = DecodeNext();
        if (result.status == ReadStatus::Message)
        {
            mKept.push_back(std::move(result.message));
            continue;
        }
        if (result.status == ReadStatus::Closed)
            return true;
        if (result.status == ReadStatus::Malformed)
        {
            // Nothing more can be decoded; drain bytes until the close or the deadline.
            char buffer[4096];
            while (mSocket >= 0)
            {
                pollfd p{mSocket, POLLIN, 0};
                if (::poll(&p, 1, MillisecondsUntil(deadline)) <= 0)
                    return false;
                ssize_t n = ::recv(mSocket, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return n == 0 || errno != EINTR;
            }
            return false;
        }
        if (!Receive(deadline) && !mPeerClosed)
            return false;
    }
}
} // namespace KestrelClient
