#pragma once
// The console: named diagnostic commands, and the input that feeds them command lines. Commands run on
// the main thread; their output goes to standard output.
#include "tarncore/Strings.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarncore::console
{
class Command
{
public:
    Command(const utility::UTF16String& name, const utility::UTF16String& description)
        : mName(name), mDescription(description)
    {
    }
    virtual ~Command() = default;
    virtual void Execute(const std::vector<utility::UTF16String>& arguments, std::wostream& out) = 0;

    const utility::UTF16String& Name() const { return mName; }
    const utility::UTF16String& Description() const { return mDescription; }

private:
    utility::UTF16String mName;
    utility::UTF16String mDescription;
};

// The console's line break: "\r\n", then a flush.
std::wostream& ConsoleEndl(std::wostream& out);

class CommandRegistry
{
public:
    using Factory = std::function<std::unique_ptr<Command>(const utility::UTF16String& name,
                                                           const utility::UTF16String& description)>;

    // The registry makes the command with the factory and owns it. A second registration of a name
    // replaces the first.
    static void RegisterCommand(const utility::UTF16String& name, const utility::UTF16String& description,
                                const Factory& factory);
    static void UnregisterCommand(const utility::UTF16String& name);
    static bool IsRegistered(const utility::UTF16String& name);
    // Names and descriptions, by name.
    static std::vector<std::pair<utility::UTF16String, utility::UTF16String>> Commands();
    // Runs one line: the first word names the command, the other words are its arguments. "help" lists
    // the commands. An unknown name writes a message and answers false.
    static bool ExecuteCommandLine(const std::string& lineUTF8, std::wostream& out);
};

// Text written to a wide stream (one character per code point) as UTF-8.
std::string WideToUTF8(const std::wstring& text);

// Starts reading command lines: from standard input when it is a terminal, and from the FIFO named by
// the environment variable KESTREL_CONSOLE_FIFO (made when missing). Each line is posted to the main
// thread, run there, and its output written to standard output. Never blocks.
void StartConsoleInput();
// Stops reading and waits for the reader thread; never waits for input.
void StopConsoleInput();
} // namespace tarncore::console
