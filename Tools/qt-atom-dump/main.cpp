// qt-atom-dump FILE: prints a QuickTime movie file's atom tree, one atom per line.
#include "QuickTime/MovieFile/AtomDump.h"
#include "QuickTime/MovieFile/ByteSource.h"

#include <iostream>

// Exits with 0 after a full dump, 1 when opening or dumping fails and 2 for a wrong argument
// count.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: qt-atom-dump FILE\n";
        return 2;
    }
    QTFile::MovieFileError error;
    std::unique_ptr<QTFile::ByteSource> source = QTFile::OpenFileByteSource(argv[1], error);
    if (!source)
    {
        std::cerr << "qt-atom-dump: " << error.Message() << '\n';
        return 1;
    }
    error = QTFile::DumpAtoms(*source, std::cout);
    // Flushed before the error check so that atoms already printed appear ahead of the message on
    // a shared terminal.
    std::cout.flush();
    if (!error.Ok())
    {
        std::cerr << "qt-atom-dump: " << error.Message() << '\n';
        return 1;
    }
    return 0;
}
