#pragma once
// What the command line asked for: the options of every run and the arguments of its one command.
#include "tarncore/ValueTree.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace KestrelClient
{
struct CommandLine
{
    std::string serverPath;
    std::optional<std::string> name;
    double timeoutSeconds = 10;
    double replyTimeoutSeconds = 60;
    bool verbose = false;
    std::string command;
    std::string method;                    // call, notify
    tarncore::serialization::Array params; // call, notify
    std::string file;                      // info, audio, frames, export
    std::string out;                       // audio, frames, export
    std::string format;                    // frames
    uint32_t codec = 0;                    // export
    std::string audio;                     // export: "pcm", "aac" or empty for the source's choice
};

class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
} // namespace KestrelClient
