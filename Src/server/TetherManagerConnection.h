/*
 * TetherManagerConnection is the handle to hold: constructing it connects and registers,
 * destroying it gives up its TetherManagerConnectionGremlin, whose destructor closes the client.
 * The gremlin does the work and has to be owned by a shared pointer, because its error callbacks
 * find it again through a weak one. The registration data is fixed at construction and reused by
 * each fallback.
 */
#pragma once
// The server's announcement to the link manager: three forms of the registration, newest first, each
// falling back to the older one when the link manager answers with an error. Fire and forget.
#include "tarncore/Strings.h"
#include "tarncore/ValueTree.h"
#include "tarnmarshal/RPC.h"
#include "tether/AssetInfo.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <string>
#include <vector>

namespace tether::server
{
struct ServerAddress
{
    std::string address;
    uint16_t port = 0;
};

using AssetList = std::vector<tether::GenericAssetInfoT<tether::RemotiaAssetInfo>>;
using ProjectList = std::vector<tarncore::filesupport::File>;

// The protocol version the server announces.
extern const char* const kLinkManagerProtocolVersion;

class TetherManagerConnectionGremlin : public boost::enable_shared_from_this<TetherManagerConnectionGremlin>
{
public:
    TetherManagerConnectionGremlin(ServerAddress address, tarncore::utility::UTF16String name, bool headless,
                                   bool headlessOnly, bool selflinkOnly);
    ~TetherManagerConnectionGremlin();

    // Call this first: until it has obtained a client, the registering methods send nothing.
    void ConnectToTetherManager(const tarncore::utility::UTF16String& projectPath);
    void RegisterWithProjectFiles(const ProjectList& files);
    void SendRegisterServerWithVersionGeneric(const AssetList& assets);

    // The registration payloads, as they go out.
    boost::any ServerRegistrationInfoValue() const;
    boost::any ServerAddressValue() const;
    static boost::any OpenGenericAssetListValue(const AssetList& assets);
    static boost::any OpenProjectListValue(const ProjectList& projects);

private:
    static void OnRegisterResult(const tarncore::serialization::ValuePtr&, int64_t) {}
    // The failure handlers are static and take a weak pointer, so an error that arrives after the
    // object's end is harmless to handle: the lock fails and they return.
    static void OnRegisterGenericFailed(boost::weak_ptr<TetherManagerConnectionGremlin> self, AssetList assets);
    static void OnRegisterWithVersionFailed(boost::weak_ptr<TetherManagerConnectionGremlin> self, ProjectList projects);
    static void OnRegisterServerFailed() {}
    void Send(const char* message, const tarncore::serialization::Array& args,
              tarnmarshal::RPCClient::ErrorCallback onError);

    // Set in ConnectToTetherManager and copied into the callbacks; empty before that.
    boost::weak_ptr<TetherManagerConnectionGremlin> mSelf;
    ServerAddress mAddress;
    tarncore::utility::UTF16String mName;
    // Stays null when the link manager could not be launched, which Send and the destructor check
    // for.
    boost::shared_ptr<tarnmarshal::RPCClient> mClient;
    bool mHeadless;
    bool mHeadlessOnly;
    bool mSelflinkOnly;
};

class TetherManagerConnection
{
public:
    TetherManagerConnection(ServerAddress address, tarncore::utility::UTF16String name, bool headless,
                            bool headlessOnly, bool selflinkOnly, const tarncore::utility::UTF16String& projectPath);

private:
    // The lasting owner; a callback that is running holds a second reference only until it
    // returns.
    boost::shared_ptr<TetherManagerConnectionGremlin> mGremlin;
};
} // namespace tether::server
