#pragma once
// Asset records of the linking library, as a server announces its open projects.
#include "tarncore/Guid.h"
#include "tarncore/Files.h"
#include "tarncore/Strings.h"

#include <string>

namespace tether
{
// A file named by its full path.
inline tarncore::filesupport::File FileFromPath(const tarncore::utility::UTF16String& path)
{
    auto slash = path.find_last_of(u'/');
    if (slash == tarncore::utility::UTF16String::npos)
        return tarncore::filesupport::File(tarncore::filesupport::Dir(), path);
    return tarncore::filesupport::File(tarncore::filesupport::Dir(path.substr(0, slash + 1)), path.substr(slash + 1));
}
} // namespace tether

namespace tether
{
struct RemotiaAssetInfo
{
    std::string mProductionIdentifier;
    std::string mProductionRevision;
    std::string mAssetIdentifier;
};

template <class Info> class GenericAssetInfoT
{
public:
    GenericAssetInfoT() : mProjectFile(tarncore::filesupport::Dir(), tarncore::utility::UTF16String()) {}
    // An asset that is a project file: no source id and no production information of its own.
    explicit GenericAssetInfoT(const tarncore::filesupport::File& file) : mProjectFile(file) {}

    bool IsProjectFileBased() const { return !mProjectFile.Name().empty(); }
    const tarncore::filesupport::File& GetProjectFile() const { return mProjectFile; }
    const tarncore::utility::Guid& GetProjectFileSourceID() const { return mProjectFileSourceID; }
    const Info& GetInfo() const { return mInfo; }

private:
    tarncore::filesupport::File mProjectFile;
    tarncore::utility::Guid mProjectFileSourceID;
    Info mInfo;
};
} // namespace tether
