// kestrel-client: starts KestrelServer as its own link manager, learns where the server listens from its
// registration, runs one command over the protocol, disconnects (which ends the server) and reports.
// This file reads the command line and hands the run to the command's file.
#include "kestrel-client/Commands.h"
#include "kestrel-client/JsonValue.h"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

namespace
{
using namespace KestrelClient;
using tarncore::serialization::MakeValue;

// Nothing ties this text to the parser: a change to an option, default or command in
// ParseCommandLine or kCommands has to be repeated here by hand.
const char* kUsage =
    R"(Usage: kestrel-client [OPTIONS] call METHOD [ARG-JSON ...]
       kestrel-client [OPTIONS] notify METHOD [ARG-JSON ...]
       kestrel-client [OPTIONS] status
       kestrel-client [OPTIONS] codecs
       kestrel-client [OPTIONS] info FILE
       kestrel-client [OPTIONS] audio FILE --out WAV
       kestrel-client [OPTIONS] frames FILE --format F --out DIR
       kestrel-client [OPTIONS] export SOURCE --codec CODE --out DEST [--audio pcm|aac]

Starts KestrelServer with this program as its link manager, connects to the address and port the server
announces, runs one command, disconnects (which ends the server) and waits for the server to exit.

Commands:
  call METHOD [ARG-JSON ...]    send a request; print its result as JSON on stdout (exit 0), or
                                "error CODE: TEXT" on stderr for an error reply (exit 1)
  notify METHOD [ARG-JSON ...]  send a notification (no reply is expected)
  status                        print the server's process id and the registration it announced
  codecs                        list the video and audio codecs the server offers for export, one
                                per line, with their limits and capabilities
  info FILE                     open the movie FILE, print its properties (video, audio, timecode)
                                and close it; a movie that cannot be opened prints its import
                                result code on stderr (exit 1)
  audio FILE --out WAV          open the movie FILE and write its audio, as the server delivers it,
                                to WAV (32-bit float); a movie without sound exits 1
  frames FILE --format F --out DIR
                                open the movie FILE, fetch every frame in pixel format F (ARGB, BGRA
                                or AR15) and write them to DIR as frame-00000.png, frame-00001.png, ...
  export SOURCE --codec CODE --out DEST [--audio pcm|aac]
                                transcode the movie SOURCE through the server into the QuickTime movie
                                DEST (replaced if it exists): its video with the export codec CODE (a
                                four-character code of the codecs command, 'apcn', 'jpeg', ...) at the
                                source's size and rate, and its sound as 16-bit PCM (24-bit for a
                                24-bit source; the default when SOURCE has sound) or AAC; progress on
                                stderr, a summary on stdout

Each ARG-JSON is one argument of the message, as JSON: 42 is a signed integer, {"$u": 42} an unsigned
one, 1.5 or 2e3 a double, and strings, true, false, objects and arrays as usual (null is refused).

Options:
  --server PATH         the server program (default: $KESTREL_SERVER_BIN, else KestrelServer next to
                        this program)
  --name NAME           start the server with this server name (default: the server's own)
  --timeout SECONDS     longest wait for the registration and for the server's exit (default 10)
  --reply-timeout SECS  longest wait for a reply (default 60)
  --verbose             pass the server's log through to stderr (otherwise shown only on failure)
  --help                this text

Exit status: 0 success, 1 error reply, 2 bad command line or argument, 3 the server could not be run,
reached, or did not end cleanly.
)";

// A new command needs a row here and a branch in ParseCommandLine. With the branch alone, the
// lookup in main finds nothing and hands a null Command to Run.
const std::pair<const char*, Command> kCommands[] = {
    {"status", StatusCommand}, {"call", CallCommand},   {"notify", NotifyCommand}, {"codecs", CodecsCommand},
    {"info", InfoCommand},     {"audio", AudioCommand}, {"frames", FramesCommand}, {"export", ExportCommand},
};

// Accepts values strictly between 0 and 86400, fractions included: "2.5" gives 2.5, while "0" and
// "-1" are refused.
double ParseSeconds(const std::string& option, const std::string& text)
{
    try
    {
        size_t used = 0;
        double value = std::stod(text, &used);
        // stod stops quietly at the first character it cannot use, so the count has to match the
        // whole text: "10s" uses 2 of 3 characters and is refused. Infinity and NaN fail the range
        // tests.
        if (used == text.size() && value > 0 && value < 86400)
            return value;
    }
    catch (const std::exception&)
    {
    }
    // Reached both when stod throws and when the value fails the test above, so every bad number
    // gives the same message, naming its option.
    throw UsageError(option + " needs a number of seconds, not \"" + text + "\"");
}

// A four-character code as typed: one to four printable characters, padded with blanks ("png" is 'png ').
uint32_t ParseFourCC(const std::string& text)
{
    // The empty text must be ruled out here, because the loop below has no character to reject in
    // it.
    bool printable = !text.empty() && text.size() <= 4;
    for (char c : text)
        printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable)
        throw UsageError("--codec needs a four-character code such as apcn, not \"" + text + "\"");
    // The first character ends up in the highest byte and blanks fill the low ones: "png" becomes
    // 0x706E6720.
    uint32_t code = 0;
    for (size_t k = 0; k < 4; ++k)
        code = (code << 8) | uint8_t(k < text.size() ? text[k] : ' ');
    return code;
}

// Options of the program come before the command; the first word that is not one ends them, and
// all that follows belongs to the command. So "status --verbose" is refused, and "call M
// --verbose" tries to read --verbose as JSON. Bad input throws UsageError. helpAsked is only ever
// set to true, so the caller must start it as false.
CommandLine ParseCommandLine(int argc, char** argv, bool& helpAsked)
{
    CommandLine line;
    int i = 1;
    // Moves the shared index onto the value, and the loop's own ++i then steps past it. The value
    // is taken as it stands, even with a leading dash: "--name --verbose" sets the name to
    // "--verbose".
    auto valueOf = [&](const std::string& option) -> std::string
    {
        if (i + 1 >= argc)
            throw UsageError(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Returns at once with line.command still empty, so the caller must test helpAsked before
        // using the line. Words after --help are not checked, but a bad option before it still
        // throws.
        if (arg == "--help" || arg == "-h")
        {
            helpAsked = true;
            return line;
        }
        if (arg == "--server")
            line.serverPath = valueOf(arg);
        else if (arg == "--name")
            line.name = valueOf(arg);
        else if (arg == "--timeout")
            line.timeoutSeconds = ParseSeconds(arg, valueOf(arg));
        else if (arg == "--reply-timeout")
            line.replyTimeoutSeconds = ParseSeconds(arg, valueOf(arg));
        else if (arg == "--verbose")
            line.verbose = true;
        else if (arg.size() > 1 && arg[0] == '-')
            throw UsageError("unknown option " + arg);
        else
            break;
    }
    if (i >= argc)
        throw UsageError("no command given");
    // From here on, i is the index of the first word after the command.
    line.command = argv[i++];
    if (line.command == "status" || line.command == "codecs")
    {
        if (i < argc)
            throw UsageError(line.command + " takes no arguments");
        return line;
    }
    if (line.command == "info")
    {
        if (i + 1 != argc)
            throw UsageError("info needs exactly one FILE");
        line.file = argv[i];
        return line;
    }
    if (line.command == "audio")
    {
        // The count is tested first so that argv[i + 1] is read only when it exists. For "audio
        // a.mov --out b.wav", argc is 5 and i is 2, so 2 + 3 matches. The order of the words is
        // fixed.
        if (i + 3 != argc || std::string(argv[i + 1]) != "--out")
            throw UsageError("audio needs a FILE and --out WAV");
        line.file = argv[i];
        line.out = argv[i + 2];
        return line;
    }
    if (line.command == "frames")
    {
        // As with audio, count and order are fixed: "frames a.mov --format BGRA --out dir" has
        // argc 7 and i 2.
        if (i + 5 != argc || std::string(argv[i + 1]) != "--format" || std::string(argv[i + 3]) != "--out")
            throw UsageError("frames needs a FILE, --format F and --out DIR");
        line.file = argv[i];
        line.format = argv[i + 2];
        line.out = argv[i + 4];
        // The comparison is case-sensitive, so "bgra" is refused.
        if (line.format != "ARGB" && line.format != "BGRA" && line.format != "AR15")
            throw UsageError("frames writes the RGB formats ARGB, BGRA and AR15, not \"" + line.format +
                             "\"");
        return line;
    }
    if (line.command == "export")
    {
        // A leading dash here means SOURCE was left out before the options. A file whose name
        // really starts with one can be given as ./-clip.mov.
        if (i >= argc || argv[i][0] == '-')
            throw UsageError("export needs a SOURCE, --codec CODE and --out DEST");
        line.file = argv[i++];
        bool haveCodec = false;
        // Unlike audio and frames, export takes its options in any order; when one is repeated,
        // the last value wins.
        for (; i < argc; ++i)
        {
            const std::string option = argv[i];
            if (option != "--codec" && option != "--out" && option != "--audio")
                throw UsageError("export does not take \"" + option + "\"");
            if (i + 1 >= argc)
                throw UsageError(option + " needs a value");
            const std::string value = argv[++i];
            if (option == "--codec")
            {
                line.codec = ParseFourCC(value);
                haveCodec = true;
            }
            else if (option == "--out")
                line.out = value;
            else if (value == "pcm" || value == "aac")
                line.audio = value;
            else
                throw UsageError("--audio is pcm or aac, not \"" + value + "\"");
        }
        // An empty value for --out counts as a missing one.
        if (!haveCodec || line.out.empty())
            throw UsageError("export needs a SOURCE, --codec CODE and --out DEST");
        // The export replaces DEST before it reads a single frame of SOURCE.
        std::error_code error;
        // Compares the files themselves, not the spelling of their paths, so a link to SOURCE is
        // caught too. With the error_code overload a DEST that does not exist yet yields false
        // instead of throwing, and the export goes ahead.
        if (std::filesystem::equivalent(line.file, line.out, error))
            throw UsageError("DEST is SOURCE itself: the export would replace the movie it reads");
        return line;
    }
    // Every other known command has returned by now, so only call and notify reach the code below.
    if (line.command != "call" && line.command != "notify")
        throw UsageError("unknown command \"" + line.command + "\"");
    if (i >= argc)
        throw UsageError(line.command + " needs a METHOD");
    line.method = argv[i++];
    // position counts the arguments from 1 for the error message alone: bad JSON in the second one
    // is reported as "argument 2: ...".
    for (int position = 1; i < argc; ++i, ++position)
    {
        try
        {
            line.params.push_back(MakeValue(ParseJson(argv[i])));
        }
        catch (const JsonError& e)
        {
            // Turned into a UsageError so that main reports it like any other command line
            // mistake, before a session is created.
            throw UsageError("argument " + std::to_string(position) + ": " + e.what());
        }
    }
    return line;
}
} // namespace

int main(int argc, char** argv)
{
    // Comes first so that it is in place before any ClientSession exists.
    ClientSession::KillServerOnSignals();

    CommandLine line;
    try
    {
        bool helpAsked = false;
        line = ParseCommandLine(argc, argv, helpAsked);
        if (helpAsked)
        {
            std::cout << kUsage;
            return kSucceeded;
        }
    }
    catch (const UsageError& e)
    {
        std::cerr << "kestrel-client: " << e.what() << "\n(kestrel-client --help for usage)\n";
        return kUsageError;
    }

    // The names are compared by content, as line.command is a std::string. Each command
    // ParseCommandLine lets through has a row in kCommands, so the pointer is set after the loop.
    Command command = nullptr;
    for (const auto& [name, run] : kCommands)
        if (line.command == name)
            command = run;
    // Declared outside the try block because the Failure handler still reads its log; inside,
    // unwinding would destroy it first.
    std::unique_ptr<ClientSession> session;
    try
    {
        // line is moved from here and must not be read afterwards, which is why the command is
        // looked up above.
        session = std::make_unique<ClientSession>(std::move(line), argv[0]);
        return session->Run(command);
    }
    catch (const Failure& e)
    {
        std::cerr << "kestrel-client: " << e.what() << "\n";
        // session is still null when the ClientSession constructor itself threw, and then there is
        // no log to show.
        std::string log = session ? session->CapturedLog() : std::string();
        if (!log.empty())
            std::cerr << "--- server log ---\n" << log << (log.back() == '\n' ? "" : "\n") << "---\n";
        return e.Code();
    }
    catch (const std::exception& e)
    {
        // Exceptions that carry no exit code of their own, such as a WireError that escapes Run,
        // end as kServerFailed, without the server log.
        std::cerr << "kestrel-client: " << e.what() << "\n";
        return kServerFailed;
    }
}
