#include "tether/Tether.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

namespace tether
{
namespace
{
std::mutex gTransportMutex;
boost::shared_ptr<tarntransport::SocketTransport> gTransport;

// "host:port" with a loopback IPv4 host (127.0.0.0/8, or "localhost") and a port from 1 to 65535.
bool ParseManagerAddress(const std::string& text, std::string& host, uint16_t& port)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    host = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);
    if (portText.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : portText)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = uint16_t(value);
    if (host == "localhost")
        host = "127.0.0.1";
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}
} // namespace

boost::shared_ptr<tarntransport::SocketTransport> GetSharedTransport()
{
    std::lock_guard<std::mutex> lock(gTransportMutex);
    if (!gTransport)
        gTransport = tarntransport::SocketTransport::Create();
    return gTransport;
}

void ReleaseSharedTransport()
{
    std::lock_guard<std::mutex> lock(gTransportMutex);
    gTransport.reset();
}

boost::shared_ptr<tarnmarshal::RPCClient> LaunchTetherManagerRPC()
{
    const char* value = std::getenv(kManagerAddressVariable);
    if (value == nullptr || *value == '\0')
        throw LinkError(std::string(kManagerAddressVariable) + " is not set");
    std::string host;
    uint16_t port = 0;
    if (!ParseManagerAddress(value, host, port))
        throw LinkError(std::string(kManagerAddressVariable) + " is not a loopback host:port: " + value);
    try
    {
        return boost::shared_ptr<tarnmarshal::RPCClient>(new tarnmarshal::RPCClient(GetSharedTransport(), host, port));
    }
    catch (const std::exception& e)
    {
        throw LinkError(std::string("cannot reach the link manager at ") + value + ": " + e.what());
    }
}
} // namespace tether
