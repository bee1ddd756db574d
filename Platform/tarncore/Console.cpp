// The console: a command registry, and a reader thread that takes command lines from a terminal on
// standard input and from a FIFO, and posts each line to the main thread.
#include "tarncore/Console.h"
#include "tarncore/Debug.h"
#include "tarncore/Threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarncore::console
{
namespace
{
using utility::UTF16String;

struct Registry
{
    std::recursive_mutex mutex;
    std::map<UTF16String, std::unique_ptr<Command>> commands;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

std::wstring ToWide(const UTF16String& text)
{
    std::wstring wide;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        wide.push_back(wchar_t(c));
    }
    return wide;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}
} // namespace

std::wostream& ConsoleEndl(std::wostream& out)
{
    out << L"\r\n";
    out.flush();
    return out;
}

std::string WideToUTF8(const std::wstring& text)
{
    std::string out;
    for (wchar_t wc : text)
    {
        auto c = uint32_t(wc);
        if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
            c = 0xfffd;
        if (c < 0x80)
            out.push_back(char(c));
        else if (c < 0x800)
        {
            out.push_back(char(0xc0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
        else if (c < 0x10000)
        {
            out.push_back(char(0xe0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
        else
        {
            out.push_back(char(0xf0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

void CommandRegistry::RegisterCommand(const UTF16String& name, const UTF16String& description,
                                      const Factory& factory)
{
    std::unique_ptr<Command> command = factory ? factory(name, description) : nullptr;
    if (!command)
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.commands[name] = std::move(command);
}

void CommandRegistry::UnregisterCommand(const UTF16String& name)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.commands.erase(name);
}

bool CommandRegistry::IsRegistered(const UTF16String& name)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    return registry.commands.count(name) != 0;
}

std::vector<std::pair<UTF16String, UTF16String>> CommandRegistry::Commands()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    std::vector<std::pair<UTF16String, UTF16String>> list;
    for (const auto& [name, command] : registry.commands)
        list.emplace_back(name, command->Description());
    return list;
}

bool CommandRegistry::ExecuteCommandLine(const std::string& lineUTF8, std::wostream& out)
{
    std::vector<std::string> words = Words(lineUTF8);
    if (words.empty())
        return true;
    UTF16String name = utility::UTF8to16(words[0]);
    if (words[0] == "help")
    {
        for (const auto& [commandName, description] : Commands())
            out << ToWide(commandName) << L" : " << ToWide(description) << ConsoleEndl;
        return true;
    }
    std::vector<UTF16String> arguments;
    for (size_t i = 1; i < words.size(); ++i)
        arguments.push_back(utility::UTF8to16(words[i]));
    Registry& registry = TheRegistry();
    // Held while the command runs, so it cannot be unregistered under its own feet.
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    auto it = registry.commands.find(name);
    if (it == registry.commands.end())
    {
        out << L"Unknown command: " << ToWide(name) << L" (try help)" << ConsoleEndl;
        return false;
    }
    it->second->Execute(arguments, out);
    return true;
}

namespace
{
class ConsoleInput
{
public:
    void Start()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mThread.joinable())
            return;
        if (::isatty(STDIN_FILENO))
            mSources.push_back(Source{STDIN_FILENO, {}, false});
        if (const char* fifo = std::getenv("KESTREL_CONSOLE_FIFO"); fifo && fifo[0] != '\0')
            OpenFifo(fifo);
        if (mSources.empty())
            return;
        if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            debug::Trace("Halvex KestrelServer", 0, "console: no wake-up pipe, console input is off");
            CloseSources();
            return;
        }
        mThread = std::thread([this] { Run(); });
    }

    void Stop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mThread.joinable())
            return;
        char byte = 1;
        (void)!::write(mWake[1], &byte, 1);
        mThread.join();
        ::close(mWake[0]);
        ::close(mWake[1]);
        mWake[0] = mWake[1] = -1;
        CloseSources();
    }

private:
    struct Source
    {
        int fd;
        std::string pending;
        bool ownsFd;
    };

    void OpenFifo(const char* path)
    {
        struct stat info
        {
        };
        if (::stat(path, &info) != 0)
        {
            if (::mkfifo(path, 0600) != 0)
            {
                debug::Trace("Halvex KestrelServer", 0, std::string("console: cannot make the FIFO ") + path);
                return;
            }
        }
        else if (!S_ISFIFO(info.st_mode))
        {
            debug::Trace("Halvex KestrelServer", 0, std::string("console: not a FIFO, not read: ") + path);
            return;
        }
        int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
        {
            debug::Trace("Halvex KestrelServer", 0, std::string("console: cannot open the FIFO ") + path);
            return;
        }
        // Our own writer keeps the FIFO from reporting end of file each time a writer leaves.
        mFifoWriter = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        mSources.push_back(Source{fd, {}, true});
    }

    void CloseSources()
    {
        for (Source& source : mSources)
            if (source.ownsFd)
                ::close(source.fd);
        mSources.clear();
        if (mFifoWriter >= 0)
            ::close(mFifoWriter);
        mFifoWriter = -1;
    }

    void Run()
    {
        std::vector<bool> open(mSources.size(), true);
        for (;;)
        {
            std::vector<pollfd> fds;
            fds.push_back(pollfd{mWake[0], POLLIN, 0});
            std::vector<size_t> which;
            for (size_t i = 0; i < mSources.size(); ++i)
                if (open[i])
                {
                    fds.push_back(pollfd{mSources[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            int ready = ::poll(fds.data(), nfds_t(fds.size()), -1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || fds[0].revents != 0)
                return;
            for (size_t k = 1; k < fds.size(); ++k)
            {
                if (fds[k].revents == 0)
                    continue;
                Source& source = mSources[which[k - 1]];
                char buffer[4096];
                ssize_t got = ::read(source.fd, buffer, sizeof buffer);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got <= 0)
                {
                    open[which[k - 1]] = false; // end of input on this source
                    continue;
                }
                source.pending.append(buffer, size_t(got));
                size_t end;
                while ((end = source.pending.find('\n')) != std::string::npos)
                {
                    std::string line = source.pending.substr(0, end);
                    source.pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    Post(line);
                }
                // A line without an end that never stops is not a command; drop it.
                if (source.pending.size() > 65536)
                    source.pending.clear();
            }
        }
    }

    static void Post(const std::string& line)
    {
        if (line.find_first_not_of(" \t") == std::string::npos)
            return;
        auto loop = threads::GetRegisteredMainThread();
        if (!loop)
        {
            debug::Trace("Halvex KestrelServer", 0, "console: no main thread, command dropped: " + line);
            return;
        }
        loop->Post(
            [line]
            {
                std::wostringstream out;
                try
                {
                    CommandRegistry::ExecuteCommandLine(line, out);
                }
                catch (const std::exception& e)
                {
                    out << L"The command failed: " << e.what() << ConsoleEndl;
                }
                std::string text = WideToUTF8(out.str());
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            });
    }

    std::mutex mMutex;
    std::thread mThread;
    std::vector<Source> mSources;
    int mWake[2] = {-1, -1};
    int mFifoWriter = -1;
};

ConsoleInput& TheInput()
{
    static ConsoleInput input;
    return input;
}
} // namespace

void StartConsoleInput()
{
    TheInput().Start();
}
void StopConsoleInput()
{
    TheInput().Stop();
}
} // namespace tarncore::console
