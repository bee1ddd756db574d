#pragma once
// Asset records of the linking library, as a server announces its open projects.
#include "tarncore/Guid.h"
#include "tarncore/Strings.h"

#include <string>

namespace tarncore::filesupport
{
// A file named by its full path.
class File
{
public:
    File() = default;
    explicit File(tarncore::utility::UTF16String path) : mPath(std::move(path)) {}
    const tarncore::utility::UTF16String& GetFullPath() const { return mPath; }
    bool IsEmpty() const { return mPath.empty(); }

private:
    tarncore::utility::UTF16String mPath;
};
} // namespace tarncore::filesupport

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
    GenericAssetInfoT() = default;
    // An asset that is a project file: no source id and no production information of its own.
    explicit GenericAssetInfoT(const tarncore::filesupport::File& file) : mProjectFile(file) {}

    bool IsProjectFileBased() const { return !mProjectFile.IsEmpty(); }
    const tarncore::filesupport::File& GetProjectFile() const { return mProjectFile; }
    const tarncore::utility::Guid& GetProjectFileSourceID() const { return mProjectFileSourceID; }
    const Info& GetInfo() const { return mInfo; }

private:
    tarncore::filesupport::File mProjectFile;
    tarncore::utility::Guid mProjectFileSourceID;
    Info mInfo;
};
} // namespace tether
