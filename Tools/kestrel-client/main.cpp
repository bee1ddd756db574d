// kestrel-client: starts KestrelServer as its own link manager, learns where the server listens from its
// registration, runs one command over the protocol, disconnects (which ends the server) and reports.
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/PngWriter.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"
#include "tarncore/Guid.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using namespace KestrelClient;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

// Exit codes.
const int kSucceeded = 0;
const int kErrorReply = 1;
const int kUsageError = 2;
const int kServerFailed = 3;

// What an export asks of the server.
const int64_t kTicksPerSecond = 254016000000LL;
const int64_t kExportQuality = 75;        // percent
const int64_t kExportPixelFormat = 8;     // 8-bit ARGB frames, as GetMovieVideo renders them here
const uint64_t kAudioBlockFrames = 32768; // the most GetMovieAudio delivers at a time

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

volatile std::sig_atomic_t gServerPid = 0;

// Interrupting the client must not leave a server behind that nobody will ever connect to.
void OnTerminatingSignal(int signal)
{
    if (gServerPid > 0)
        ::kill(gServerPid, SIGKILL);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

struct CommandLine
{
    std::string serverPath;
    std::optional<std::string> name;
    double timeoutSeconds = 10;
    double replyTimeoutSeconds = 60;
    bool verbose = false;
    std::string command;
    std::string method;
    Array params;
    std::string file;   // info, audio
    std::string out;    // audio, frames
    std::string format; // frames
    uint32_t codec = 0; // export
    std::string audio;  // export: "pcm", "aac" or empty for the source's choice
};

class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A failure that ends the run with the given exit code; the message is for a person.
class Failure : public std::runtime_error
{
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), mCode(code) {}
    int Code() const { return mCode; }

private:
    int mCode;
};

double ParseSeconds(const std::string& option, const std::string& text)
{
    try
    {
        size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size() && value > 0 && value < 86400)
            return value;
    }
    catch (const std::exception&)
    {
    }
    throw UsageError(option + " needs a number of seconds, not \"" + text + "\"");
}

milliseconds ToMilliseconds(double seconds)
{
    return milliseconds(static_cast<int64_t>(seconds * 1000));
}

// A four-character code as typed: one to four printable characters, padded with blanks ("png" is 'png ').
uint32_t ParseFourCC(const std::string& text)
{
    bool printable = !text.empty() && text.size() <= 4;
    for (char c : text)
        printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable)
        throw UsageError("--codec needs a four-character code such as apcn, not \"" + text + "\"");
    uint32_t code = 0;
    for (size_t k = 0; k < 4; ++k)
        code = (code << 8) | uint8_t(k < text.size() ? text[k] : ' ');
    return code;
}

CommandLine ParseCommandLine(int argc, char** argv, bool& helpAsked)
{
    CommandLine line;
    int i = 1;
    auto valueOf = [&](const std::string& option) -> std::string
    {
        if (i + 1 >= argc)
            throw UsageError(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i)
    {
        std::string arg = argv[i];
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
        if (i + 3 != argc || std::string(argv[i + 1]) != "--out")
            throw UsageError("audio needs a FILE and --out WAV");
        line.file = argv[i];
        line.out = argv[i + 2];
        return line;
    }
    if (line.command == "frames")
    {
        if (i + 5 != argc || std::string(argv[i + 1]) != "--format" || std::string(argv[i + 3]) != "--out")
            throw UsageError("frames needs a FILE, --format F and --out DIR");
        line.file = argv[i];
        line.format = argv[i + 2];
        line.out = argv[i + 4];
        if (line.format != "ARGB" && line.format != "BGRA" && line.format != "AR15")
            throw UsageError("frames writes the RGB formats ARGB, BGRA and AR15, not \"" + line.format +
                             "\"");
        return line;
    }
    if (line.command == "export")
    {
        if (i >= argc || argv[i][0] == '-')
            throw UsageError("export needs a SOURCE, --codec CODE and --out DEST");
        line.file = argv[i++];
        bool haveCodec = false;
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
        if (!haveCodec || line.out.empty())
            throw UsageError("export needs a SOURCE, --codec CODE and --out DEST");
        // The export replaces DEST before it reads a single frame of SOURCE.
        std::error_code error;
        if (std::filesystem::equivalent(line.file, line.out, error))
            throw UsageError("DEST is SOURCE itself: the export would replace the movie it reads");
        return line;
    }
    if (line.command != "call" && line.command != "notify")
        throw UsageError("unknown command \"" + line.command + "\"");
    if (i >= argc)
        throw UsageError(line.command + " needs a METHOD");
    line.method = argv[i++];
    for (int position = 1; i < argc; ++i, ++position)
    {
        try
        {
            line.params.push_back(MakeValue(ParseJson(argv[i])));
        }
        catch (const JsonError& e)
        {
            throw UsageError("argument " + std::to_string(position) + ": " + e.what());
        }
    }
    return line;
}

// A file for the server's log, removed when the run ends.
class LogFile
{
public:
    LogFile()
    {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/kestrel-client-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        int fd = ::mkstemp(path.data());
        if (fd < 0)
            throw Failure(kServerFailed, "cannot create a file for the server's log in " + pattern);
        ::close(fd);
        mPath = path.data();
    }
    ~LogFile() { ::unlink(mPath.c_str()); }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

std::string DescribeError(const boost::any& error)
{
    auto* pair = boost::any_cast<Array>(&error);
    if (pair && pair->size() == 2 && (*pair)[0] && (*pair)[1])
    {
        const boost::any& code = *(*pair)[0];
        const boost::any& text = *(*pair)[1];
        std::string codeText;
        if (auto* i = boost::any_cast<int64_t>(&code))
            codeText = std::to_string(*i);
        else if (auto* u = boost::any_cast<uint64_t>(&code))
            codeText = std::to_string(*u);
        if (!codeText.empty() && boost::any_cast<std::string>(&text))
            return "error " + codeText + ": " + boost::any_cast<std::string>(text);
    }
    return "error: " + FormatJson(error);
}

// Waits for the reply to msgid; throws Failure for anything but a response.
tarnmarshal::wire::Message AwaitReply(WireClient& client, uint64_t msgid, const std::string& method,
                                      double timeoutSeconds)
{
    auto read = client.ReadResponse(msgid, ToMilliseconds(timeoutSeconds));
    switch (read.status)
    {
    case WireClient::ReadStatus::Message:
        return read.message;
    case WireClient::ReadStatus::Timeout:
        throw Failure(kServerFailed,
                      "no reply to " + method + " within " + std::to_string(int(timeoutSeconds)) + " s");
    case WireClient::ReadStatus::Closed:
        throw Failure(kServerFailed, "the server closed the connection before replying to " + method);
    case WireClient::ReadStatus::Malformed:
        break;
    }
    throw Failure(kServerFailed, read.problem);
}

// Readers of one key of a catalogue record; a missing or odd key reads as 0, false or "".
int64_t IntegerKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    if (!value)
        return 0;
    if (auto* i = boost::any_cast<int64_t>(value.get()))
        return *i;
    if (auto* u = boost::any_cast<uint64_t>(value.get()))
        return static_cast<int64_t>(*u);
    if (auto* d = boost::any_cast<double>(value.get()))
        return static_cast<int64_t>(*d);
    return 0;
}
bool BoolKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    auto* b = value ? boost::any_cast<bool>(value.get()) : nullptr;
    return b && *b;
}
std::string StringKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    auto* text = value ? boost::any_cast<std::string>(value.get()) : nullptr;
    return text ? *text : std::string();
}
std::vector<int64_t> IntegersKey(const Object& record, const std::string& key)
{
    std::vector<int64_t> items;
    auto value = GetVariantInObject(record, key.c_str());
    if (auto* array = value ? boost::any_cast<Array>(value.get()) : nullptr)
        for (const auto& item : *array)
            if (item)
            {
                if (auto* i = boost::any_cast<int64_t>(item.get()))
                    items.push_back(*i);
                else if (auto* u = boost::any_cast<uint64_t>(item.get()))
                    items.push_back(static_cast<int64_t>(*u));
            }
    return items;
}

// 'avc1', with unprintable bytes as \xNN.
std::string FourCCText(int64_t code)
{
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        auto c = static_cast<unsigned char>((static_cast<uint64_t>(code) >> shift) & 0xff);
        if (c >= 0x20 && c < 0x7f)
            text.push_back(static_cast<char>(c));
        else
        {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text + "'";
}

std::string Padded(const std::string& text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string DescribeVideoCodec(const Object& record)
{
    const std::string k = "inCodecData.";
    static const char* const kDepthNames[] = {"8", "16", "24", "32", "deep 24", "deep 32"};
    static const std::pair<uint64_t, const char*> kPixelFormats[] = {{1, "2vuy"}, {2, "yuvs"}, {5, "v210"}};
    std::string depths;
    for (int64_t depth : IntegersKey(record, k + "videoDepthsArray"))
    {
        if (!depths.empty())
            depths += ", ";
        depths += depth >= 0 && depth < 6 ? kDepthNames[depth] : std::to_string(depth);
    }
    std::string line =
        FourCCText(IntegerKey(record, k + "subType")) + "  " + Padded(StringKey(record, k + "name"), 24) +
        "vendor " + FourCCText(IntegerKey(record, k + "vendor")) + "  depths " +
        (depths.empty() ? "none" : depths) + "  min " + std::to_string(IntegerKey(record, k + "minWidth")) +
        "x" + std::to_string(IntegerKey(record, k + "minHeight"));
    if (IntegerKey(record, k + "maxWidth") > 0 || IntegerKey(record, k + "maxHeight") > 0)
        line += "  max " + std::to_string(IntegerKey(record, k + "maxWidth")) + "x" +
                std::to_string(IntegerKey(record, k + "maxHeight"));
    const std::pair<const char*, const char*> kFlags[] = {
        {"canDelta", "temporal"},    {"doesReorder", "reorders"}, {"canSetDataRate", "data rate"},
        {"canDoQuality", "quality"}, {"hasSetup", "settings"},    {"supports8BitGrayscale", "grayscale"}};
    for (const auto& [key, word] : kFlags)
        if (BoolKey(record, k + key))
            line += std::string("  ") + word;
    if (BoolKey(record, k + "codecSupportsYUVPixelFormat"))
    {
        auto format = static_cast<uint64_t>(IntegerKey(record, k + "codecPixelFormat"));
        std::string name = std::to_string(format);
        for (const auto& [code, text] : kPixelFormats)
            if (code == format)
                name = text;
        line += "  YUV " + name;
    }
    return line;
}

std::string DescribeAudioCodec(const Object& record)
{
    const std::string k = "inAudioCodecData.";
    auto rate = [](double hz)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%.0f", hz);
        return std::string(text);
    };
    std::string layouts;
    for (int64_t tag : IntegersKey(record, k + "audioChannelsArray"))
    {
        if (!layouts.empty())
            layouts += ", ";
        layouts += tag == 0x640001 ? "mono" : tag == 0x650002 ? "stereo" : "layout " + std::to_string(tag);
    }
    auto doubleKey = [&](const std::string& key)
    {
        auto value = GetVariantInObject(record, key.c_str());
        auto* d = value ? boost::any_cast<double>(value.get()) : nullptr;
        return d ? *d : 0.0;
    };
    double low = doubleKey(k + "supportedSampleRateMin");
    double high = doubleKey(k + "supportedSampleRateMax");
    std::string line = FourCCText(IntegerKey(record, k + "codecID")) + "  " +
                       Padded(StringKey(record, k + "codecName"), 24) +
                       (low == high ? rate(low) : rate(low) + "-" + rate(high)) + " Hz  " +
                       (layouts.empty() ? "no layouts" : layouts);
    if (BoolKey(record, k + "hasSetup"))
        line += "  settings";
    return line;
}

// The code with its meaning from the table, when it has one.
template <size_t N>
std::string DescribeCode(int64_t code, const std::pair<int64_t, const char*> (&meanings)[N])
{
    for (const auto& [value, text] : meanings)
        if (value == code)
            return std::to_string(code) + " (" + text + ")";
    return std::to_string(code);
}

// What an import result code of OpenMovieFromFile means, for a person.
std::string DescribeImportResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {2, "the file is damaged or cannot be read"},
        {6, "its movie box is damaged and it has no sound"},
        {9, "there is no codec for its media"},
        {10, "the file, or media it refers to, cannot be found"},
    };
    return DescribeCode(code, kMeanings);
}

// What an export result code means, for a person.
std::string DescribeExportResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {0, "no failure"},
        {3, "a frame could not be converted or encoded, or a media edit failed"},
        {4, "the disk is full or writing failed"},
        {6, "a block did not arrive in time, or the sound or the movie could not be written"},
        {11, "the movie file could not be created"},
        {19, "the video track or the video compressor could not be set up"},
    };
    return DescribeCode(code, kMeanings);
}

// What a GetMovieVideo answer other than 0 means.
std::string DescribeFrameResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {-1, "the movie is quiet"},
        {4, "no frame of that format and size could be made"},
        {5, "the stored sample could not be read or decoded"},
    };
    return DescribeCode(code, kMeanings);
}

// A block we published or asked the server to publish and that nobody took: ours to remove.
void RemoveUntakenBlock(const std::string& guid)
{
    std::error_code error;
    std::filesystem::remove("/dev/shm/tether-" + guid, error);
}

int64_t GreatestCommonDivisor(int64_t a, int64_t b)
{
    while (b != 0)
        a = std::exchange(b, a % b);
    return a;
}

// Progress on stderr: one line rewritten in place on a terminal, a line per tenth otherwise.
class ProgressLine
{
public:
    explicit ProgressLine(int64_t total) : mTotal(total), mTerminal(::isatty(STDERR_FILENO) == 1) {}

    void Show(int64_t done)
    {
        if (mTotal <= 0)
            return;
        const int64_t tenth = std::min<int64_t>(done, mTotal) * 10 / mTotal;
        if (mTerminal)
            std::cerr << "\rexporting: " << done << " of " << mTotal << " frames" << std::flush;
        else if (tenth > mShownTenth)
            std::cerr << "exporting: " << done << " of " << mTotal << " frames\n" << std::flush;
        mShownTenth = std::max(mShownTenth, tenth);
        mOpenLine = mTerminal;
    }
    void End()
    {
        if (mOpenLine)
            std::cerr << "\n" << std::flush;
        mOpenLine = false;
    }

private:
    int64_t mTotal;
    bool mTerminal;
    int64_t mShownTenth = 0;
    bool mOpenLine = false;
};

class Run
{
public:
    explicit Run(CommandLine line, const char* argv0) : mLine(std::move(line)), mArgv0(argv0) {}

    int Execute()
    {
        LinkManagerStub manager;
        ProcessOptions options;
        options.program = FindServerProgram(mLine.serverPath, mArgv0);
        if (mLine.name)
            options.arguments.push_back(*mLine.name);
        options.environment[kManagerAddressVariable] = manager.GetAddress();
        options.stdoutToStderr = true; // our stdout carries only the command's result
        if (!mLine.verbose)
        {
            mLog = std::make_unique<LogFile>();
            options.stderrPath = mLog->Path();
        }
        try
        {
            mServer = std::make_unique<ServerProcess>(options);
        }
        catch (const ProcessError& e)
        {
            throw Failure(kServerFailed, std::string(e.what()) +
                                             " (name the server with --server PATH or KESTREL_SERVER_BIN)");
        }
        gServerPid = mServer->GetPid();

        Announcement where = AwaitRegistration(manager);
        int result = kSucceeded;
        {
            std::unique_ptr<WireClient> client;
            try
            {
                client = std::make_unique<WireClient>(where.address, where.port);
            }
            catch (const WireError& e)
            {
                throw Failure(kServerFailed, std::string(e.what()) + " (the address the server announced)");
            }
            result = RunCommand(*client, where);
        }
        // Our connection was the server's only client: closing it ends the server.
        if (!mServer->WaitForExit(ToMilliseconds(mLine.timeoutSeconds)))
        {
            mServer->Kill();
            throw Failure(kServerFailed, "the server did not exit within " +
                                             std::to_string(int(mLine.timeoutSeconds)) +
                                             " s after the last client left; it was killed");
        }
        if (!mServer->ExitedNormally() || mServer->GetExitCode() != 0)
            throw Failure(kServerFailed, "the server " + mServer->DescribeExit());
        return result;
    }

    // The server's log, for a person looking at a failure (empty when it went to stderr already).
    std::string CapturedLog() const { return mServer ? mServer->ReadCapturedStderr() : std::string(); }

    ~Run() { gServerPid = 0; }

private:
    Announcement AwaitRegistration(LinkManagerStub& manager)
    {
        auto deadline = std::chrono::steady_clock::now() + ToMilliseconds(mLine.timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (auto registration = manager.WaitForAcceptedRegistration(milliseconds(50)))
            {
                auto announcement = ReadAnnouncement(*registration);
                if (!announcement)
                    throw Failure(kServerFailed, "the server registered with an unexpected message: " +
                                                     registration->method + " " +
                                                     FormatJson(registration->params));
                return *announcement;
            }
            if (mServer->HasExited())
                throw Failure(kServerFailed, "the server " + mServer->DescribeExit() + " before registering");
        }
        throw Failure(kServerFailed, "the server did not register with the link manager within " +
                                         std::to_string(int(mLine.timeoutSeconds)) + " s");
    }

    int RunCommand(WireClient& client, const Announcement& where)
    {
        try
        {
            if (mLine.command == "call")
                return Call(client);
            if (mLine.command == "notify")
                return Notify(client);
            if (mLine.command == "codecs")
                return Codecs(client);
            if (mLine.command == "info")
                return Info(client);
            if (mLine.command == "audio")
                return Audio(client);
            if (mLine.command == "frames")
                return Frames(client);
            if (mLine.command == "export")
                return Export(client);
            return Status(client, where);
        }
        catch (const WireError& e)
        {
            throw Failure(kServerFailed, e.what());
        }
    }

    int Call(WireClient& client)
    {
        uint64_t msgid = client.SendRequest(mLine.method, mLine.params);
        auto reply = AwaitReply(client, msgid, mLine.method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
        {
            std::cerr << DescribeError(reply.error) << "\n";
            return kErrorReply;
        }
        std::cout << FormatJson(reply.resultIsNil ? boost::any() : reply.result) << std::endl;
        return kSucceeded;
    }

    int Notify(WireClient& client)
    {
        client.SendNotification(mLine.method, mLine.params);
        // Give the server a moment with the notification before the disconnect stops it; nothing comes back.
        auto read = client.ReadMessage(milliseconds(300));
        if (read.status == WireClient::ReadStatus::Message)
            std::cerr << "kestrel-client: unexpected message after a notification: "
                      << FormatJson(read.message.result) << "\n";
        else if (read.status == WireClient::ReadStatus::Closed)
            throw Failure(kServerFailed, "the server closed the connection after the notification");
        else if (read.status == WireClient::ReadStatus::Malformed)
            throw Failure(kServerFailed, read.problem);
        return kSucceeded;
    }

    int Status(WireClient& client, const Announcement& where)
    {
        const char* method = "GetKestrelHostProcessID";
        uint64_t msgid = client.SendRequest(method, Array());
        auto reply = AwaitReply(client, msgid, method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
        {
            std::cerr << DescribeError(reply.error) << "\n";
            return kErrorReply;
        }
        auto* object = boost::any_cast<Object>(&reply.result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* pid = value ? boost::any_cast<uint64_t>(value.get()) : nullptr;
        if (!pid)
            throw Failure(kServerFailed,
                          std::string("unexpected reply to ") + method + ": " + FormatJson(reply.result));
        if (*pid != static_cast<uint64_t>(mServer->GetPid()))
            throw Failure(kServerFailed, "the server at " + where.address + ":" + std::to_string(where.port) +
                                             " reports process id " + std::to_string(*pid) +
                                             ", not the one started (" + std::to_string(mServer->GetPid()) +
                                             ")");
        std::cout << "process id: " << *pid << "\n"
                  << "name: " << where.name << "\n"
                  << "address: " << where.address << "\n"
                  << "port: " << where.port << "\n"
                  << "registered by: " << where.method << std::endl;
        return kSucceeded;
    }

    // The result of a request's reply; an error reply throws Failure.
    boost::any Ask(WireClient& client, const char* method, const Array& params)
    {
        uint64_t msgid = client.SendRequest(method, params);
        auto reply = AwaitReply(client, msgid, method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(method) + ": " + DescribeError(reply.error));
        return reply.result;
    }

    static Failure UnexpectedReply(const char* method, const boost::any& result)
    {
        return Failure(kServerFailed,
                       std::string("unexpected reply to ") + method + ": " + FormatJson(result));
    }

    // The "value" of a request's reply as a T; throws Failure for anything else.
    template <class T> T AskValue(WireClient& client, const char* method, const Array& params)
    {
        const boost::any result = Ask(client, method, params);
        auto* object = boost::any_cast<Object>(&result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* typed = value ? boost::any_cast<T>(value.get()) : nullptr;
        if (!typed)
            throw UnexpectedReply(method, result);
        return *typed;
    }

    // The "value" array of a catalogue request; throws Failure for anything else.
    Array AskList(WireClient& client, const char* method) { return AskValue<Array>(client, method, Array()); }

    int Codecs(WireClient& client)
    {
        Array video = AskList(client, "GetQuicktimeExportVideoCodecs");
        Array audio = AskList(client, "GetQuicktimeExportAudioCodecs");
        std::cout << "Video codecs (" << video.size() << "):\n";
        for (const auto& item : video)
            if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
                std::cout << "  " << DescribeVideoCodec(*record) << "\n";
        std::cout << "Audio codecs (" << audio.size() << "):\n";
        for (const auto& item : audio)
            if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
                std::cout << "  " << DescribeAudioCodec(*record) << "\n";
        std::cout << std::flush;
        return kSucceeded;
    }

    // The "value" object of a request's reply; throws Failure for anything else.
    Object AskObject(WireClient& client, const char* method, const Array& params)
    {
        return AskValue<Object>(client, method, params);
    }

    // A movie the server opened for a command.
    struct OpenedMovie
    {
        std::string path;              // absolute
        std::string id;                // the server's identifier
        Object reply;                  // OpenMovieFromFile's answer
        const Object* parts = nullptr; // its properties, when it has them

        // One part of the properties ("Video", "Audio", "Timecode"), or null.
        const Object* Part(const char* name) const
        {
            auto part = parts ? GetVariantInObject(*parts, name) : nullptr;
            return part ? boost::any_cast<Object>(part.get()) : nullptr;
        }
    };

    static std::string AbsolutePath(const std::string& path)
    {
        std::error_code error;
        std::string absolute = std::filesystem::absolute(path, error).string();
        return error ? path : absolute;
    }

    // Opens the command's file in the server. Nothing (the reason said on stderr) when the server cannot
    // import it; a reply without a movie identifier throws Failure.
    std::optional<OpenedMovie> OpenMovie(WireClient& client)
    {
        OpenedMovie opened;
        opened.path = AbsolutePath(mLine.file);
        opened.reply =
            AskObject(client, "OpenMovieFromFile",
                      Array{MakeValue(opened.path), MakeValue(false), MakeValue(false), MakeValue(false)});
        if (auto code = GetVariantInObject(opened.reply, "ImporterSDKErrorResult"))
        {
            auto* number = boost::any_cast<int64_t>(code.get());
            Refuse(kErrorReply, opened.path + " could not be opened: import result " +
                                    (number ? DescribeImportResult(*number) : FormatJson(*code)));
            return std::nullopt;
        }
        auto id = GetVariantInObject(opened.reply, "MovieIdentifier");
        auto* idText = id ? boost::any_cast<std::string>(id.get()) : nullptr;
        if (!idText)
            throw UnexpectedOpenReply(opened);
        opened.id = *idText;
        auto properties = GetVariantInObject(opened.reply, "MovieProperties");
        opened.parts = properties ? boost::any_cast<Object>(properties.get()) : nullptr;
        return opened;
    }

    static Failure UnexpectedOpenReply(const OpenedMovie& opened)
    {
        return Failure(kServerFailed, "unexpected reply to OpenMovieFromFile: " + FormatJson(opened.reply));
    }

    // One part of the movie's properties, a key per line; four-character codes as their characters.
    static void PrintPart(const Object& properties, const char* part)
    {
        auto found = properties.find(part);
        auto* fields = found != properties.end() && found->second
                           ? boost::any_cast<Object>(found->second.get())
                           : nullptr;
        if (!fields)
            return;
        std::cout << part << ":\n";
        for (const auto& [key, value] : *fields)
        {
            std::string text = value ? FormatJson(*value) : std::string("?");
            if (key == "CodecFourCC" || key == "QTFormatID")
            {
                if (auto* u = boost::any_cast<uint64_t>(value.get()))
                    text = FourCCText(int64_t(*u));
                else if (auto* i = boost::any_cast<int64_t>(value.get()))
                    text = FourCCText(int64_t(uint32_t(*i)));
            }
            std::cout << "  " << key << ": " << text << "\n";
        }
    }

    int Info(WireClient& client)
    {
        std::optional<OpenedMovie> opened = OpenMovie(client);
        if (!opened)
            return kErrorReply;
        std::cout << "movie: " << opened->path << "\n"
                  << "identifier: " << opened->id << "\n";
        if (opened->parts)
            for (const char* part : {"Video", "Audio", "Timecode"})
                PrintPart(*opened->parts, part);
        std::cout << std::flush;
        CloseMovie(client, opened->id);
        return kSucceeded;
    }

    // The "value" integer of a request's reply; throws Failure for anything else.
    int64_t AskInteger(WireClient& client, const char* method, const Array& params)
    {
        return AskValue<int64_t>(client, method, params);
    }

    int Audio(WireClient& client)
    {
        std::optional<OpenedMovie> opened = OpenMovie(client);
        if (!opened)
            return kErrorReply;
        if (!opened->parts)
            throw UnexpectedOpenReply(*opened);
        const std::string& path = opened->path;
        const Object* audio = opened->Part("Audio");
        std::error_code error;
        int64_t channels = audio ? IntegerKey(*audio, "ChannelCount") : 0;
        auto rateValue = audio ? GetVariantInObject(*audio, "SampleRate") : nullptr;
        auto* rate = rateValue ? boost::any_cast<double>(rateValue.get()) : nullptr;
        // The first track's duration; its media counts time in samples for every usual sound format.
        int64_t frames = audio ? IntegerKey(*audio, "Duration") : 0;
        if (channels < 1 || channels > 1024 || !rate || *rate < 1 || frames < 1)
        {
            std::cerr << "kestrel-client: " << path << " has no sound\n";
            return kErrorReply;
        }

        std::vector<float> interleaved;
        int64_t have = 0;
        while (have < frames)
        {
            std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            int64_t got = AskInteger(client, "GetMovieAudio", Array{MakeValue(opened->id), MakeValue(block)});
            std::string file = "/dev/shm/tether-" + block;
            std::vector<char> bytes;
            {
                std::ifstream in(file, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::filesystem::remove(file, error);
            if (got <= 0 || bytes.size() != size_t(got) * size_t(channels) * 4)
                throw Failure(kServerFailed, "GetMovieAudio answered " + std::to_string(got) +
                                                 " with a block of " + std::to_string(bytes.size()) +
                                                 " bytes");
            int64_t take = std::min(got, frames - have);
            interleaved.resize(size_t(have + take) * size_t(channels));
            for (int64_t f = 0; f < take; ++f)
                for (int64_t c = 0; c < channels; ++c)
                    std::memcpy(&interleaved[size_t((have + f) * channels + c)],
                                bytes.data() + size_t((c * got + f) * 4), 4);
            have += take;
        }
        if (!WriteFloatWav(mLine.out, interleaved, uint16_t(channels), uint32_t(*rate)))
            throw Failure(kErrorReply, "could not write " + mLine.out);
        std::cout << "wrote " << have << " frames of " << channels << " channels at " << *rate << " Hz to "
                  << mLine.out << std::endl;
        CloseMovie(client, opened->id);
        return kSucceeded;
    }

    int Frames(WireClient& client)
    {
        std::optional<OpenedMovie> opened = OpenMovie(client);
        if (!opened)
            return kErrorReply;
        const Object* video = opened->Part("Video");
        if (!video)
            throw UnexpectedOpenReply(*opened);
        const std::string& path = opened->path;
        std::error_code error;
        const int64_t width = IntegerKey(*video, "Width"), height = IntegerKey(*video, "Height");
        const int64_t sampleSize = IntegerKey(*video, "SampleSize"),
                      duration = IntegerKey(*video, "Duration");
        if (width < 1 || height < 1 || width > 16384 || height > 16384 || sampleSize < 1 || duration < 1)
        {
            std::cerr << "kestrel-client: " << path << " has no video\n";
            return kErrorReply;
        }
        std::filesystem::create_directories(mLine.out, error);
        if (!std::filesystem::is_directory(mLine.out))
            throw Failure(kErrorReply, "could not make the folder " + mLine.out);

        // The media types' codes and properties of the formats this command reads.
        const bool deep = mLine.format == "AR15";
        const uint32_t fourcc = mLine.format == "ARGB"   ? 0x41524742u
                                : mLine.format == "BGRA" ? 0x42475241u
                                                         : 0x41523135u;
        const uint32_t formatProperties = deep ? 0x0004148Fu : 0x00041488u;
        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(fourcc));
        pixelFormat["properties"] = MakeValue(int64_t(formatProperties));
        const int64_t count = (duration + sampleSize - 1) / sampleSize;
        for (int64_t n = 0; n < count; ++n)
        {
            std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            int64_t got = AskInteger(client, "GetMovieVideo",
                                     Array{MakeValue(opened->id), MakeValue(block), MakeValue(n * sampleSize),
                                           MakeValue(pixelFormat), MakeValue(width), MakeValue(height)});
            std::string file = "/dev/shm/tether-" + block;
            std::vector<uint8_t> bytes;
            {
                std::ifstream in(file, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::filesystem::remove(file, error);
            const size_t pixels = size_t(width) * size_t(height);
            const size_t bytesPerPixel = deep ? 8 : 4;
            if (got != 0 || bytes.size() < 64 + pixels * bytesPerPixel)
                throw Failure(kServerFailed, "GetMovieVideo answered " + std::to_string(got) + " for frame " +
                                                 std::to_string(n) + " with " + std::to_string(bytes.size()) +
                                                 " bytes");
            // The block's rows are its minimum row bytes: the pixels follow the 64-byte header directly.
            std::vector<uint8_t> rgba(pixels * 4);
            const uint8_t* p = bytes.data() + 64;
            for (size_t i = 0; i < pixels; ++i)
            {
                uint8_t a, r, g, b;
                if (deep)
                {
                    uint16_t c[4];
                    std::memcpy(c, p + i * 8, 8);
                    auto to8 = [](uint16_t v)
                    { return uint8_t((std::min<uint32_t>(v, 32768u) * 255u + 16384u) / 32768u); };
                    a = to8(c[0]), r = to8(c[1]), g = to8(c[2]), b = to8(c[3]);
                }
                else if (fourcc == 0x41524742u)
                    a = p[i * 4], r = p[i * 4 + 1], g = p[i * 4 + 2], b = p[i * 4 + 3];
                else
                    b = p[i * 4], g = p[i * 4 + 1], r = p[i * 4 + 2], a = p[i * 4 + 3];
                rgba[i * 4] = r, rgba[i * 4 + 1] = g, rgba[i * 4 + 2] = b, rgba[i * 4 + 3] = a;
            }
            char name[32];
            std::snprintf(name, sizeof name, "frame-%05lld.png", static_cast<long long>(n));
            const std::string out = (std::filesystem::path(mLine.out) / name).string();
            if (!KestrelClient::WriteRgbaPng(out, rgba, uint32_t(width), uint32_t(height)))
                throw Failure(kErrorReply, "could not write " + out);
        }
        std::cout << "wrote " << count << " frames of " << width << "x" << height << " to " << mLine.out
                  << std::endl;

        CloseMovie(client, opened->id);
        return kSucceeded;
    }

    // The integer "value" of a reply, signed or unsigned; throws Failure for anything else.
    int64_t AskNumber(WireClient& client, const char* method, const Array& params)
    {
        const boost::any result = Ask(client, method, params);
        auto* object = boost::any_cast<Object>(&result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        if (auto* i = value ? boost::any_cast<int64_t>(value.get()) : nullptr)
            return *i;
        if (auto* u = value ? boost::any_cast<uint64_t>(value.get()) : nullptr)
            return static_cast<int64_t>(*u);
        throw UnexpectedReply(method, result);
    }

    void CloseMovie(WireClient& client, const std::string& id)
    {
        Ask(client, "CloseMovie", Array{MakeValue(id)});
    }

    static int Refuse(int code, const std::string& message)
    {
        std::cerr << "kestrel-client: " << message << "\n";
        return code;
    }

    // An audio block handed to the export whose answer has not been read yet.
    struct SentAudio
    {
        uint64_t msgid;
        std::string block;
        uint64_t start;
        uint64_t count;
    };

    int Export(WireClient& client)
    {
        // The codec first: a code the server does not offer ends the run before anything is opened.
        const std::string k = "inCodecData.";
        Array videoCodecs = AskList(client, "GetQuicktimeExportVideoCodecs");
        const Object* codec = nullptr;
        std::string offered;
        for (const auto& item : videoCodecs)
            if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
            {
                const uint32_t code = uint32_t(IntegerKey(*record, k + "subType"));
                offered += (offered.empty() ? "" : ", ") + FourCCText(code);
                if (code == mLine.codec)
                    codec = record;
            }
        if (!codec)
            return Refuse(kUsageError, "the server has no export video codec " + FourCCText(mLine.codec) +
                                           "; it has " + (offered.empty() ? std::string("none") : offered));
        const std::string codecText = FourCCText(mLine.codec);

        const std::string dest = AbsolutePath(mLine.out);
        std::optional<OpenedMovie> opened = OpenMovie(client);
        if (!opened)
            return kErrorReply;
        if (!opened->parts)
            throw UnexpectedOpenReply(*opened);
        const std::string& path = opened->path;
        const std::string movie = opened->id;
        const Object* video = opened->Part("Video");
        const Object* audio = opened->Part("Audio");
        auto refuse = [&](int code, const std::string& message)
        {
            CloseMovie(client, movie);
            return Refuse(code, message);
        };

        // The video: size, rate and length as the server reads them.
        if (!video)
            return refuse(kErrorReply, path + " has no video to export");
        const int64_t width = IntegerKey(*video, "Width"), height = IntegerKey(*video, "Height");
        const int64_t scale = IntegerKey(*video, "Scale"), sampleSize = IntegerKey(*video, "SampleSize");
        const int64_t duration = IntegerKey(*video, "Duration");
        if (width < 1 || height < 1 || width > 16384 || height > 16384)
            return refuse(kErrorReply, path + " has a picture of " + std::to_string(width) + "x" +
                                           std::to_string(height) + ", which cannot be exported");
        if (scale < 1 || sampleSize < 1 || duration < sampleSize)
            return refuse(kErrorReply, path + " has no frame rate (a still picture) or no whole frame");
        if (BoolKey(*video, "VideoCodecNotFound"))
            return refuse(kErrorReply, path + " has video in " +
                                           FourCCText(int64_t(uint32_t(IntegerKey(*video, "CodecFourCC")))) +
                                           ", which this server cannot decode");
        const int64_t minWidth = IntegerKey(*codec, k + "minWidth"),
                      minHeight = IntegerKey(*codec, k + "minHeight");
        const int64_t maxWidth = IntegerKey(*codec, k + "maxWidth"),
                      maxHeight = IntegerKey(*codec, k + "maxHeight");
        if (width < minWidth || height < minHeight || (maxWidth > 0 && width > maxWidth) ||
            (maxHeight > 0 && height > maxHeight))
            return refuse(kUsageError,
                          codecText + " takes pictures from " + std::to_string(minWidth) + "x" +
                              std::to_string(minHeight) +
                              (maxWidth > 0
                                   ? " to " + std::to_string(maxWidth) + "x" + std::to_string(maxHeight)
                                   : std::string(" up")) +
                              "; " + path + " is " + std::to_string(width) + "x" + std::to_string(height));

        // Frames per second = scale / sampleSize; the export counts time in ticks per frame.
        const int64_t divisor = GreatestCommonDivisor(scale, sampleSize);
        const int64_t rateNumerator = scale / divisor, rateDenominator = sampleSize / divisor;
        const __int128 scaledTicks = __int128(kTicksPerSecond) * rateDenominator;
        const int64_t ticksPerFrame = int64_t((scaledTicks + rateNumerator / 2) / rateNumerator);
        const bool wholeRate = rateDenominator == 1 && rateNumerator <= 20000000;
        const int64_t videoTimescale = wholeRate ? rateNumerator * 100 : rateNumerator;
        const int64_t videoSampleSize = wholeRate ? 100 : rateDenominator;
        const int64_t frameCount = (duration + sampleSize - 1) / sampleSize;
        const int64_t endTime = frameCount * ticksPerFrame;
        if (ticksPerFrame < 1 || frameCount > INT32_MAX / 2 || endTime / ticksPerFrame != frameCount)
            return refuse(kErrorReply, path + " has a frame rate or length the export cannot count");
        const std::vector<int64_t> fixedRates = FixedFrameRates(*codec);
        if (!fixedRates.empty() &&
            std::find(fixedRates.begin(), fixedRates.end(), ticksPerFrame) == fixedRates.end())
            return refuse(kUsageError, codecText + " does not take the frame rate of " + path + " (" +
                                           std::to_string(rateNumerator) + "/" +
                                           std::to_string(rateDenominator) + " frames a second)");
        int64_t depth = 2; // 24 bits, no alpha, when the codec has it
        const std::vector<int64_t> depths = IntegersKey(*codec, k + "videoDepthsArray");
        if (!depths.empty() && std::find(depths.begin(), depths.end(), 2) == depths.end())
            depth = std::find(depths.begin(), depths.end(), 3) != depths.end() ? 3 : depths.front();

        // The sound, when there is some and it is wanted.
        const int64_t channels = audio ? IntegerKey(*audio, "ChannelCount") : 0;
        auto rateValue = audio ? GetVariantInObject(*audio, "SampleRate") : nullptr;
        auto* rateDouble = rateValue ? boost::any_cast<double>(rateValue.get()) : nullptr;
        const int64_t sampleRate =
            rateDouble && *rateDouble >= 1 && *rateDouble < 1e7 ? std::llround(*rateDouble) : 0;
        const bool hasSound = channels >= 1 && channels <= 64 && sampleRate > 0;
        const std::string audioMode = !mLine.audio.empty() ? mLine.audio : hasSound ? "pcm" : "";
        if (!audioMode.empty() && !hasSound)
            return refuse(kErrorReply, path + " has no sound to export as " + audioMode);
        const bool withAudio = !audioMode.empty();
        const bool aac = audioMode == "aac";
        if (aac)
        {
            std::string problem = CheckAacFits(client, channels, sampleRate);
            if (!problem.empty())
                return refuse(kUsageError, problem);
        }
        const int64_t sampleType = withAudio && !aac && IntegerKey(*audio, "SDKSampleType") == 4 ? 4 : 3;
        const int64_t ticksPerSample = withAudio ? int64_t(double(kTicksPerSecond) / double(sampleRate)) : 1;
        const uint64_t endSample = withAudio ? uint64_t(endTime / ticksPerSample) : 0;
        auto samplesAt = [&](int64_t frame) { return uint64_t(frame * ticksPerFrame / ticksPerSample); };

        Object settings;
        auto set = [&](const char* key, tarncore::serialization::ValuePtr value)
        { settings[std::string("inStartExportData.") + key] = std::move(value); };
        auto par = GetVariantInObject(*video, "PAR");
        auto* parObject = par ? boost::any_cast<Object>(par.get()) : nullptr;
        const int64_t parNumerator = parObject ? IntegerKey(*parObject, "numerator") : 0;
        const int64_t parDenominator = parObject ? IntegerKey(*parObject, "denominator") : 0;
        const bool parKnown = parNumerator > 0 && parDenominator > 0;
        const int64_t fieldType = IntegerKey(*video, "FieldType");
        set("mFilePath", MakeValue(dest));
        set("mExportVideo", MakeValue(true));
        set("mExportAudio", MakeValue(withAudio));
        set("mExportStartTime", MakeValue(int64_t(0)));
        set("mExportEndTime", MakeValue(endTime));
        set("mTicksPerSecond", MakeValue(kTicksPerSecond));
        set("mVideoCodecFourCC", MakeValue(int64_t(mLine.codec)));
        set("mVideoCodecQuality", MakeValue(kExportQuality));
        set("mVideoBitDepth", MakeValue(depth));
        set("mFramewellWidth", MakeValue(width));
        set("mFramewellHeight", MakeValue(height));
        set("mFramewellRate", MakeValue(ticksPerFrame));
        set("mQTVideoTimescale", MakeValue(videoTimescale));
        set("mQTVideoSampleSize", MakeValue(videoSampleSize));
        set("mQTPixelFormat", MakeValue(int64_t(0)));
        set("mPMPixelFormat", MakeValue(kExportPixelFormat));
        set("mPixelAspectNum", MakeValue(parKnown ? parNumerator : int64_t(1)));
        set("mPixelAspectDen", MakeValue(parKnown ? parDenominator : int64_t(1)));
        set("mFieldType", MakeValue(fieldType == 1 || fieldType == 2 ? fieldType : int64_t(0)));
        set("mDoKeyframes", MakeValue(true));
        set("mKeyframeEveryNFrames",
            MakeValue(std::max<int64_t>(1, (rateNumerator + rateDenominator / 2) / rateDenominator)));
        set("mExportMarkers", MakeValue(Array()));
        set("mExportCaptions", MakeValue(Array()));
        if (withAudio)
        {
            set("mAudioFrameRate", MakeValue(sampleRate));
            set("mAudioNumChannels", MakeValue(channels));
            set("mAudioSampleType", MakeValue(sampleType));
            set("mAudioTrackLayoutCustom", MakeValue(TrackLayoutText(*audio, channels)));
            set("mSamplesPerOutputBuffer", MakeValue(int64_t(kAudioBlockFrames)));
            if (aac)
            {
                set("mAudioCodecFourCC", MakeValue(int64_t(0x61616320))); // 'aac '
                set("mAudioBitrate", MakeValue(int64_t(64 * channels)));  // kbit/s: 128 a channel pair
            }
        }

        const std::string instance = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        const int64_t started =
            AskNumber(client, "StartExport", Array{MakeValue(instance), MakeValue(settings)});
        if (started != 0)
        {
            AskObject(client, "ExportCompleted", Array{MakeValue(instance), MakeValue(started)});
            return refuse(kErrorReply, "the export to " + dest + " could not start: result " +
                                           DescribeExportResult(started));
        }

        // Audio runs a block ahead of the frames: the export writes it beside the video written so far and
        // answers each block when it takes it, so the answers are read at the end.
        std::vector<SentAudio> sentAudio;
        uint64_t audioSent = 0;
        auto sendAudioThrough = [&](uint64_t through)
        {
            through = std::min(through, endSample);
            while (audioSent < through)
            {
                std::string block;
                int64_t got = 0;
                // An answer of 0 published nothing; the next request delivers the same audio.
                for (int attempt = 0; attempt < 3 && got <= 0; ++attempt)
                {
                    block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
                    got = AskNumber(client, "GetMovieAudio", Array{MakeValue(movie), MakeValue(block)});
                    if (got <= 0)
                        RemoveUntakenBlock(block);
                }
                if (got <= 0)
                    throw Failure(kServerFailed,
                                  "GetMovieAudio delivered no sound at sample " + std::to_string(audioSent));
                const uint64_t count = std::min(uint64_t(got), endSample - audioSent);
                uint64_t msgid = client.SendRequest(
                    "CompressAndWriteAudio",
                    Array{MakeValue(instance), MakeValue(block), MakeValue(audioSent), MakeValue(count)});
                sentAudio.push_back({msgid, block, audioSent, count});
                audioSent += count;
            }
        };

        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(0x41524742)); // 'ARGB'
        pixelFormat["properties"] = MakeValue(int64_t(0x00041488));
        ProgressLine progress(frameCount);
        std::string problem;
        int64_t frameResult = 0;
        int64_t sentFrames = 0;
        for (int64_t n = 0; n < frameCount; ++n)
        {
            if (withAudio)
                sendAudioThrough(samplesAt(n + 1) + kAudioBlockFrames);
            // The frame the import publishes is the block the export takes: no copy on this side.
            const std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            const int64_t rendered =
                AskNumber(client, "GetMovieVideo",
                          Array{MakeValue(movie), MakeValue(block), MakeValue(n * sampleSize),
                                MakeValue(pixelFormat), MakeValue(width), MakeValue(height)});
            if (rendered != 0)
            {
                RemoveUntakenBlock(block);
                problem = "frame " + std::to_string(n) + " of " + path +
                          " could not be read: GetMovieVideo answered " + DescribeFrameResult(rendered);
                break;
            }
            Object received = AskObject(client, "CompressAndWriteFrame",
                                        Array{MakeValue(instance), MakeValue(block), MakeValue(uint64_t(n)),
                                              MakeValue(uint64_t(1)), MakeValue(false)});
            // The export answers once it has taken the block; one still there was refused.
            RemoveUntakenBlock(block);
            if (!GetVariantInObject(received, "inFrameReceivedData.mExporterResultCode"))
                throw Failure(kServerFailed,
                              "unexpected reply to CompressAndWriteFrame: " + FormatJson(received));
            frameResult = IntegerKey(received, "inFrameReceivedData.mExporterResultCode");
            if (frameResult != 0)
            {
                problem = "the export refused frame " + std::to_string(n) + ": result " +
                          DescribeExportResult(frameResult);
                break;
            }
            ++sentFrames;
            progress.Show(AskNumber(client, "ExportServerProgressPulse", Array{MakeValue(instance)}));
        }
        if (withAudio && problem.empty())
            sendAudioThrough(endSample);

        // Frames are answered before they are written; the count catches up shortly after the last answer.
        int64_t written = AskNumber(client, "ExportServerProgressPulse", Array{MakeValue(instance)});
        for (auto until = std::chrono::steady_clock::now() + seconds(10);
             problem.empty() && written < sentFrames && std::chrono::steady_clock::now() < until;)
        {
            std::this_thread::sleep_for(milliseconds(20));
            written = AskNumber(client, "ExportServerProgressPulse", Array{MakeValue(instance)});
        }
        progress.Show(written);
        progress.End();

        Object completed = AskObject(client, "ExportCompleted",
                                     Array{MakeValue(instance), MakeValue(int64_t(problem.empty() ? 0 : 3))});
        if (!GetVariantInObject(completed, "inExportCompletedData.mServerResultCode"))
            throw Failure(kServerFailed, "unexpected reply to ExportCompleted: " + FormatJson(completed));
        const int64_t result = IntegerKey(completed, "inExportCompletedData.mServerResultCode");

        // Every block was answered by the time the movie was finished; what is missing now never will be.
        uint64_t audioWritten = 0;
        size_t unanswered = 0;
        int64_t audioResult = 0;
        for (const SentAudio& sent : sentAudio)
        {
            auto read = client.ReadResponse(sent.msgid, milliseconds(2000));
            if (read.status != WireClient::ReadStatus::Message)
            {
                if (read.status != WireClient::ReadStatus::Timeout)
                    throw Failure(kServerFailed, read.status == WireClient::ReadStatus::Closed
                                                     ? "the server closed the connection during the export"
                                                     : read.problem);
                ++unanswered;
                continue;
            }
            auto* object = read.message.errorIsNil ? boost::any_cast<Object>(&read.message.result) : nullptr;
            auto value = object ? GetVariantInObject(*object, "value") : nullptr;
            auto* record = value ? boost::any_cast<Object>(value.get()) : nullptr;
            if (!record)
                throw Failure(kErrorReply, "CompressAndWriteAudio: " +
                                               (read.message.errorIsNil ? FormatJson(read.message.result)
                                                                        : DescribeError(read.message.error)));
            const int64_t code = IntegerKey(*record, "inAudioDataReceived.mExporterResultCode");
            if (code == 0)
                audioWritten += std::min<uint64_t>(
                    sent.count, uint64_t(IntegerKey(*record, "inAudioDataReceived.mNumAudioSamples")));
            else if (audioResult == 0)
                audioResult = code;
        }
        for (const SentAudio& sent : sentAudio)
            RemoveUntakenBlock(sent.block);
        CloseMovie(client, movie);

        std::cout << "movie: " << dest << "\n"
                  << "video: " << codecText << " " << width << "x" << height << " at " << rateNumerator
                  << (rateDenominator != 1 ? "/" + std::to_string(rateDenominator) : std::string())
                  << " fps\n"
                  << "frames: " << written << " of " << frameCount << "\n";
        if (withAudio)
            std::cout << "audio: "
                      << (aac               ? "AAC"
                          : sampleType == 4 ? "24-bit PCM"
                                            : "16-bit PCM")
                      << ", " << channels << (channels == 1 ? " channel" : " channels") << " at "
                      << sampleRate << " Hz\n"
                      << "audio samples: " << audioWritten << " of " << endSample << "\n";
        std::cout << "result: " << result << std::endl;

        if (!problem.empty())
            return Refuse(kErrorReply, problem + "; the movie holds what was written before");
        if (result != 0)
            return Refuse(kErrorReply,
                          "the export to " + dest + " failed: result " + DescribeExportResult(result));
        if (unanswered != 0 || audioResult != 0)
            return Refuse(kErrorReply,
                          "the export took " + std::to_string(audioWritten) + " of " +
                              std::to_string(endSample) + " audio samples" +
                              (audioResult != 0 ? ": result " + DescribeExportResult(audioResult) : ""));
        return kSucceeded;
    }

    // The frame durations (ticks per frame) a codec is limited to; empty when it takes any rate.
    static std::vector<int64_t> FixedFrameRates(const Object& codec)
    {
        std::vector<int64_t> rates;
        auto value = GetVariantInObject(codec, "inCodecData.fixedFrameRates");
        if (auto* list = value ? boost::any_cast<Array>(value.get()) : nullptr)
            for (const auto& item : *list)
                if (auto* rate = item ? boost::any_cast<Object>(item.get()) : nullptr)
                    rates.push_back(IntegerKey(*rate, "ticksperframe"));
        return rates;
    }

    // The sound-track layout the export builds from: the layout's own description, then a flag ("d" for
    // channels that are discrete). Six channels the server delivers in 5.1 order go in one 5.1 track.
    static std::string TrackLayoutText(const Object& audio, int64_t channels)
    {
        if (channels == 1)
            return "Mono;f;";
        if (channels == 2)
            return "Stereo;f;";
        if (channels == 6 && !IntegersKey(audio, "ChannelLayout").empty())
            return "5.1 Broadcast (L R C LFE Ls Rs);f;";
        return std::to_string(channels) + " Channels;d;";
    }

    // Why AAC cannot take this sound, or empty when it can.
    std::string CheckAacFits(WireClient& client, int64_t channels, int64_t sampleRate)
    {
        const std::string k = "inAudioCodecData.";
        for (const auto& item : AskList(client, "GetQuicktimeExportAudioCodecs"))
        {
            auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr;
            if (!record || uint32_t(IntegerKey(*record, k + "codecID")) != 0x61616320u)
                continue;
            auto rate = [&](const std::string& key)
            {
                auto value = GetVariantInObject(*record, (k + key).c_str());
                auto* d = value ? boost::any_cast<double>(value.get()) : nullptr;
                return d ? *d : 0.0;
            };
            const double low = rate("supportedSampleRateMin"), high = rate("supportedSampleRateMax");
            int64_t most = 0;
            for (int64_t tag : IntegersKey(*record, k + "audioChannelsArray"))
                most = std::max(most, tag & 0xFFFF); // a layout tag's low half counts its channels
            if (double(sampleRate) < low || double(sampleRate) > high)
                return "AAC takes " + std::to_string(std::llround(low)) + " to " +
                       std::to_string(std::llround(high)) + " Hz; the sound is at " +
                       std::to_string(sampleRate) + " Hz";
            if (most > 0 && channels > most)
                return "AAC takes at most " + std::to_string(most) + " channels; the sound has " +
                       std::to_string(channels);
            return std::string();
        }
        return "the server has no AAC encoder";
    }

    // A WAVE file of 32-bit float samples, interleaved.
    static bool WriteFloatWav(const std::string& path, const std::vector<float>& samples, uint16_t channels,
                              uint32_t rate)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        auto put32 = [&](uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                out.put(char((v >> (8 * i)) & 0xFF));
        };
        auto put16 = [&](uint16_t v)
        {
            out.put(char(v & 0xFF));
            out.put(char(v >> 8));
        };
        uint64_t dataBytes = uint64_t(samples.size()) * 4;
        if (dataBytes > 0xFFFFFF00u)
            return false;
        uint32_t frameCount = channels ? uint32_t(samples.size() / channels) : 0;
        out.write("RIFF", 4);
        put32(uint32_t(4 + 26 + 12 + 8 + dataBytes));
        out.write("WAVE", 4);
        out.write("fmt ", 4);
        put32(18);
        put16(3); // IEEE float
        put16(channels);
        put32(rate);
        put32(rate * channels * 4);
        put16(uint16_t(channels * 4));
        put16(32);
        put16(0);
        out.write("fact", 4);
        put32(4);
        put32(frameCount);
        out.write("data", 4);
        put32(uint32_t(dataBytes));
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(dataBytes));
        return bool(out);
    }

    CommandLine mLine;
    const char* mArgv0;
    std::unique_ptr<LogFile> mLog;
    std::unique_ptr<ServerProcess> mServer;
};
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, OnTerminatingSignal);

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

    std::unique_ptr<Run> run;
    try
    {
        run = std::make_unique<Run>(std::move(line), argv[0]);
        return run->Execute();
    }
    catch (const Failure& e)
    {
        std::cerr << "kestrel-client: " << e.what() << "\n";
        std::string log = run ? run->CapturedLog() : std::string();
        if (!log.empty())
            std::cerr << "--- server log ---\n" << log << (log.back() == '\n' ? "" : "\n") << "---\n";
        return e.Code();
    }
    catch (const std::exception& e)
    {
        std::cerr << "kestrel-client: " << e.what() << "\n";
        return kServerFailed;
    }
}
