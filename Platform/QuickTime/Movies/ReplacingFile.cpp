#include "Movies/ReplacingFile.h"

#include "Movies/DataHandlers.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTLayer
{
namespace
{
constexpr int kMostLinks = 40;         // as the kernel follows them
constexpr size_t kMostNameBytes = 200; // room for the temporary name's additions within a name's 255 bytes

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of a name, cut where a UTF-8 character begins.
std::string Shortened(const std::string& name)
{
    if (name.size() <= kMostNameBytes)
        return name;
    size_t end = kMostNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

// The file a new file at `path` replaces: the path itself, or the end of the chain of symbolic links that
// stands there. `exists` tells whether a regular file is there now.
OSErr Destination(const std::string& path, std::string& target, bool& exists, struct stat& info)
{
    std::string current = path;
    for (int hop = 0; hop <= kMostLinks; ++hop)
    {
        if (::lstat(current.c_str(), &info) != 0)
        {
            if (errno != ENOENT)
                return ErrorOfErrno(errno);
            target = current;
            exists = false;
            return noErr;
        }
        if (S_ISREG(info.st_mode))
        {
            target = current;
            exists = true;
            return noErr;
        }
        if (!S_ISLNK(info.st_mode))
            return notAFileErr;
        std::string link(size_t(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0 || size_t(length) >= link.size())
            return ioErr;
        link.resize(size_t(length));
        current = (!link.empty() && link[0] == '/') ? link : FolderOf(current) + "/" + link;
    }
    return ioErr;
}
} // namespace

ReplacingFile::~ReplacingFile()
{
    Abandon();
}

OSErr ReplacingFile::Begin(const std::string& path, bool replace)
{
    Abandon();
    if (path.empty())
        return paramErr;
    bool exists = false;
    struct stat old;
    OSErr err = Destination(path, mTarget, exists, old);
    if (err != noErr)
        return err;
    if (exists && !replace)
        return dupFNErr;
    mReplace = replace;
    if (!replace)
    {
        // Made where it goes, only if nothing is there: there is nothing to replace, so no temporary name.
        mFd = ::open(mTarget.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (mFd < 0)
            return errno == EEXIST ? OSErr(dupFNErr) : ErrorOfErrno(errno);
        mTemporary = mTarget;
        return noErr;
    }

    static std::atomic<unsigned> counter{0};
    const std::string stem =
        FolderOf(mTarget) + "/." + Shortened(NameOf(mTarget)) + ".kestrel-" + std::to_string(getpid());
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        mTemporary = stem + "-" + std::to_string(counter.fetch_add(1));
        mFd = ::open(mTemporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (mFd >= 0 || errno != EEXIST)
            break;
    }
    if (mFd < 0)
    {
        const int error = errno;
        mTemporary.clear();
        return ErrorOfErrno(error);
    }
    if (exists)
    {
        // The new file keeps the old one's permissions (and, where the server may, its owner).
        (void)::fchmod(mFd, old.st_mode & 07777);
        if (::geteuid() == 0)
            (void)::fchown(mFd, old.st_uid, old.st_gid);
    }
    return noErr;
}

OSErr ReplacingFile::Commit(int& outFd)
{
    if (mFd < 0 || mTemporary.empty())
        return paramErr;
    if (mReplace && ::rename(mTemporary.c_str(), mTarget.c_str()) != 0)
        return ErrorOfErrno(errno);
    mTemporary.clear();
    outFd = mFd;
    mFd = -1;
    return noErr;
}

void ReplacingFile::Abandon()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    if (!mTemporary.empty())
        (void)::unlink(mTemporary.c_str());
    mTemporary.clear();
}
} // namespace QTLayer
