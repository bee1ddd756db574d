#pragma once
// A file made as a new file at a path, never by rewriting the one there: it is written under a temporary name
// in the destination's folder and then put at the path in one step, so a reader that has the old file open
// keeps its bytes, and a failure before that step leaves whatever is at the path as it was. A symbolic link
// at the path is followed: the file it points to is the one replaced, and the link stays. Anything at the
// path that is not a regular file (a device, a folder, a FIFO, a socket) is refused and never touched.
#include "QuickTime/MovieStorage.h"

#include <string>

namespace QTLayer
{
class ReplacingFile
{
public:
    ReplacingFile() = default;
    // An uncommitted file is abandoned: its temporary name is removed, the path is left alone.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Makes the temporary file, read and write; without `replace` the file is made at the path itself, and
    // only when nothing is there. notAFileErr when something other than a regular file stands at the path;
    // dupFNErr when a file is there and `replace` is false; else the error of making the file.
    OSErr Begin(const std::string& path, bool replace);
    int Fd() const { return mFd; }
    // Puts the new file at the path (the old one, when replaced, goes with the name). The descriptor stays
    // open and is handed to the caller in `outFd`.
    OSErr Commit(int& outFd);
    // Closes and removes the temporary file; the path is untouched.
    void Abandon();

private:
    int mFd = -1;
    bool mReplace = false;
    std::string mTarget;    // where the file goes: the path, or the file its symbolic link names
    std::string mTemporary; // where it is written until then
};
} // namespace QTLayer
