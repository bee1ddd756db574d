// Movie storage: movie files made, saved after every checkpoint, closed and reopened for more samples;
// the data handlers that write samples; data references from and to paths.
#include "Core/CoreFoundationObjects.h"
#include "Movies/DataHandlers.h"
#include "Movies/MovieWriting.h"
#include "Movies/ReplacingFile.h"
#include "QuickTime/MovieFile/MovieFileWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace QTLayer
{
namespace
{
// The mutex is recursive because WritableHandlerFor holds it across its search and then calls
// Register, which locks it again; a plain mutex would deadlock there. The set holds raw pointers
// that own their records, so whoever takes one out must also close its file and delete it, as
// CloseMovieStorage and ForgetDataHandlers do.
std::recursive_mutex gHandlerMutex;
std::unordered_set<DataHandlerRecord*> gHandlers;

constexpr uint32_t kMdat = FOUR_CHAR_CODE("mdat");
constexpr uint32_t kWide = FOUR_CHAR_CODE("wide");
constexpr uint32_t kMoov = FOUR_CHAR_CODE("moov");
constexpr uint32_t kFree = FOUR_CHAR_CODE("free");

// Writes the highest byte first whatever the processor's own order, as movie files need.
// 0x6d646174 goes out as 6d 64 61 74, which reads "mdat" in the file.
void PutU32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t GetU32(const uint8_t* at)
{
    // The casts come before the shifts because a bare byte would be promoted to signed int, and a
    // byte of 0x80 or more shifted by 24 would not fit in it.
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

// Gives false for a null handle, a handle whose size can't be read, and an empty one. Callers turn
// that into their own error, so nothing is set in the movies error here.
bool PathOfDataRef(Handle dataRef, OSType dataRefType, std::string& path)
{
    if (!dataRef)
        return false;
    Size size = GetHandleSize(dataRef);
    if (MemError() != noErr || size <= 0)
        return false;
    std::vector<uint8_t> data(*dataRef, *dataRef + size);
    return DataReferenceNamedPath(dataRefType, data, path);
}

DataHandlerRecord* Register(std::unique_ptr<DataHandlerRecord> dh)
{
    std::lock_guard<std::recursive_mutex> lock(gHandlerMutex);
    DataHandlerRecord* raw = dh.release();
    gHandlers.insert(raw);
    return raw;
}

// Writes the real size into an 'mdat' that so far ran to the end of the file. The size counts the
// atom's own 8-byte header: with the atom at 28 and the file ending at 1036, it is 1008, for 1000
// bytes of samples. Depends on fileEnd being the end of the samples, so it has to run before
// anything else is appended.
OSErr CloseOpenMdat(DataHandlerRecord& dh)
{
    if (dh.openMdat < 0)
        return noErr;
    uint64_t size = dh.fileEnd - uint64_t(dh.openMdat);
    uint8_t header[16];
    OSErr err;
    if (size <= 0xffffffffull)
    {
        PutU32(header, uint32_t(size));
        err = WriteAt(dh, uint64_t(dh.openMdat), header, 4);
    }
    else if (dh.openMdatWide)
    {
        // The 'wide' atom before the data becomes the 64-bit size of the 'mdat' that starts there.
        uint64_t wideSize = size + 8;
        // A size field of 1 says that the 64-bit size follows the type. The atom now begins 8
        // bytes earlier, which is why 8 was added, but the samples stay at the same byte, so
        // offsets already handed out remain right.
        PutU32(header, 1);
        PutU32(header + 4, kMdat);
        PutU32(header + 8, uint32_t(wideSize >> 32));
        PutU32(header + 12, uint32_t(wideSize));
        err = WriteAt(dh, uint64_t(dh.openMdat) - 8, header, 16);
    }
    else
        err = noErr; // size 0 already means "to the end of the file"
    // The atom counts as closed only once its size is written; after a failed write the next save
    // or close tries again.
    if (err == noErr)
        dh.openMdat = -1;
    return err;
}

// Top-level atoms of an existing movie file: where its movie atom is and whether its last 'mdat' is open.
OSErr ScanStorage(DataHandlerRecord& dh)
{
    struct stat st;
    if (fstat(dh.fd, &st) != 0)
        return ErrorOfErrno(errno);
    uint64_t size = uint64_t(st.st_size);
    uint64_t pos = 0;
    uint32_t previousType = 0;
    // Walks from header to header without reading contents. Fewer than 8 bytes left at the end
    // can't hold a header and are passed over.
    while (pos + 8 <= size)
    {
        uint8_t header[16];
        if (pread(dh.fd, header, 8, off_t(pos)) != 8)
            return ioErr;
        uint64_t atomSize = GetU32(header);
        uint32_t type = GetU32(header + 4);
        if (atomSize == 1)
        {
            if (pos + 16 > size || pread(dh.fd, header + 8, 8, off_t(pos + 8)) != 8)
                return invalidMovie;
            atomSize = (uint64_t(GetU32(header + 8)) << 32) | GetU32(header + 12);
        }
        else if (atomSize == 0)
        {
            // An atom of size 0 reaches to the end of the file, so nothing can follow it and the
            // walk ends. An 'mdat' of this kind is remembered, so that later appends extend it
            // instead of starting another.
            if (type == kMdat)
            {
                dh.openMdat = int64_t(pos);
                dh.openMdatWide = previousType == kWide;
            }
            break;
        }
        // A size below 8 can't cover its own header, and accepting it would let the walk crawl
        // through the middle of atoms.
        if (atomSize < 8 || pos + atomSize > size)
            return invalidMovie;
        // The first movie atom found is the one kept; a later one is stepped over like other
        // atoms.
        if (type == kMoov && dh.movieAtomOffset < 0)
        {
            dh.movieAtomOffset = int64_t(pos);
            dh.movieAtomSize = atomSize;
            dh.liveSlot = int64_t(pos);
            dh.liveSlotCapacity = atomSize;
        }
        else if (type == kFree && previousType == kMoov && dh.liveSlot >= 0 &&
                 uint64_t(dh.liveSlot) + dh.liveSlotCapacity == pos)
            dh.liveSlotCapacity += atomSize; // the room its slot had left after it
        // The next round looks back at this type for two cases: a 'wide' directly before an open
        // 'mdat', and a 'free' directly after the live movie atom. A 1200-byte movie atom followed
        // by a 1200-byte free atom gives back the 2400-byte slot that SaveMovie laid out.
        previousType = type;
        pos += atomSize;
    }
    dh.fileEnd = size;
    return dh.movieAtomOffset < 0 ? OSErr(noMovieFound) : OSErr(noErr);
}
} // namespace

// Quota and file-size limits count as a full disk, and codes without a case of their own, such as
// a refused permission, become ioErr. Pass errno straight after the failing call, before another
// call can change it.
OSErr ErrorOfErrno(int error)
{
    switch (error)
    {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return dskFulErr;
    case ENOENT:
    case ENOTDIR:
        return fnfErr;
    default:
        return ioErr;
    }
}

uint64_t MacTimeNow()
{
    // Seconds since the start of 1904, the epoch of Mac and QuickTime times. The constant is the
    // 24107 days from there to 1970, times 86400.
    return uint64_t(std::time(nullptr)) + 2082844800ull;
}

// Looks the pointer up by address and doesn't read through it, so a handler that is already closed
// gives null and not a read of freed memory. The lock is released on return: it doesn't keep the
// record alive for the caller.
DataHandlerRecord* LiveDataHandler(DataHandler dh)
{
    std::lock_guard<std::recursive_mutex> lock(gHandlerMutex);
    return dh && gHandlers.count(dh) ? dh : nullptr;
}

// Finds the open handler for a path, or opens one for a media file outside the movie. The movie's
// own file is not opened here: its handler has to come from CreateMovieStorage or
// OpenMovieStorage, which know where its atoms lie. `err` is written on failure only, so the
// caller sets it to noErr first.
DataHandlerRecord* WritableHandlerFor(const std::string& path, bool storageFile, OSErr* err)
{
    std::lock_guard<std::recursive_mutex> lock(gHandlerMutex);
    for (DataHandlerRecord* dh : gHandlers)
        if (dh->path == path && dh->fd >= 0)
            return dh;
    if (storageFile)
    {
        *err = dataNotOpenForWrite;
        return nullptr;
    }
    auto dh = std::make_unique<DataHandlerRecord>();
    dh->path = path;
    // There is no O_CREAT, so a media file that is missing gives fnfErr and not a new empty file.
    dh->fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (dh->fd < 0)
    {
        *err = ErrorOfErrno(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(dh->fd, &st) != 0)
    {
        *err = ErrorOfErrno(errno);
        close(dh->fd);
        return nullptr;
    }
    dh->fileEnd = uint64_t(st.st_size);
    return Register(std::move(dh));
}

// Drops the handlers that WritableHandlerFor opened for this path. Storage handlers stay, because
// their owner still holds them and ends them with CloseMovieStorage. Pointers to the dropped
// handlers are dead afterwards.
void ForgetDataHandlers(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(gHandlerMutex);
    for (auto it = gHandlers.begin(); it != gHandlers.end();)
    {
        DataHandlerRecord* dh = *it;
        if (dh->path == path && !dh->storage)
        {
            close(dh->fd);
            delete dh;
            it = gHandlers.erase(it);
        }
        else
            ++it;
    }
}

// Writes the whole range or returns an error, going on after short writes and interrupted calls.
// On an error part of the range may already be in the file. It leaves fileEnd alone: moving the
// end is up to the caller.
OSErr WriteAt(DataHandlerRecord& dh, uint64_t offset, const void* data, uint64_t size)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0)
    {
        size_t chunk = size_t(std::min<uint64_t>(size, 1u << 30));
        ssize_t written = pwrite(dh.fd, bytes, chunk, off_t(offset));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return ErrorOfErrno(errno);
        }
        // A write that makes no progress is taken as a full disk; trying again could loop forever.
        if (written == 0)
            return dskFulErr;
        bytes += written;
        offset += uint64_t(written);
        size -= uint64_t(written);
    }
    return noErr;
}

// Puts the bytes at fileEnd and reports where they landed. `offset` and fileEnd change only after
// the whole write, so a failed append leaves the handler pointing at the old end. A size of 0 is
// allowed and still opens the 'mdat' of a storage file.
OSErr AppendData(DataHandlerRecord& dh, const void* data, uint64_t size, uint64_t* offset)
{
    if (dh.storage && dh.openMdat < 0)
    {
        // A new 'mdat' extending to the end of the file, sized when the movie is next saved.
        uint8_t header[16];
        // Sixteen bytes: an empty 8-byte 'wide' atom, then an 'mdat' header of size 0. With the
        // file ending at 20, 'wide' is at 20, 'mdat' at 28 and the first sample at 36.
        // CloseOpenMdat can later spend the 'wide' on a 64-bit size without moving a sample.
        PutU32(header, 8);
        PutU32(header + 4, kWide);
        PutU32(header + 8, 0);
        PutU32(header + 12, kMdat);
        OSErr err = WriteAt(dh, dh.fileEnd, header, 16);
        if (err != noErr)
        {
            (void)ftruncate(dh.fd, off_t(dh.fileEnd));
            return err;
        }
        dh.openMdat = int64_t(dh.fileEnd + 8);
        dh.openMdatWide = true;
        dh.fileEnd += 16;
    }
    OSErr err = WriteAt(dh, dh.fileEnd, data, size);
    if (err != noErr)
    {
        // Nothing half-written stays behind the samples already there.
        (void)ftruncate(dh.fd, off_t(dh.fileEnd));
        return err;
    }
    *offset = dh.fileEnd;
    dh.fileEnd += size;
    return noErr;
}

namespace
{
// The bytes of a slot of `capacity` holding `moov`: the movie atom, then one free atom over the rest.
std::vector<uint8_t> SlotBytes(const std::vector<uint8_t>& moov, uint64_t capacity)
{
    std::vector<uint8_t> bytes(moov);
    if (capacity > moov.size())
    {
        // A 1200-byte movie atom in a slot of 2400 is followed by a free atom of 1200, header
        // included. The two together cover the slot exactly, so a reader stepping by sizes lands
        // on whatever comes after it.
        bytes.resize(size_t(capacity), 0);
        PutU32(bytes.data() + moov.size(), uint32_t(capacity - moov.size()));
        PutU32(bytes.data() + moov.size() + 4, kFree);
    }
    return bytes;
}

// Whether `moov` fits a slot of `capacity`: wholly, or with room for the free atom after it.
bool Fits(uint64_t size, uint64_t capacity)
{
    // The free atom needs 8 bytes for its header. A slot of 100 takes 100 bytes or up to 92; 95
    // would leave a gap of 5 that no atom can describe.
    return size == capacity || size + 8 <= capacity;
}
} // namespace

// Saves alternate between two slots. A first header of 1000 bytes gets a slot of 1000; one of 1200
// then goes to a new slot of 2400 and the old slot becomes the spare. A header of 1300 doesn't fit
// 1000, so it gets 2600 at the end and the 2400 becomes the spare, which a later header of 1400
// can use.
OSErr SaveMovie(MovieRecord& movie, DataHandlerRecord& dh)
{
    if (!dh.storage || movie.path != dh.path)
        return paramErr;
    // Until its first save an opened movie keeps its header in the file's time scale while callers
    // work in movie.timeScale. The times have to be brought to the caller's scale before the movie
    // is marked writable.
    if (!movie.writable && uint32_t(movie.timeScale) != movie.model.header.timeScale)
        RescaleWritableMovie(movie, movie.timeScale);
    movie.writable = true;
    movie.fileSize = dh.fileEnd;
    FinishMovieModel(movie);
    movie.model.header.modificationTime = MacTimeNow();
    // This has to come before the movie atom is placed: the 'mdat' size is measured up to fileEnd,
    // and a slot appended first would be counted as sample data.
    OSErr err = CloseOpenMdat(dh);
    if (err != noErr)
        return err;
    std::vector<uint8_t> moov = QTFile::WriteMovieAtom(movie.model);
    if (moov.size() < 8 || moov.size() > 0xffffffffull)
        return paramErr;

    // The movie atom in the file stays as it is until the new one is wholly written: a save that fails
    // (the disk full) leaves the last good state and no part of a header anywhere a reader would take it.
    uint64_t at = 0;
    uint64_t capacity = 0;
    if (dh.spareSlot >= 0 && Fits(moov.size(), dh.spareSlotCapacity))
    {
        // Into the spare slot, which reads as one free atom until its first eight bytes name the movie.
        at = uint64_t(dh.spareSlot);
        capacity = dh.spareSlotCapacity;
        const std::vector<uint8_t> bytes = SlotBytes(moov, capacity);
        // The body goes first and the 8-byte header last. Until that header is written the slot
        // still reads as free space, so a failure in the body leaves the old movie atom as the one
        // in force.
        err = WriteAt(dh, at + 8, bytes.data() + 8, bytes.size() - 8);
        if (err == noErr)
            err = WriteAt(dh, at, bytes.data(), 8);
        if (err != noErr)
            return err;
    }
    else
    {
        // A new slot at the end. The first save takes no more than the header; a header saved again gets
        // room to grow into.
        at = dh.fileEnd;
        capacity = dh.liveSlot >= 0 ? uint64_t(moov.size()) * 2 : uint64_t(moov.size());
        const std::vector<uint8_t> bytes = SlotBytes(moov, capacity);
        err = WriteAt(dh, at, bytes.data(), bytes.size());
        if (err == noErr && ftruncate(dh.fd, off_t(at + capacity)) != 0)
            err = ErrorOfErrno(errno);
        if (err != noErr)
        {
            (void)ftruncate(dh.fd, off_t(at));
            return err;
        }
        dh.fileEnd = at + capacity;
    }

    // The old header is retired only now that the new one is complete. In the other order a
    // failure between the two writes would leave a file without a movie atom.
    if (dh.liveSlot >= 0 && uint64_t(dh.liveSlot) != at)
    {
        // The previous header's slot becomes one free atom: the spare for the next save.
        uint8_t head[8];
        PutU32(head, uint32_t(dh.liveSlotCapacity));
        PutU32(head + 4, kFree);
        err = WriteAt(dh, uint64_t(dh.liveSlot), head, 8);
        if (err != noErr)
            return err;
        dh.spareSlot = dh.liveSlot;
        dh.spareSlotCapacity = dh.liveSlotCapacity;
    }
    dh.liveSlot = int64_t(at);
    dh.liveSlotCapacity = capacity;
    dh.movieAtomOffset = int64_t(at);
    dh.movieAtomSize = moov.size();
    movie.fileSize = dh.fileEnd;
    movie.model.movieAtomOffset = at;
    return noErr;
}
} // namespace QTLayer

using namespace QTLayer;

// Creates the file with just its file type atom, then an empty writable movie in memory. No movie
// atom is on disk until AddMovieToStorage is called, and OpenMovieStorage would answer
// noMovieFound before that. Both outputs are null on failure and are filled after the last step
// that can return an error.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType, ScriptCode, long createMovieFileFlags,
                         DataHandler* outDataHandler, Movie* newMovie)
{
    auto fail = [](OSErr err)
    {
        SetMoviesError(err);
        return err;
    };
    if (outDataHandler)
        *outDataHandler = nullptr;
    if (newMovie)
        *newMovie = nullptr;
    std::string path;
    if (!outDataHandler || !newMovie)
        return fail(paramErr);
    if (!PathOfDataRef(dataRef, dataRefType, path))
        return fail(invalidDataRef);
    // A new file at the path, never the old one rewritten: whoever has the old file open keeps reading it,
    // and a failure here leaves the path as it was.
    ReplacingFile file;
    OSErr err = file.Begin(path, (createMovieFileFlags & createMovieFileDeleteCurFile) != 0);
    if (err != noErr)
        return fail(err);
    auto dh = std::make_unique<DataHandlerRecord>();
    dh->path = path;
    dh->storage = true;
    dh->fd = file.Fd();
    std::vector<uint8_t> head = QTFile::WriteQuickTimeFileType();
    err = WriteAt(*dh, 0, head.data(), head.size());
    if (err == noErr)
        err = file.Commit(dh->fd);
    if (err != noErr)
        return fail(err);
    dh->fileEnd = head.size();

    auto movie = std::make_unique<MovieRecord>();
    movie->path = path;
    movie->writable = true;
    movie->timeScale = 600;
    QTFile::MovieModel& model = movie->model;
    model.fileType.present = true;
    model.fileType.majorBrand = FOUR_CHAR_CODE("qt  ");
    model.fileType.minorVersion = 0x20050300;
    model.fileType.compatibleBrands = {FOUR_CHAR_CODE("qt  ")};
    model.header.creationTime = model.header.modificationTime = MacTimeNow();
    model.header.timeScale = 600;
    model.header.nextTrackId = 1;
    movie->fileSize = dh->fileEnd;
    // The user data points into the movie's own model, so the record has to stay at one address.
    // It lives on the heap and is handed over by pointer, not moved.
    movie->userData.items = &model.userData;
    AddLiveMovie(movie.get());
    *newMovie = movie.release();
    *outDataHandler = Register(std::move(dh));
    return fail(noErr);
}

// Opens a file that already holds a movie and reads its atom layout into the handler, so later
// saves know the live slot. A file without a movie atom is refused with noMovieFound, and the
// descriptor is closed before returning.
OSErr OpenMovieStorage(Handle dataRef, OSType dataRefType, long flags, DataHandler* outDataHandler)
{
    auto fail = [](OSErr err)
    {
        SetMoviesError(err);
        return err;
    };
    if (!outDataHandler)
        return fail(paramErr);
    *outDataHandler = nullptr;
    std::string path;
    if (!PathOfDataRef(dataRef, dataRefType, path))
        return fail(invalidDataRef);
    auto dh = std::make_unique<DataHandlerRecord>();
    dh->path = path;
    dh->storage = true;
    dh->fd = open(path.c_str(), ((flags & kDataHCanWrite) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (dh->fd < 0)
        return fail(ErrorOfErrno(errno));
    OSErr err = ScanStorage(*dh);
    if (err != noErr)
    {
        close(dh->fd);
        return fail(err);
    }
    *outDataHandler = Register(std::move(dh));
    return fail(noErr);
}

// Sizes an open 'mdat', flushes and closes. The first error is the one reported, but the handler
// is gone afterwards even then, so the call can't be repeated. It doesn't write the movie atom:
// samples added since the last save are described in the file only if AddMovieToStorage ran first.
OSErr CloseMovieStorage(DataHandler theHandler)
{
    DataHandlerRecord* dh = LiveDataHandler(theHandler);
    if (!dh)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    OSErr err = dh->storage ? CloseOpenMdat(*dh) : OSErr(noErr);
    // EINVAL means the file is of a kind that can't be synced, which doesn't make the close a
    // failure.
    if (fdatasync(dh->fd) != 0 && err == noErr && errno != EINVAL)
        err = ErrorOfErrno(errno);
    if (close(dh->fd) != 0 && err == noErr)
        err = ErrorOfErrno(errno);
    {
        std::lock_guard<std::recursive_mutex> lock(gHandlerMutex);
        // The pointer leaves the set before the record is deleted, so LiveDataHandler can't return
        // freed memory.
        gHandlers.erase(dh);
    }
    delete dh;
    SetMoviesError(err);
    return err;
}

OSErr AddMovieToStorage(Movie theMovie, DataHandler theHandler)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return invalidMovie;
    DataHandlerRecord* dh = LiveDataHandler(theHandler);
    // The handler must be a storage handler for the movie's own path, otherwise SaveMovie gives
    // paramErr.
    OSErr err = dh ? SaveMovie(*movie, *dh) : OSErr(paramErr);
    SetMoviesError(err);
    return err;
}

OSErr UpdateMovieInStorage(Movie theMovie, DataHandler theHandler)
{
    return AddMovieToStorage(theMovie, theHandler);
}

DataHandler GetMediaDataHandler(Media theMedia, short index)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return nullptr;
    // Indexes count from 1, and 0 or less means the first data reference. An index of 2 therefore
    // reads dataFiles[1], and both lists must reach that far.
    size_t i = index <= 0 ? 0 : size_t(index - 1);
    if (i >= media->dataFiles.size() || i >= media->model->dataReferences.size())
    {
        SetMoviesError(badDataRefIndex);
        return nullptr;
    }
    OSErr err = noErr;
    DataHandlerRecord* dh =
        WritableHandlerFor(media->dataFiles[i], media->model->dataReferences[i].IsSelfReference(), &err);
    SetMoviesError(err);
    return dh;
}

// Can write to the file although it asks for a size: with no 'mdat' open it appends the 16-byte
// header first. A storage file ending at 20 then reports 36, the place where the next sample can
// go.
ComponentResult DataHGetFileSize64(DataHandler theHandler, int64_t* fileSize)
{
    DataHandlerRecord* dh = LiveDataHandler(theHandler);
    if (!dh || !fileSize)
        return paramErr;
    // In a storage file the end is where samples go next: inside an open 'mdat', never after the movie atom.
    if (dh->storage && dh->openMdat < 0)
    {
        uint64_t ignored = 0;
        OSErr err = AppendData(*dh, nullptr, 0, &ignored);
        if (err != noErr)
            return err;
    }
    *fileSize = int64_t(dh->fileEnd);
    return noErr;
}

// Overwrites or extends at a given offset. While an 'mdat' is open, writing past the end makes it
// grow, since its size is later taken from fileEnd.
ComponentResult DataHWrite64(DataHandler theHandler, const void* data, const int64_t* fileOffset, long size,
                             void*, long)
{
    DataHandlerRecord* dh = LiveDataHandler(theHandler);
    if (!dh || !fileOffset || *fileOffset < 0 || size < 0 || (size > 0 && !data))
        return paramErr;
    // Bytes past the end of a storage file belong in its open 'mdat' (DataHGetFileSize64 opens one).
    if (dh->storage && dh->openMdat < 0 && uint64_t(*fileOffset) + uint64_t(size) > dh->fileEnd)
        return paramErr;
    OSErr err = WriteAt(*dh, uint64_t(*fileOffset), data, uint64_t(size));
    // Overwriting inside the file must not pull the end back: 10 bytes at 100 in a file of 500
    // leave it at 500.
    if (err == noErr)
        dh->fileEnd = std::max(dh->fileEnd, uint64_t(*fileOffset) + uint64_t(size));
    return err;
}

ComponentResult DataHAppend64(DataHandler theHandler, const void* data, int64_t* fileOffset,
                              unsigned long size)
{
    DataHandlerRecord* dh = LiveDataHandler(theHandler);
    if (!dh || !fileOffset || (size > 0 && !data))
        return paramErr;
    uint64_t offset = 0;
    OSErr err = AppendData(*dh, data, size, &offset);
    if (err == noErr)
        *fileOffset = int64_t(offset);
    return err;
}

// ---- data references from paths and URLs ----

namespace
{
OSErr DataRefFromPath(std::string path, Handle* outDataRef, OSType* outDataRefType)
{
    if (!outDataRef || !outDataRefType || path.empty())
        return paramErr;
    return QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, outDataRef, outDataRefType);
}
} // namespace

// A Windows-style "\Movies\a.mov" becomes "/Movies/a.mov", while "C:\a.mov" is refused with
// bdNamErr. In the other two styles a backslash is kept as part of the name.
OSErr QTNewDataReferenceFromFullPathCFString(CFStringRef filePath, long pathStyle, UInt32, Handle* outDataRef,
                                             OSType* outDataRefType)
{
    std::string path;
    if (!StringText(filePath, &path))
        return paramErr;
    if (pathStyle == kQTWindowsPathStyle)
    {
        // A drive-letter path names nothing on this machine; backslashes separate folders as '/' does.
        if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
            return bdNamErr;
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    else if (pathStyle != kQTPOSIXPathStyle && pathStyle != kQTNativeDefaultPathStyle)
        return paramErr;
    return DataRefFromPath(path, outDataRef, outDataRefType);
}

OSErr QTNewDataReferenceFromCFURL(CFURLRef url, UInt32, Handle* outDataRef, OSType* outDataRefType)
{
    std::string path;
    if (!URLPath(url, &path))
        return paramErr;
    return DataRefFromPath(path, outDataRef, outDataRefType);
}

// Once `outPath` itself is accepted it is nulled, so a caller that ignores the error finds null
// there and not an old pointer.
OSErr QTGetDataReferenceFullPathCFString(Handle dataRef, OSType dataRefType, long, CFStringRef* outPath)
{
    if (!outPath)
        return paramErr;
    *outPath = nullptr;
    std::string path;
    // A self reference (no data) names no file.
    if (!PathOfDataRef(dataRef, dataRefType, path))
        return paramErr;
    *outPath = NewString(path);
    return noErr;
}
