#pragma once
// Child commands through the shell (ffmpeg, ffprobe, the client tool) and whole-file reads.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kestreltest
{

// Runs `command` through the shell: its exit status, or -1 when it did not exit normally.
inline int RunCommand(const std::string& command)
{
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The command's standard output, and whether it exited with 0.
inline bool Capture(const std::string& command, std::string& out)
{
    out.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), got);
    return ::pclose(pipe) == 0;
}

// The command's standard output, however it ended.
inline std::string CommandOutput(const std::string& command)
{
    std::string out;
    Capture(command, out);
    return out;
}

// `path` as one shell word, whatever it holds.
inline std::string Quoted(const std::string& path)
{
    std::string quoted = "'";
    for (char c : path)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace kestreltest
