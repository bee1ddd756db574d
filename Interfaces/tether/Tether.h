#pragma once
// The linking library: the process's shared socket transport and the link manager's RPC client.
#include "tarnmarshal/RPC.h"
#include "tarntransport/SocketTransport.h"

#include <boost/shared_ptr.hpp>
#include <stdexcept>

namespace tether
{
class LinkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

boost::shared_ptr<tarntransport::SocketTransport> GetSharedTransport();
// Releases the shared transport (its threads end once nothing else holds it).
void ReleaseSharedTransport();

// The environment variable that names the link manager as host:port on a loopback address.
constexpr const char* kManagerAddressVariable = "TETHER_MANAGER_ADDRESS";

// Connects to the link manager. Throws LinkError when the variable is unset or malformed, the host is not a
// loopback address, or the connection fails.
boost::shared_ptr<tarnmarshal::RPCClient> LaunchTetherManagerRPC();
} // namespace tether
