// kestrel-client: starts KestrelServer as its own link manager, learns where the server listens from its
// registration, runs one command over the protocol, disconnects (which ends the server) and reports.
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/PngWriter.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"
#include "tarncore/Guid.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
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

const char* kUsage =
    R"(Usage: kestrel-client [OPTIONS] call METHOD [ARG-JSON ...]
       kestrel-client [OPTIONS] notify METHOD [ARG-JSON ...]
       kestrel-client [OPTIONS] status
       kestrel-client [OPTIONS] codecs
       kestrel-client [OPTIONS] info FILE
       kestrel-client [OPTIONS] audio FILE --out WAV
       kestrel-client [OPTIONS] frames FILE --format F --out DIR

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
    std::string file; // info, audio
    std::string out;  // audio, frames
    std::string format; // frames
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
            throw UsageError("frames writes the RGB formats ARGB, BGRA and AR15, not \"" + line.format + "\"");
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

    // The "value" array of a catalogue request; throws Failure for anything else.
    Array AskList(WireClient& client, const char* method)
    {
        uint64_t msgid = client.SendRequest(method, Array());
        auto reply = AwaitReply(client, msgid, method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(method) + ": " + DescribeError(reply.error));
        auto* object = boost::any_cast<Object>(&reply.result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* list = value ? boost::any_cast<Array>(value.get()) : nullptr;
        if (!list)
            throw Failure(kServerFailed,
                          std::string("unexpected reply to ") + method + ": " + FormatJson(reply.result));
        return *list;
    }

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
        uint64_t msgid = client.SendRequest(method, params);
        auto reply = AwaitReply(client, msgid, method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(method) + ": " + DescribeError(reply.error));
        auto* object = boost::any_cast<Object>(&reply.result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* record = value ? boost::any_cast<Object>(value.get()) : nullptr;
        if (!record)
            throw Failure(kServerFailed,
                          std::string("unexpected reply to ") + method + ": " + FormatJson(reply.result));
        return *record;
    }

    // One part of the movie's properties, a key per line; four-character codes as their characters.
    static void PrintPart(const Object& properties, const char* part)
    {
        auto found = properties.find(part);
        auto* fields = found != properties.end() && found->second ? boost::any_cast<Object>(found->second.get()) : nullptr;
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
        std::error_code error;
        std::string path = std::filesystem::absolute(mLine.file, error).string();
        if (error)
            path = mLine.file;
        Object result = AskObject(client, "OpenMovieFromFile",
                                  Array{MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
        auto code = GetVariantInObject(result, "ImporterSDKErrorResult");
        if (code)
        {
            auto* number = boost::any_cast<int64_t>(code.get());
            std::cerr << "kestrel-client: " << path << " could not be opened: import result "
                      << (number ? std::to_string(*number) : FormatJson(*code)) << "\n";
            return kErrorReply;
        }
        auto id = GetVariantInObject(result, "MovieIdentifier");
        auto* idText = id ? boost::any_cast<std::string>(id.get()) : nullptr;
        if (!idText)
            throw Failure(kServerFailed, "unexpected reply to OpenMovieFromFile: " + FormatJson(result));
        std::cout << "movie: " << path << "\n" << "identifier: " << *idText << "\n";
        auto properties = GetVariantInObject(result, "MovieProperties");
        auto* parts = properties ? boost::any_cast<Object>(properties.get()) : nullptr;
        if (parts)
            for (const char* part : {"Video", "Audio", "Timecode"})
                PrintPart(*parts, part);
        std::cout << std::flush;

        const char* close = "CloseMovie";
        uint64_t msgid = client.SendRequest(close, Array{MakeValue(*idText)});
        auto reply = AwaitReply(client, msgid, close, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(close) + ": " + DescribeError(reply.error));
        return kSucceeded;
    }

    // The "value" integer of a request's reply; throws Failure for anything else.
    int64_t AskInteger(WireClient& client, const char* method, const Array& params)
    {
        uint64_t msgid = client.SendRequest(method, params);
        auto reply = AwaitReply(client, msgid, method, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(method) + ": " + DescribeError(reply.error));
        auto* object = boost::any_cast<Object>(&reply.result);
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* number = value ? boost::any_cast<int64_t>(value.get()) : nullptr;
        if (!number)
            throw Failure(kServerFailed,
                          std::string("unexpected reply to ") + method + ": " + FormatJson(reply.result));
        return *number;
    }

    int Audio(WireClient& client)
    {
        std::error_code error;
        std::string path = std::filesystem::absolute(mLine.file, error).string();
        if (error)
            path = mLine.file;
        Object result = AskObject(client, "OpenMovieFromFile",
                                  Array{MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
        if (auto code = GetVariantInObject(result, "ImporterSDKErrorResult"))
        {
            auto* number = boost::any_cast<int64_t>(code.get());
            std::cerr << "kestrel-client: " << path << " could not be opened: import result "
                      << (number ? std::to_string(*number) : FormatJson(*code)) << "\n";
            return kErrorReply;
        }
        auto id = GetVariantInObject(result, "MovieIdentifier");
        auto* idText = id ? boost::any_cast<std::string>(id.get()) : nullptr;
        auto properties = GetVariantInObject(result, "MovieProperties");
        auto* parts = properties ? boost::any_cast<Object>(properties.get()) : nullptr;
        if (!idText || !parts)
            throw Failure(kServerFailed, "unexpected reply to OpenMovieFromFile: " + FormatJson(result));
        auto audioPart = GetVariantInObject(*parts, "Audio");
        auto* audio = audioPart ? boost::any_cast<Object>(audioPart.get()) : nullptr;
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
            int64_t got = AskInteger(client, "GetMovieAudio", Array{MakeValue(*idText), MakeValue(block)});
            std::string file = "/dev/shm/tether-" + block;
            std::vector<char> bytes;
            {
                std::ifstream in(file, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::filesystem::remove(file, error);
            if (got <= 0 || bytes.size() != size_t(got) * size_t(channels) * 4)
                throw Failure(kServerFailed, "GetMovieAudio answered " + std::to_string(got) + " with a block of " +
                                                 std::to_string(bytes.size()) + " bytes");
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

        const char* close = "CloseMovie";
        uint64_t msgid = client.SendRequest(close, Array{MakeValue(*idText)});
        auto reply = AwaitReply(client, msgid, close, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(close) + ": " + DescribeError(reply.error));
        return kSucceeded;
    }

    int Frames(WireClient& client)
    {
        std::error_code error;
        std::string path = std::filesystem::absolute(mLine.file, error).string();
        if (error)
            path = mLine.file;
        Object result = AskObject(client, "OpenMovieFromFile",
                                  Array{MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
        if (auto code = GetVariantInObject(result, "ImporterSDKErrorResult"))
        {
            auto* number = boost::any_cast<int64_t>(code.get());
            std::cerr << "kestrel-client: " << path << " could not be opened: import result "
                      << (number ? std::to_string(*number) : FormatJson(*code)) << "\n";
            return kErrorReply;
        }
        auto id = GetVariantInObject(result, "MovieIdentifier");
        auto* idText = id ? boost::any_cast<std::string>(id.get()) : nullptr;
        auto properties = GetVariantInObject(result, "MovieProperties");
        auto* parts = properties ? boost::any_cast<Object>(properties.get()) : nullptr;
        auto videoPart = parts ? GetVariantInObject(*parts, "Video") : nullptr;
        auto* video = videoPart ? boost::any_cast<Object>(videoPart.get()) : nullptr;
        if (!idText || !video)
            throw Failure(kServerFailed, "unexpected reply to OpenMovieFromFile: " + FormatJson(result));
        const int64_t width = IntegerKey(*video, "Width"), height = IntegerKey(*video, "Height");
        const int64_t sampleSize = IntegerKey(*video, "SampleSize"), duration = IntegerKey(*video, "Duration");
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
        const uint32_t fourcc = mLine.format == "ARGB" ? 0x41524742u : mLine.format == "BGRA" ? 0x42475241u : 0x41523135u;
        const uint32_t formatProperties = deep ? 0x0004148Fu : 0x00041488u;
        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(fourcc));
        pixelFormat["properties"] = MakeValue(int64_t(formatProperties));
        const int64_t count = (duration + sampleSize - 1) / sampleSize;
        for (int64_t n = 0; n < count; ++n)
        {
            std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            int64_t got = AskInteger(client, "GetMovieVideo",
                                     Array{MakeValue(*idText), MakeValue(block), MakeValue(n * sampleSize),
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
                    auto to8 = [](uint16_t v) { return uint8_t((std::min<uint32_t>(v, 32768u) * 255u + 16384u) / 32768u); };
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

        const char* close = "CloseMovie";
        uint64_t msgid = client.SendRequest(close, Array{MakeValue(*idText)});
        auto reply = AwaitReply(client, msgid, close, mLine.replyTimeoutSeconds);
        if (!reply.errorIsNil)
            throw Failure(kErrorReply, std::string(close) + ": " + DescribeError(reply.error));
        return kSucceeded;
    }

    // A WAVE file of 32-bit float samples, interleaved.
    static bool WriteFloatWav(const std::string& path, const std::vector<float>& samples, uint16_t channels,
                              uint32_t rate)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        auto put32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.put(char((v >> (8 * i)) & 0xFF));
        };
        auto put16 = [&](uint16_t v) {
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
