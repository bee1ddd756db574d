/*
 * Exercises the console: looking up and running commands by line, converting wide output to UTF-8,
 * and taking command lines from a FIFO. The echo command records its run in gSeen, prints its
 * arguments and stops the registered main loop, which is what lets the FIFO test leave its event
 * loop. The registry is reached through static calls, so tests that register the command also
 * unregister it.
 */
#include "tarncore/Console.h"
#include "tarncore/Threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using tarncore::console::Command;
using tarncore::console::CommandRegistry;
using tarncore::console::ConsoleEndl;

namespace
{
struct Seen
{
    std::vector<std::u16string> arguments;
    bool onMainThread = false;
    int runs = 0;
};
// Has no lock: the FIFO test reads it after the event loop has returned and the writer is joined.
Seen gSeen;

class EchoCommand : public Command
{
public:
    using Command::Command;
    void Execute(const std::vector<std::u16string>& arguments, std::wostream& out) override
    {
        gSeen.arguments = arguments;
        gSeen.onMainThread = tarncore::threads::IsMainThread();
        ++gSeen.runs;
        out << L"echo";
        for (const auto& argument : arguments)
            out << L' ' << std::wstring(argument.begin(), argument.end());
        out << ConsoleEndl;
        // The pointer is null when no main thread is registered, so the command also works when a
        // test runs it directly.
        if (auto loop = tarncore::threads::GetRegisteredMainThread())
            loop->Stop();
    }
};

CommandRegistry::Factory EchoFactory()
{
    return [](const std::u16string& name, const std::u16string& description)
    { return std::make_unique<EchoCommand>(name, description); };
}
} // namespace

TEST(ConsoleCommands, RegisteredCommandsRunWithTheirArgumentsAndUnknownOnesSaySo)
{
    gSeen = Seen();
    CommandRegistry::RegisterCommand(u"test.echo", u"test.echo - repeats its arguments", EchoFactory());
    std::wostringstream out;
    // Runs of spaces separate once and outer spaces are dropped, so no empty argument appears.
    EXPECT_TRUE(CommandRegistry::ExecuteCommandLine("  test.echo one  two ", out));
    EXPECT_EQ(out.str(), L"echo one two\r\n");
    EXPECT_EQ(gSeen.arguments, (std::vector<std::u16string>{u"one", u"two"}));

    std::wostringstream help;
    EXPECT_TRUE(CommandRegistry::ExecuteCommandLine("help", help));
    EXPECT_NE(help.str().find(L"test.echo : test.echo - repeats its arguments\r\n"), std::wstring::npos);

    CommandRegistry::UnregisterCommand(u"test.echo");
    std::wostringstream unknown;
    EXPECT_FALSE(CommandRegistry::ExecuteCommandLine("test.echo", unknown));
    EXPECT_EQ(unknown.str(), L"Unknown command: test.echo (try help)\r\n");
}

TEST(ConsoleCommands, WideOutputBecomesUTF8)
{
    // One, two, three and four bytes: the last character lies beyond U+FFFF.
    EXPECT_EQ(tarncore::console::WideToUTF8(L"a\u00e9\u20ac\U0001F600"),
              "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(ConsoleInput, LinesFromTheFifoRunOnTheMainThreadAndPrintToStandardOutput)
{
    gSeen = Seen();
    CommandRegistry::RegisterCommand(u"test.echo", u"test.echo - repeats its arguments", EchoFactory());
    std::string fifo = "/tmp/kestrel-console-" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ::setenv("KESTREL_CONSOLE_FIFO", fifo.c_str(), 1);
    // Registered before input starts, so that the command finds a loop to stop.
    auto loop = tarncore::threads::RegisterCurrentThreadAsMainThread();
    // A stuck test ends itself instead of hanging.
    loop->StartTimer(std::chrono::seconds(10), [loop] { loop->Stop(); });

    tarncore::console::StartConsoleInput();
    struct stat info
    {
    };
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    std::thread writer(
        [&]
        {
            // Opening a FIFO for writing blocks until some reader has it open.
            int fd = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // The empty and the blank line must run nothing and print nothing, and the CR must not
            // end up in "fifo".
            const char text[] = "\n   \ntest.echo from fifo\r\n";
            EXPECT_EQ(::write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
            ::close(fd);
        });
    ::testing::internal::CaptureStdout();
    // Returns when the command or the timer stops the loop; after the timer, runs is still 0 and
    // the checks fail.
    tarncore::threads::RunPlatformEventLoop();
    writer.join();
    std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(gSeen.runs, 1);
    EXPECT_TRUE(gSeen.onMainThread);
    EXPECT_EQ(gSeen.arguments, (std::vector<std::u16string>{u"from", u"fifo"}));
    EXPECT_EQ(printed, "echo from fifo\r\n");

    auto started = std::chrono::steady_clock::now();
    tarncore::console::StopConsoleInput();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ::unsetenv("KESTREL_CONSOLE_FIFO");
    ::unlink(fifo.c_str());
    CommandRegistry::UnregisterCommand(u"test.echo");
}
