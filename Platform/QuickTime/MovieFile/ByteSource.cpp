#include "QuickTime/MovieFile/ByteSource.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTFile
{

bool MemoryByteSource::Read(uint64_t offset, void* into, size_t count) const
{
    if (offset > mSize || count > mSize - offset)
        return false;
    if (count != 0)
        std::memcpy(into, mData + offset, count);
    return true;
}

namespace
{

// The file is read with pread only, so one source can serve readers at different offsets. The descriptor
// is the file as it was opened: renaming, deleting or replacing the name later changes nothing here. A file
// that grew since (one the layer is still writing) is measured again when a read goes past the known end.
class FileByteSource : public ByteSource
{
public:
    FileByteSource(int fd, uint64_t size) : mFd(fd), mSize(size) {}
    ~FileByteSource() override { ::close(mFd); }
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    uint64_t Size() const override { return mSize.load(); }

    bool Read(uint64_t offset, void* into, size_t count) const override
    {
        uint64_t size = mSize.load();
        if (offset > size || count > size - offset)
        {
            struct stat info;
            if (::fstat(mFd, &info) != 0 || uint64_t(info.st_size) <= size)
                return false;
            size = uint64_t(info.st_size);
            mSize.store(size);
            if (offset > size || count > size - offset)
                return false;
        }
        auto* at = static_cast<uint8_t*>(into);
        while (count > 0)
        {
            ssize_t got = ::pread(mFd, at, count, off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            at += got;
            offset += uint64_t(got);
            count -= size_t(got);
        }
        return true;
    }

private:
    int mFd;
    mutable std::atomic<uint64_t> mSize;
};

} // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path, MovieFileError& error)
{
    // Never blocks: a FIFO put at the name is refused below rather than waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error =
            MovieFileError::Make(MovieFileErrorKind::FileNotOpened, 0, 0, path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        error = MovieFileError::Make(MovieFileErrorKind::FileNotOpened, 0, 0, path + ": not a regular file");
        return nullptr;
    }
    error = {};
    return std::make_unique<FileByteSource>(fd, uint64_t(info.st_size));
}

} // namespace QTFile
