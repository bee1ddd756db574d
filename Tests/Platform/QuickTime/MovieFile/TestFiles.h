#pragma once
// Temporary folders, whole-file reads and child commands for the movie file tests.
#include "support/Commands.h"
#include "support/TempDir.h"

namespace QTFileTest
{

class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("qtmoviefile") {}
};

using kestreltest::ReadBytes;
using kestreltest::ReadText;
using kestreltest::RunCommand;

} // namespace QTFileTest
