/*
 * Connects a TCP client to a port on the loopback interface and lets a test write, read with a
 * time limit, and see the peer hang up. The constructor connects or throws, so an existing object
 * starts out connected. A close by the peer is noticed only while reading; Read records it in
 * mPeerClosed, and WaitForClose keeps reading until that flag is set or time runs out.
 */
#pragma once
// A plain blocking client socket on 127.0.0.1 for tests: the peer that is not our transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

class LoopbackSocket
{
public:
    explicit LoopbackSocket(uint16_t port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (mFd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here.
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            ::close(mFd);
            throw std::runtime_error("connect failed");
        }
        // Without this, small writes could be held back and merged while earlier data awaits
        // acknowledgement.
        int one = 1;
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    void Close()
    {
        if (mFd >= 0)
            ::close(mFd);
        // Marks the socket as closed, so the destructor does nothing after an explicit Close.
        mFd = -1;
    }

    void Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed peer into an error instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            done += size_t(n);
        }
    }

    // Reads until `count` bytes have come or the time is up; returns what came.
    std::string Read(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::string out;
        // One deadline covers the whole call, so a peer that trickles bytes cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                break;
            char buffer[65536];
            // Asks for no more than is still missing; later bytes stay in the kernel for the next
            // Read.
            ssize_t n = ::recv(mFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
            // An orderly close (0) and an error such as a reset (-1) both count as the peer having
            // closed.
            if (n <= 0)
            {
                mPeerClosed = true;
                break;
            }
            out.append(buffer, size_t(n));
        }
        return out;
    }

    // True when the peer closes the connection within the time (any bytes before that are skipped).
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Read also returns after a full 1 MiB, so a peer that sends more takes several rounds.
        while (!mPeerClosed && std::chrono::steady_clock::now() < deadline)
            Read(1 << 20, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
        return mPeerClosed;
    }

    bool PeerClosed() const { return mPeerClosed; }

private:
    int mFd = -1;
    bool mPeerClosed = false;
};
