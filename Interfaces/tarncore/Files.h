#pragma once
// Folders and files of the core library. Paths are UTF-16 inside the server; every failure to create,
// delete or write raises file_exception with the path.
#include "tarncore/Strings.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarncore::filesupport
{
class file_exception : public std::runtime_error
{
public:
    file_exception(const std::string& what, const std::string& pathUTF8)
        : std::runtime_error(what + ": " + pathUTF8), mPath(pathUTF8)
    {
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

class Dir
{
public:
    Dir() = default;
    explicit Dir(const utility::UTF16String& path) : mPath(path) {}

    // The application's preferences folder: $XDG_CONFIG_HOME (default ~/.config), then the company
    // name, the application name and "Preferences". It is named, not created. Raises file_exception when
    // neither XDG_CONFIG_HOME nor HOME is set or the names are not configured.
    static Dir PrefDir();

    Dir Parent() const;
    Dir SubDir(const utility::UTF16String& name) const;
    bool Exists() const;
    // Creates the folder and any missing folders above it.
    void Create() const;
    const utility::UTF16String& FullPath() const { return mPath; }

private:
    utility::UTF16String mPath;
};

class File
{
public:
    File(const Dir& dir, const utility::UTF16String& name);

    bool Exists() const;
    // An empty file; an existing one is truncated only when overwrite is true.
    void Create(bool overwrite) const;
    // Removing a file that is not there is no error.
    void Delete() const;
    utility::UTF16String FullPath() const;
    const Dir& Folder() const { return mDir; }
    const utility::UTF16String& Name() const { return mName; }

private:
    Dir mDir;
    utility::UTF16String mName;
};

// Writes a file. With kReplaceAtomically the bytes go to a temporary file beside the target and Commit
// renames it over the target, so a reader (or a crash) sees the old file or the whole new one, never a
// part; without Commit the target is left as it was.
class OPlatformByteStream
{
public:
    enum : uint32_t
    {
        kReplaceAtomically = 1,
    };

    OPlatformByteStream(const File& file, uint32_t flags);
    ~OPlatformByteStream();
    OPlatformByteStream(const OPlatformByteStream&) = delete;
    OPlatformByteStream& operator=(const OPlatformByteStream&) = delete;

    void WriteBlock(const void* data, size_t size);
    // Flushes to disk and, for an atomic replace, puts the file in place.
    void Commit();

private:
    std::string mTarget;
    std::string mWritePath;
    int mDescriptor = -1;
    bool mAtomic = false;
};

// The whole content of a file; raises file_exception when it cannot be read.
std::string ReadWholeFile(const utility::UTF16String& path);
} // namespace tarncore::filesupport
