/*
 * Builds the registration calls as value trees and sends them through an RPC client.
 * ConnectToTetherManager obtains the client and sends the first call; the error callback of each
 * call but the last builds the next form from the list it captured, so the lists travel through
 * the callbacks and not through members. The callbacks hold the object weakly and end the chain
 * once it is gone. Without a client nothing is sent and the server runs unregistered.
 */
#include "server/TetherManagerConnection.h"

#include "tarncore/Config.h"
#include "tarncore/Debug.h"
#include "tether/Tether.h"

#include <boost/make_shared.hpp>

namespace tether::server
{
using tarncore::serialization::AddToObject;
using tarncore::serialization::AppendToArray;
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::utility::UTF16to8;

// Goes out as text under protoVersion in the two newer forms; the oldest form carries no version.
const char* const kLinkManagerProtocolVersion = "11.0";

namespace
{
const char* kRegisterGeneric = "com.halvex.tether.RegisterServerWithVersionGeneric";
const char* kRegisterWithVersion = "com.halvex.tether.RegisterServerWithVersion";
const char* kRegister = "com.halvex.tether.RegisterServer";
} // namespace

TetherManagerConnectionGremlin::TetherManagerConnectionGremlin(ServerAddress address,
                                                               tarncore::utility::UTF16String name, bool headless,
                                                               bool headlessOnly, bool selflinkOnly)
    : mAddress(std::move(address)), mName(std::move(name)), mHeadless(headless), mHeadlessOnly(headlessOnly),
      mSelflinkOnly(selflinkOnly)
{
}

TetherManagerConnectionGremlin::~TetherManagerConnectionGremlin()
{
    // Null when the launch failed or ConnectToTetherManager was not called.
    if (mClient)
        mClient->Close();
}

void TetherManagerConnectionGremlin::ConnectToTetherManager(const tarncore::utility::UTF16String& projectPath)
{
    // Cannot be done in the constructor: shared_from_this needs a shared pointer that already owns
    // the object.
    mSelf = shared_from_this();
    try
    {
        mClient = tether::LaunchTetherManagerRPC();
    }
    catch (const tether::LinkError& e)
    {
        // A LinkError is not fatal, the server works without being registered. Exceptions of other
        // types pass on to whoever constructs the TetherManagerConnection.
        tarncore::debug::Trace("Halvex KestrelServer", 0, std::string("running unregistered: ") + e.what());
        mClient.reset();
    }
    if (!mClient)
        return;
    // An empty path still registers the server, with an empty list of open assets.
    ProjectList files;
    if (!projectPath.empty())
        files.push_back(tether::FileFromPath(projectPath));
    RegisterWithProjectFiles(files);
}

void TetherManagerConnectionGremlin::RegisterWithProjectFiles(const ProjectList& files)
{
    AssetList assets;
    for (const auto& file : files)
        assets.emplace_back(file);
    SendRegisterServerWithVersionGeneric(assets);
}

void TetherManagerConnectionGremlin::Send(const char* message, const Array& args,
                                          tarnmarshal::RPCClient::ErrorCallback onError)
{
    // No callback runs for a call dropped here, so the chain of fallbacks ends as well.
    if (!mClient)
        return;
    // Success needs no action, so the result handler is empty; onError is what moves the
    // registration on to an older form.
    mClient->SendRequest(tarncore::serialization::BuildCall(message, args), &OnRegisterResult, std::move(onError), 0);
}

void TetherManagerConnectionGremlin::SendRegisterServerWithVersionGeneric(const AssetList& assets)
{
    Array args{MakeValue(ServerRegistrationInfoValue()), MakeValue(ServerAddressValue()),
               MakeValue(OpenGenericAssetListValue(assets))};
    // A shared pointer in the callback would form a cycle, object to client to callback to object,
    // for as long as the client keeps the callback, and the destructor that closes the client
    // would not run.
    boost::weak_ptr<TetherManagerConnectionGremlin> self = mSelf;
    // The list is captured by value because the caller's vector is gone by the time an error
    // arrives.
    Send(kRegisterGeneric, args,
         [self, assets](int32_t, const tarncore::utility::UTF16String&, int64_t) { OnRegisterGenericFailed(self, assets); });
}

void TetherManagerConnectionGremlin::OnRegisterGenericFailed(boost::weak_ptr<TetherManagerConnectionGremlin> self,
                                                             AssetList assets)
{
    // The locked pointer also keeps the object alive until this function has sent the next call.
    auto connection = self.lock();
    if (!connection)
        return;
    // The older forms know projects only by path, so assets not based on a project file are left
    // out: of three assets with one such, two paths are sent. An empty list is sent too.
    ProjectList projects;
    for (const auto& asset : assets)
        if (asset.IsProjectFileBased())
            projects.push_back(asset.GetProjectFile());
    Array args{MakeValue(connection->ServerRegistrationInfoValue()), MakeValue(connection->ServerAddressValue()),
               MakeValue(OpenProjectListValue(projects))};
    connection->Send(kRegisterWithVersion, args, [self, projects](int32_t, const tarncore::utility::UTF16String&, int64_t) {
        OnRegisterWithVersionFailed(self, projects);
    });
}

void TetherManagerConnectionGremlin::OnRegisterWithVersionFailed(boost::weak_ptr<TetherManagerConnectionGremlin> self,
                                                                 ProjectList projects)
{
    auto connection = self.lock();
    if (!connection)
        return;
    // The oldest form takes the name and the flags as separate positional arguments, so their
    // order matters, and has no place for the application's name and version.
    Array args{MakeValue(UTF16to8(connection->mName)),
               MakeValue(connection->ServerAddressValue()),
               MakeValue(OpenProjectListValue(projects)),
               MakeValue(connection->mHeadless),
               MakeValue(connection->mHeadlessOnly),
               MakeValue(connection->mSelflinkOnly)};
    // Nothing older is left to try, so this callback needs neither the object nor the list.
    connection->Send(kRegister, args,
                     [](int32_t, const tarncore::utility::UTF16String&, int64_t) { OnRegisterServerFailed(); });
}

boost::any TetherManagerConnectionGremlin::ServerRegistrationInfoValue() const
{
    boost::any info = Object();
    AddToObject(info, "name", UTF16to8(mName));
    AddToObject(info, "appName", UTF16to8(tarncore::config::GetClientName()));
    AddToObject(info, "appVersion", UTF16to8(tarncore::config::GetClientVersion()));
    AddToObject(info, "protoVersion", std::string(kLinkManagerProtocolVersion));
    AddToObject(info, "headless", mHeadless);
    AddToObject(info, "headlessOnly", mHeadlessOnly);
    AddToObject(info, "selflinkOnly", mSelflinkOnly);
    return info;
}

boost::any TetherManagerConnectionGremlin::ServerAddressValue() const
{
    boost::any address = Object();
    AddToObject(address, "address", mAddress.address);
    AddToObject(address, "port", static_cast<uint64_t>(mAddress.port));
    return address;
}

boost::any TetherManagerConnectionGremlin::OpenGenericAssetListValue(const AssetList& assets)
{
    // Starts as an array so that no assets give an empty mOpenAssets, not a missing one.
    boost::any list = Array();
    for (const auto& asset : assets)
    {
        boost::any item = Object();
        AddToObject(item, "mProjectFile", UTF16to8(asset.GetProjectFile().FullPath()));
        AddToObject(item, "mProjectFileSourceID", asset.GetProjectFileSourceID().AsUTF8String());
        boost::any info = Object();
        AddToObject(info, "mProductionIdentifier", asset.GetInfo().mProductionIdentifier);
        AddToObject(info, "mProductionRevision", asset.GetInfo().mProductionRevision);
        AddToObject(info, "mAssetIdentifier", asset.GetInfo().mAssetIdentifier);
        AddToObject(item, "mRemotiaAssetInfo", info);
        // Appended only when complete, so the result does not depend on whether appending copies
        // the item.
        AppendToArray(list, item);
    }
    boost::any value = Object();
    AddToObject(value, "mOpenAssets", list);
    return value;
}

// Shared by both older forms: the paths are plain strings in one array, as in projectlist: [path,
// path], without the source IDs and asset info of the generic form.
boost::any TetherManagerConnectionGremlin::OpenProjectListValue(const ProjectList& projects)
{
    boost::any list = Array();
    for (const auto& project : projects)
        AppendToArray(list, UTF16to8(project.FullPath()));
    boost::any value = Object();
    AddToObject(value, "projectlist", list);
    return value;
}

TetherManagerConnection::TetherManagerConnection(ServerAddress address, tarncore::utility::UTF16String name,
                                                 bool headless, bool headlessOnly, bool selflinkOnly,
                                                 const tarncore::utility::UTF16String& projectPath)
    : mGremlin(boost::make_shared<TetherManagerConnectionGremlin>(std::move(address), std::move(name), headless,
                                                                  headlessOnly, selflinkOnly))
{
    // A separate step after make_shared, since connecting takes a weak pointer to the object. The
    // launch and the first send thus run inside this constructor.
    mGremlin->ConnectToTetherManager(projectPath);
}
} // namespace tether::server
