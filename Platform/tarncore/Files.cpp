/*
 * Handles folders and files on a POSIX system, with paths held as UTF-16 and turned into UTF-8 for
 * each system call. Failed operations throw file_exception with the path, while the existence
 * checks just answer false. The output stream writes either straight to the target or to a
 * temporary file beside it; in that second mode the target changes only when Commit renames the
 * temporary file over it, so a stream destroyed without Commit leaves no trace.
 */
#include "tarncore/Files.h"
#include "tarncore/Config.h"
#include "tarncore/Preferences.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarncore::filesupport
{
namespace
{
namespace fs = std::filesystem;
using utility::UTF16String;
using utility::UTF16to8;
using utility::UTF8to16;

std::string Native(const UTF16String& path)
{
    return UTF16to8(path);
}

// Reads errno, so call it before any other system call can change the value.
std::string ErrnoText(const std::string& what)
{
    return what + " (" + std::strerror(errno) + ")";
}
} // namespace

Dir Dir::PrefDir()
{
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && home[0] != '\0')
        base = std::string(home) + "/.config";
    else
        throw file_exception("no preferences folder: neither XDG_CONFIG_HOME nor HOME is set", "");
    std::string company = UTF16to8(config::GetCompanyName());
    std::string application = UTF16to8(config::GetApplicationName());
    // An empty name would drop a level from the path and a slash would add one, so both are
    // refused. With base "/x", names "C" and "A" give "/x/C/A/Preferences".
    if (company.empty() || application.empty() || company.find('/') != std::string::npos ||
        application.find('/') != std::string::npos)
        throw file_exception("no preferences folder: company or application name not set", base);
    return Dir(UTF8to16(base + "/" + company + "/" + application + "/Preferences"));
}

Dir Dir::Parent() const
{
    fs::path path(Native(mPath));
    // A trailing slash counts as an empty last component. "/a/b/" first becomes "/a/b", so that
    // the parent is "/a" and not the same folder again.
    if (path.has_filename() == false && path.has_parent_path())
        path = path.parent_path();
    return Dir(UTF8to16(path.parent_path().string()));
}

Dir Dir::SubDir(const UTF16String& name) const
{
    // The path operator adds a separator only where one is needed; an absolute name replaces the
    // folder instead of extending it.
    return Dir(UTF8to16((fs::path(Native(mPath)) / Native(name)).string()));
}

bool Dir::Exists() const
{
    // The error_code overload keeps the check from throwing: a path that cannot be examined counts
    // as absent.
    std::error_code error;
    return !mPath.empty() && fs::is_directory(fs::path(Native(mPath)), error);
}

void Dir::Create() const
{
    std::error_code error;
    if (mPath.empty())
        throw file_exception("cannot create a folder without a name", "");
    // A folder that is already there is not an error, so the outcome is judged by the error code
    // and Exists, not by the return value.
    fs::create_directories(fs::path(Native(mPath)), error);
    if (error || !Exists())
        throw file_exception("cannot create the folder (" + error.message() + ")", Native(mPath));
}

File::File(const Dir& dir, const UTF16String& name) : mDir(dir), mName(name) {}

UTF16String File::FullPath() const
{
    return UTF8to16((fs::path(Native(mDir.FullPath())) / Native(mName)).string());
}

bool File::Exists() const
{
    std::error_code error;
    return fs::is_regular_file(fs::path(Native(FullPath())), error);
}

void File::Create(bool overwrite) const
{
    std::string path = Native(FullPath());
    // O_EXCL makes the existence test and the creation one step. Without overwrite an existing
    // file keeps its content and the call succeeds; with it the file is cut to zero length.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
    {
        if (!overwrite && errno == EEXIST)
            return;
        throw file_exception(ErrnoText("cannot create the file"), path);
    }
    ::close(fd);
}

void File::Delete() const
{
    std::string path = Native(FullPath());
    // A file that is already gone counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw file_exception(ErrnoText("cannot delete the file"), path);
}

OPlatformByteStream::OPlatformByteStream(const File& file, uint32_t flags)
    : mTarget(Native(file.FullPath())), mAtomic((flags & kReplaceAtomically) != 0)
{
    if (mAtomic)
    {
        // The temporary file sits in the target's folder because rename cannot cross file systems.
        // mkstemp replaces the six X characters in place, so mWritePath then holds the real name.
        mWritePath = mTarget + ".XXXXXX";
        mDescriptor = ::mkstemp(mWritePath.data());
        // mkstemp creates the file readable by its owner only, and the rename would carry that
        // mode over to the target.
        if (mDescriptor >= 0)
            ::fchmod(mDescriptor, 0644);
    }
    else
    {
        mWritePath = mTarget;
        mDescriptor = ::open(mTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (mDescriptor < 0)
        throw file_exception(ErrnoText("cannot open the file for writing"), mTarget);
}

OPlatformByteStream::~OPlatformByteStream()
{
    // Commit sets the descriptor to -1, so nothing is closed or removed here after it has run.
    if (mDescriptor < 0)
        return;
    ::close(mDescriptor);
    if (mAtomic)
        ::unlink(mWritePath.c_str()); // never committed: the target stays as it was
}

void OPlatformByteStream::WriteBlock(const void* data, size_t size)
{
    if (mDescriptor < 0)
        throw file_exception("the file is closed", mTarget);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        // write may take fewer bytes than asked. If 4 of 10 are taken, the next pass offers the
        // remaining 6.
        ssize_t written = ::write(mDescriptor, bytes, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            throw file_exception(ErrnoText("cannot write the file"), mTarget);
        }
        bytes += written;
        size -= size_t(written);
    }
}

void OPlatformByteStream::Commit()
{
    if (mDescriptor < 0)
        throw file_exception("the file is closed", mTarget);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content. The close runs even when the sync fails.
    bool synced = ::fsync(mDescriptor) == 0;
    bool closed = ::close(mDescriptor) == 0;
    mDescriptor = -1;
    if (!synced || !closed)
    {
        if (mAtomic)
            ::unlink(mWritePath.c_str());
        throw file_exception(ErrnoText("cannot finish writing the file"), mTarget);
    }
    if (mAtomic && ::rename(mWritePath.c_str(), mTarget.c_str()) != 0)
    {
        // The text is built before unlink, which may overwrite errno.
        std::string text = ErrnoText("cannot put the file in place");
        ::unlink(mWritePath.c_str());
        throw file_exception(text, mTarget);
    }
}

std::string ReadWholeFile(const UTF16String& path)
{
    std::string native = Native(path);
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw file_exception(ErrnoText("cannot open the file"), native);
    std::string content;
    char buffer[65536];
    for (;;)
    {
        // Zero means the end of the file, and an interrupted read is simply repeated. The bytes
        // are returned as they are, without any decoding.
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            ::close(fd);
            throw file_exception(ErrnoText("cannot read the file"), native);
        }
        if (got == 0)
            break;
        content.append(buffer, size_t(got));
    }
    ::close(fd);
    return content;
}
} // namespace tarncore::filesupport

namespace tarncore::config
{
// Both flags are ignored: the answer is the client version in each case.
utility::UTF16String GetSuiteClientVersion(bool, bool)
{
    return GetClientVersion();
}
} // namespace tarncore::config
