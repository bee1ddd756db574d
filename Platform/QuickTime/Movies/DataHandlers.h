#pragma once
// What a DataHandler points at: an open file that samples are written into. A movie's storage file keeps
// its samples inside 'mdat' atoms (the last one left open, extending to the end of the file, until the
// movie is saved); any other file simply grows at its end.
#include "Movies/MovieRecords.h"
#include "QuickTime/MovieStorage.h"

#include <cstdint>
#include <string>

struct DataHandlerRecord
{
    std::string path;
    int fd = -1;
    bool storage = false;      // a movie file, with atoms
    uint64_t fileEnd = 0;      // where the next bytes go
    int64_t openMdat = -1;     // the open 'mdat' header, or -1
    bool openMdatWide = false; // a 'wide' atom precedes it, room for a 64-bit size
    int64_t movieAtomOffset = -1;
    uint64_t movieAtomSize = 0;
    // Movie headers are saved into header slots: a slot is the movie atom followed by free space, `capacity`
    // bytes in all. The file's movie is in the live slot; the spare one (the previous save's) is free space
    // the next save may take, so that saving again and again reuses two places instead of leaving every
    // earlier header behind. A slot outgrown by the header is given up and a new one, twice the header's
    // size, is made at the end.
    int64_t liveSlot = -1;
    uint64_t liveSlotCapacity = 0;
    int64_t spareSlot = -1;
    uint64_t spareSlotCapacity = 0;
};

namespace QTLayer
{
// Null (and nothing else happens) when the handler is not live.
DataHandlerRecord* LiveDataHandler(DataHandler dh);
// The writable handler open on `path`; for a file that is not a movie's storage one is opened on first use.
// Null when none can be (for a storage file: when the movie's storage is not open).
DataHandlerRecord* WritableHandlerFor(const std::string& path, bool storageFile, OSErr* err);
// Closes the handlers that this layer opened on its own for `path` (not a movie's storage).
void ForgetDataHandlers(const std::string& path);
// Writes at the handler's end (opening an 'mdat' first in a storage file) and tells where the bytes went.
OSErr AppendData(DataHandlerRecord& dh, const void* data, uint64_t size, uint64_t* offset);
// dskFulErr for a full disk, ioErr for any other failed write.
OSErr WriteAt(DataHandlerRecord& dh, uint64_t offset, const void* data, uint64_t size);
OSErr ErrorOfErrno(int error);
// Seconds since 1904, as movie headers count.
uint64_t MacTimeNow();
} // namespace QTLayer
