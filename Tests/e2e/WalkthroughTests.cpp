// The walk-through sessions of docs/PROTOCOL.md, run as they are written against the server: every request
// and notification is sent with the message id shown, every reply shown must be the reply that comes, and
// the blocks, fixture movies and written files the transcript names are made, taken and probed.
//
// A session is every ```json block that follows a "<!-- walkthrough NAME -->" line. The block holds JSON
// values one after another: msgpack-rpc messages, and the client's own steps ["ffmpeg", ...],
// ["publish", ...], ["take", ...], ["absent", ...] and ["ffprobe", ...]. Placeholders are "<name>" inside
// strings: "<dir>" is the session's folder; any other name is bound when first met, to a fresh Guid in what
// the client sends and to what the server sent in a reply.
#include "ExportClient.h"
#include "MovieFixtures.h"
#include "ServerHarness.h"

#include "kestrel-client/JsonValue.h"
#include "tarnmarshal/WireCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

// MarkNulls writes this key and IsNil looks for it; both must use the same one.
const char* const kNilKey = "$nil"; // stands for a JSON null, which the value tree cannot hold

// One top-level JSON value of a session: an array that is either a message or a client step, told
// apart by its first element in TranscriptRunner::Run.
struct Step
{
    int line = 0; // in PROTOCOL.md, from 1
    boost::any value;
};

// One session with its steps in document order. Steps from several blocks under the same name are
// joined here.
struct Transcript
{
    std::string name;
    std::vector<Step> steps;
};

std::string ProtocolPath()
{
    return std::string(KESTREL_SOURCE_DIR) + "/docs/PROTOCOL.md";
}

// The JSON text with every null outside strings replaced by {"$nil": true}.
std::string MarkNulls(const std::string& text)
{
    // Works on the text before parsing, since the parsed tree has no place for a null. For example
    // [1, 7, null, "null"] becomes [1, 7, {"$nil": true}, "null"]: the quoted word stays as it is.
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            out += c;
            // An escaped character is copied along with its backslash, so the \" in "a\"b" does
            // not end the string.
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        if (text.compare(i, 4, "null") == 0)
        {
            out += std::string("{\"") + kNilKey + "\": true}";
            // Together with the loop's own ++i this steps over the four letters of null.
            i += 3;
            continue;
        }
        out += c;
    }
    return out;
}

// True for just the object that MarkNulls puts in place of a null: one key, and that key kNilKey.
bool IsNil(const boost::any& value)
{
    const auto* object = boost::any_cast<Object>(&value);
    return object && object->size() == 1 && object->count(kNilKey);
}

// Splits a block into its top-level JSON values, each with the line it starts on.
void SplitValues(const std::vector<std::string>& lines, int firstLine, std::vector<Step>& out)
{
    // Collects characters until the bracket depth is back to 0 outside a string, then parses what
    // it has. In [0, 1, "a]"] the bracket inside the string is not counted, so the value ends at
    // the last one. Values need no separator and may span lines.
    std::string text;
    int depth = 0, startLine = 0;
    bool inString = false;
    for (size_t n = 0; n < lines.size(); ++n)
    {
        const std::string& line = lines[n];
        for (size_t i = 0; i < line.size(); ++i)
        {
            const char c = line[i];
            // Blanks between values are dropped, so they neither start a value nor set its line
            // number. Inside a value they are kept.
            if (depth == 0 && !inString && (c == ' ' || c == '\t'))
                continue;
            if (depth == 0 && text.empty())
                startLine = firstLine + int(n);
            text += c;
            if (inString)
            {
                if (c == '\\' && i + 1 < line.size())
                    text += line[++i];
                else if (c == '"')
                    inString = false;
            }
            else if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}')
                --depth;
            if (depth == 0 && !inString)
            {
                // The nulls are marked here, one value at a time, so startLine still refers to the
                // document and not to the rewritten text.
                out.push_back({startLine, KestrelClient::ParseJson(MarkNulls(text))});
                text.clear();
            }
        }
        if (!text.empty())
            text += '\n';
    }
    // Text left over means a bracket or string was never closed. Throwing makes ReadTranscripts
    // fail as a whole, so a broken session is reported and not run in part.
    if (!text.empty())
        throw KestrelClient::JsonError("unfinished value from line " + std::to_string(startLine));
}

// Goes through the document line by line in two states, inside a block or outside. A marker line
// sets pending, the next ```json fence opens the block, and the closing fence hands its lines to
// SplitValues. Prose may stand between marker and fence. A file that cannot be opened gives an
// empty list, not an exception.
std::vector<Transcript> ReadTranscripts()
{
    std::ifstream in(ProtocolPath());
    std::vector<Transcript> transcripts;
    std::string line, pending;
    std::vector<std::string> block;
    bool inBlock = false;
    int number = 0, blockStart = 0;
    const std::regex marker(R"(^<!-- walkthrough ([a-z0-9-]+) -->\s*$)");
    while (std::getline(in, line))
    {
        ++number;
        std::smatch m;
        if (inBlock)
        {
            if (line.rfind("```", 0) == 0)
            {
                inBlock = false;
                // A name met before gets the new steps appended to its session, so a session can
                // be split over several blocks with prose between them.
                auto found = std::find_if(transcripts.begin(), transcripts.end(),
                                          [&](const Transcript& t) { return t.name == pending; });
                if (found == transcripts.end())
                    found = transcripts.insert(transcripts.end(), Transcript{pending, {}});
                SplitValues(block, blockStart, found->steps);
                // The name is used up by one block: a later ```json block without its own marker
                // is ignored.
                pending.clear();
            }
            else
                block.push_back(line);
        }
        else if (std::regex_match(line, m, marker))
            pending = m[1];
        else if (!pending.empty() && line.rfind("```json", 0) == 0)
        {
            inBlock = true;
            block.clear();
            blockStart = number + 1;
        }
    }
    return transcripts;
}

// Supplies the parameters for the Walkthrough tests and so runs outside any test body, where an
// exception would not be reported as a test failure. The names are collected only after the whole
// document was read, so on an error "unreadable" is the sole entry.
std::vector<std::string> TranscriptNames()
{
    std::vector<std::string> names;
    try
    {
        for (const Transcript& t : ReadTranscripts())
            names.push_back(t.name);
    }
    catch (const std::exception&)
    {
        names.push_back("unreadable"); // the test of that name reports the parse failure
    }
    return names;
}

// The reference form of any_cast throws on another type. The result points into the given value
// and is valid only as long as that value lives.
const Array& AsArray(const boost::any& value)
{
    return boost::any_cast<const Array&>(value);
}

const std::string& AsString(const boost::any& value)
{
    return boost::any_cast<const std::string&>(value);
}

// The same number may be held as signedness the transcript parser chose or as the one that came
// over the wire, so both count as integers.
bool IsInteger(const boost::any& v)
{
    return v.type() == typeid(int64_t) || v.type() == typeid(uint64_t);
}

// An integer of either signedness as one comparable number.
__int128 Wide(const boost::any& v)
{
    // The 128-bit type holds the full range of both, so -1 and 18446744073709551615 stay
    // different, as they would not after a cast to uint64_t. A value of any other type throws in
    // the last line.
    if (const auto* u = boost::any_cast<uint64_t>(&v))
        return __int128(*u);
    return __int128(boost::any_cast<int64_t>(v));
}

// Plays one session over one connection. The steps share mBound, so a name bound by one step has
// the same value in all later ones, and steps must run in document order. The server is held by
// reference and must outlive the runner.
class TranscriptRunner
{
public:
    explicit TranscriptRunner(ServerUnderTest& server) : mServer(server), mClient(server.Connect())
    {
        // Bound before any step runs; otherwise Substitute would treat "dir" as an unknown name
        // and give it a Guid.
        mBound["dir"] = mFolder.Path();
    }
    // Has to be checked before Run, which uses mClient without a test for null.
    bool Connected() const { return mClient != nullptr && !mFolder.Path().empty(); }

    void Run(const Step& step)
    {
        // Adds the document line and the step to every failure reported from here down, including
        // those in the nested Match calls.
        SCOPED_TRACE("PROTOCOL.md line " + std::to_string(step.line) + ": " +
                     KestrelClient::FormatJson(step.value));
        const Array& message = AsArray(step.value);
        ASSERT_FALSE(message.empty());
        const boost::any& head = *message[0];
        if (head.type() == typeid(std::string))
            return RunClientStep(AsString(head), message);
        ASSERT_TRUE(IsInteger(head));
        // The msgpack-rpc kinds: 0 is a request [0, id, method, params], 1 a response [1, id,
        // error, result] and 2 a notification [2, method, params].
        switch (int(Wide(head)))
        {
        case 0:
            ASSERT_EQ(message.size(), 4u);
            // Encoded by hand because SendRequest returns an id of its own, while the transcript
            // fixes the id that its response step will ask for. The value made by Outgoing lives
            // until the end of the statement, so the reference AsArray takes from it is valid
            // during the call.
            mClient->SendRaw(wire::EncodeRequest(uint64_t(Wide(*message[1])), AsString(*message[2]),
                                                 AsArray(Outgoing(*message[3]))));
            return;
        case 2:
            ASSERT_EQ(message.size(), 3u);
            mClient->SendNotification(AsString(*message[1]), AsArray(Outgoing(*message[2])));
            return;
        case 1:
            return CheckResponse(message);
        default:
            FAIL() << "not a message kind a transcript holds";
        }
    }

private:
    // "<name>" parts replaced by their values; an unbound name in what the client sends is a fresh Guid.
    std::string Substitute(const std::string& text)
    {
        static const std::regex placeholder("<([a-z0-9-]+)>");
        std::string out;
        auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
        // End of the last placeholder copied. With dir bound to /tmp/x, "<dir>/a.mov" gives an
        // empty prefix, then /tmp/x, and the return adds "/a.mov". Inserted values are not
        // searched for placeholders again.
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it)
        {
            out += text.substr(last, size_t(it->position()) - last);
            const std::string name = (*it)[1];
            if (!mBound.count(name))
                mBound[name] = NewGuid();
            out += mBound[name];
            last = size_t(it->position() + it->length());
        }
        return out + text.substr(last);
    }

    // Builds a copy of the tree with the placeholders in its strings replaced; the step itself is
    // left unchanged. Map keys are copied as they are, and numbers and booleans pass through.
    boost::any Outgoing(const boost::any& value)
    {
        if (const auto* s = boost::any_cast<std::string>(&value))
            return Substitute(*s);
        if (const auto* a = boost::any_cast<Array>(&value))
        {
            Array out;
            for (const auto& item : *a)
                out.push_back(MakeValue(Outgoing(*item)));
            return out;
        }
        if (const auto* o = boost::any_cast<Object>(&value))
        {
            Object out;
            for (const auto& [key, item] : *o)
                out[key] = MakeValue(Outgoing(*item));
            return out;
        }
        return value;
    }

    // Compares what the transcript shows with what came; a string that is one unbound placeholder takes
    // the value that came.
    void Match(const boost::any& want, const boost::any& got, const std::string& where)
    {
        if (const auto* s = boost::any_cast<std::string>(&want))
        {
            std::smatch m;
            static const std::regex whole("^<([a-z0-9-]+)>$");
            const auto* text = boost::any_cast<std::string>(&got);
            // Must come before Substitute, which would bind the unknown name to a fresh Guid and
            // make the comparison fail. If the transcript shows "<movie>" and "ab12" came, movie
            // is "ab12" from now on, and a later reply showing "<movie>" must hold the same text.
            if (std::regex_match(*s, m, whole) && !mBound.count(m[1]) && text)
            {
                mBound[m[1]] = *text;
                return;
            }
            ASSERT_TRUE(text) << where << ": a string expected, " << DescribeValue(got) << " came";
            EXPECT_EQ(*text, Substitute(*s)) << where;
            return;
        }
        // Signedness is ignored here, but the kind of number is not: an integer in the transcript
        // does not accept a double in the reply.
        if (IsInteger(want))
        {
            ASSERT_TRUE(IsInteger(got))
                << where << ": an integer expected, " << DescribeValue(got) << " came";
            EXPECT_TRUE(Wide(want) == Wide(got))
                << where << ": " << DescribeValue(want) << " expected, " << DescribeValue(got) << " came";
            return;
        }
        if (const auto* d = boost::any_cast<double>(&want))
        {
            const auto* gotDouble = boost::any_cast<double>(&got);
            ASSERT_TRUE(gotDouble) << where << ": a double expected, " << DescribeValue(got) << " came";
            // Accepts a difference of a few units in the last place, not an arbitrary tolerance.
            EXPECT_DOUBLE_EQ(*gotDouble, *d) << where;
            return;
        }
        if (const auto* b = boost::any_cast<bool>(&want))
        {
            const auto* gotBool = boost::any_cast<bool>(&got);
            ASSERT_TRUE(gotBool) << where << ": a bool expected, " << DescribeValue(got) << " came";
            EXPECT_EQ(*gotBool, *b) << where;
            return;
        }
        if (const auto* a = boost::any_cast<Array>(&want))
        {
            const auto* gotArray = boost::any_cast<Array>(&got);
            ASSERT_TRUE(gotArray) << where << ": an array expected, " << DescribeValue(got) << " came";
            // The sizes must agree before the loop, which indexes both arrays with the same i.
            ASSERT_EQ(gotArray->size(), a->size()) << where << ": " << DescribeValue(got) << " came";
            // A failed ASSERT in a nested call returns from that call only, so the remaining
            // elements are still compared and one run shows all the differences.
            for (size_t i = 0; i < a->size(); ++i)
                Match(*(*a)[i], *(*gotArray)[i], where + "[" + std::to_string(i) + "]");
            return;
        }
        const auto& o = boost::any_cast<const Object&>(want);
        const auto* gotObject = boost::any_cast<Object>(&got);
        ASSERT_TRUE(gotObject) << where << ": a map expected, " << DescribeValue(got) << " came";
        // Maps are compared in both directions: this loop finds keys the transcript lacks, the
        // next one those the reply lacks. A field newly added to a reply therefore fails the
        // session until the document shows it.
        for (const auto& [key, item] : *gotObject)
            EXPECT_TRUE(o.count(key))
                << where << ": the reply has \"" << key << "\" = " << DescribeValue(*item)
                << ", which the transcript does not show";
        for (const auto& [key, item] : o)
        {
            auto found = gotObject->find(key);
            // EXPECT with a separate check, not ASSERT, so that one missing key does not hide
            // differences in the others.
            EXPECT_NE(found, gotObject->end()) << where << ": \"" << key << "\" is missing from the reply";
            if (found != gotObject->end())
                Match(*item, *found->second, where + "." + key);
        }
    }

    void CheckResponse(const Array& message)
    {
        ASSERT_EQ(message.size(), 4u);
        const uint64_t id = uint64_t(Wide(*message[1]));
        // Asks for the reply by its id, so the response step has to use the id of an earlier
        // request in the session.
        auto read = mClient->ReadResponse(id, std::chrono::seconds(60));
        ASSERT_EQ(read.status, KestrelClient::WireClient::ReadStatus::Message)
            << "no reply " << id << ": " << read.problem << "; log:\n"
            << mServer.Log();
        // Nil is compared through the flags of the message, since the value tree has no nil for
        // Match to compare. For [1, 7, null, {...}] the error must be nil and just the result goes
        // on to Match.
        const bool wantNilError = IsNil(*message[2]);
        ASSERT_EQ(read.message.errorIsNil, wantNilError) << DescribeValue(read.message.error);
        if (!wantNilError)
            Match(*message[2], read.message.error, "error");
        const bool wantNilResult = IsNil(*message[3]);
        ASSERT_EQ(read.message.resultIsNil, wantNilResult) << DescribeValue(read.message.result);
        if (!wantNilResult)
            Match(*message[3], read.message.result, "result");
    }

    void RunClientStep(const std::string& kind, const Array& step)
    {
        if (kind == "ffmpeg")
        {
            ASSERT_EQ(step.size(), 2u);
            // The arguments are inserted unquoted, so one string can hold a whole ffmpeg command
            // line. -y overwrites an existing file without asking, and the redirected input keeps
            // ffmpeg from reading the test's own stdin.
            ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y " +
                                      Substitute(AsString(*step[1])) + " </dev/null"),
                      0);
        }
        else if (kind == "publish")
        {
            ASSERT_EQ(step.size(), 3u);
            ASSERT_TRUE(Publish(Substitute(AsString(*step[1])),
                                BlockBytes(boost::any_cast<const Object&>(*step[2]))));
        }
        else if (kind == "take")
        {
            ASSERT_EQ(step.size(), 3u);
            CheckTakenBlock(Substitute(AsString(*step[1])), boost::any_cast<const Object&>(*step[2]));
        }
        else if (kind == "absent")
        {
            ASSERT_EQ(step.size(), 2u);
            // The name should be one that an earlier step has bound: an unbound one becomes a
            // fresh Guid, which no block carries.
            EXPECT_FALSE(std::filesystem::exists("/dev/shm/tether-" + Substitute(AsString(*step[1]))));
        }
        else if (kind == "ffprobe")
        {
            ASSERT_EQ(step.size(), 3u);
            // The path is quoted as a single argument, unlike the ffmpeg string above.
            const std::string text =
                ImportTest::CommandOutput("ffprobe -v error -of json -show_streams " +
                                          ImportTest::Quoted(Substitute(AsString(*step[1]))));
            boost::any probed;
            // The output gets the same null marking as the document, so both sides of the
            // comparison have the same form.
            ASSERT_NO_THROW(probed = KestrelClient::ParseJson(MarkNulls(text))) << text;
            MatchSubset(*step[2], probed, "ffprobe");
        }
        else
            FAIL() << "unknown client step " << kind;
    }

    // Only the keys the transcript shows are compared (ffprobe tells much more).
    void MatchSubset(const boost::any& want, const boost::any& got, const std::string& where)
    {
        // An empty object in the transcript accepts any object, since just the keys shown are
        // looked up.
        if (const auto* o = boost::any_cast<Object>(&want))
        {
            const auto* gotObject = boost::any_cast<Object>(&got);
            ASSERT_TRUE(gotObject) << where;
            for (const auto& [key, item] : *o)
            {
                auto found = gotObject->find(key);
                ASSERT_NE(found, gotObject->end())
                    << where << ": no \"" << key << "\" in " << DescribeValue(got);
                MatchSubset(*item, *found->second, where + "." + key);
            }
            return;
        }
        if (const auto* a = boost::any_cast<Array>(&want))
        {
            const auto* gotArray = boost::any_cast<Array>(&got);
            ASSERT_TRUE(gotArray) << where;
            // Arrays must still have equal length: for a movie with two streams the transcript
            // needs two entries, though each may show a few keys only.
            ASSERT_EQ(gotArray->size(), a->size()) << where << ": " << DescribeValue(got);
            for (size_t i = 0; i < a->size(); ++i)
                MatchSubset(*(*a)[i], *(*gotArray)[i], where + "[" + std::to_string(i) + "]");
            return;
        }
        // Single values are compared as in replies, so a placeholder here can be bound or checked
        // too.
        Match(want, got, where);
    }

    // A missing key is recorded as a failure and read as 0, so the caller goes on and can report
    // further missing keys. A value that is not an integer throws in Wide.
    static int64_t Field(const Object& description, const char* key)
    {
        auto found = description.find(key);
        if (found == description.end())
        {
            ADD_FAILURE() << "the block description lacks \"" << key << "\"";
            return 0;
        }
        return int64_t(Wide(*found->second));
    }

    // The bytes of a block the transcript describes: a video frame with its header and a picture of rows
    // that differ, or planar float audio of tones.
    static std::vector<uint8_t> BlockBytes(const Object& description)
    {
        if (description.count("frame"))
        {
            const auto& f = boost::any_cast<const Object&>(*description.at("frame"));
            const int64_t height = Field(f, "height"), rowBytes = Field(f, "rowBytes");
            std::vector<uint8_t> pixels(size_t(Field(f, "dataSize")));
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = uint8_t(rowBytes > 0 ? (i % size_t(rowBytes)) + 3 * (i / size_t(rowBytes)) : i);
            // Checks the transcript's own numbers: its dataSize must be height times rowBytes.
            EXPECT_EQ(int64_t(pixels.size()), height * rowBytes);
            std::vector<uint8_t> block =
                FrameBlock(uint32_t(Field(f, "fourcc")), uint32_t(Field(f, "properties")),
                           int32_t(Field(f, "width")), int32_t(height), int32_t(rowBytes), pixels);
            const uint32_t num = uint32_t(Field(f, "parNumerator")),
                           den = uint32_t(Field(f, "parDenominator"));
            // FrameBlock is given no pixel aspect ratio, so it is written into the finished
            // header, low byte first: 258 becomes 2, 1, 0, 0. Offsets 28 and 32 are the ones
            // CheckTakenBlock reads and must change together with them.
            for (int i = 0; i < 4; ++i)
            {
                block[28 + size_t(i)] = uint8_t(num >> (8 * i));
                block[32 + size_t(i)] = uint8_t(den >> (8 * i));
            }
            return block;
        }
        // A description without "frame" must have "audio"; at() throws when it has neither.
        const auto& a = boost::any_cast<const Object&>(*description.at("audio"));
        return Bytes(
            ToneBlock(int(Field(a, "channels")), 0, uint64_t(Field(a, "samples")), int(Field(a, "rate"))));
    }

    // Takes the block as a client does (read, then remove the name) and checks what the transcript says of
    // it.
    static void CheckTakenBlock(const std::string& guid, const Object& description)
    {
        const std::string file = "/dev/shm/tether-" + guid;
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "no block " << file;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::error_code ignored;
        // Removed only after the bytes are in memory. From here on an "absent" step for the same
        // name passes.
        std::filesystem::remove(file, ignored);
        if (description.count("frame"))
        {
            const auto& f = boost::any_cast<const Object&>(*description.at("frame"));
            // Keeps the header reads below, which go up to byte 47, inside the buffer; a shorter
            // block ends the check here.
            ASSERT_GE(bytes.size(), 64u);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "FWVF");
            EXPECT_EQ(LE32(bytes, 4), 64u);
            const std::pair<const char*, size_t> fields[] = {
                {"fourcc", 8},    {"properties", 12},   {"width", 16},         {"height", 20},
                {"rowBytes", 24}, {"parNumerator", 28}, {"parDenominator", 32}};
            for (const auto& [key, at] : fields)
                EXPECT_EQ(int64_t(LE32(bytes, at)), Field(f, key)) << key;
            // A 64-bit size stored as two little-endian halves, the low one at 40 and the high one
            // at 44.
            const uint64_t dataSize = uint64_t(LE32(bytes, 40)) | (uint64_t(LE32(bytes, 44)) << 32);
            EXPECT_EQ(int64_t(dataSize), Field(f, "dataSize"));
            EXPECT_EQ(bytes.size(), 64 + dataSize);
            return;
        }
        const auto& a = boost::any_cast<const Object&>(*description.at("audio"));
        // Audio has no header, just 4 bytes per sample and channel: 2 channels of 1024 samples
        // make 8192 bytes. The sample values themselves are not compared.
        EXPECT_EQ(int64_t(bytes.size()), Field(a, "channels") * Field(a, "samples") * 4);
    }

    ServerUnderTest& mServer;
    std::unique_ptr<KestrelClient::WireClient> mClient;
    ImportTest::TempDir mFolder;
    // Placeholder names without their brackets, mapped to their values. An entry is not changed
    // once it is set.
    std::map<std::string, std::string> mBound;
};

// One test per session name. The inherited SetUp skips it when there is no server program.
class Walkthrough : public ServerProcessTest, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(Walkthrough, RunsAsWrittenAgainstTheServer)
{
    std::vector<Transcript> transcripts;
    // The parameter carries just the name, so the document is read again here. This is also where
    // a parse error surfaces for the "unreadable" entry.
    ASSERT_NO_THROW(transcripts = ReadTranscripts());
    auto found = std::find_if(transcripts.begin(), transcripts.end(),
                              [](const Transcript& t) { return t.name == GetParam(); });
    ASSERT_NE(found, transcripts.end());
    ASSERT_FALSE(found->steps.empty());
    // Each session gets a server of its own, so nothing carries over from another one. It is
    // declared before the runner and so destroyed after it.
    ServerUnderTest server(NamedServer("walkthrough " + GetParam()));
    TranscriptRunner runner(server);
    ASSERT_TRUE(runner.Connected());
    for (const Step& step : found->steps)
    {
        runner.Run(step);
        // An ASSERT inside Run leaves Run but not this loop. Later steps rely on names and replies
        // of earlier ones, so the session stops at a fatal failure, while a failed EXPECT lets it
        // go on.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(ProtocolDocument, Walkthrough, ::testing::ValuesIn(TranscriptNames()),
                         [](const ::testing::TestParamInfo<std::string>& info)
                         {
                             // gtest allows just letters, digits and underscores in a test name,
                             // so "open-movie" becomes "open_movie". The marker pattern admits no
                             // underscore, so two sessions cannot end up with the same name.
                             std::string name;
                             for (char c : info.param)
                                 name += std::isalnum(uint8_t(c)) ? c : '_';
                             return name;
                         });

// Needs no server. A document that is missing or has lost its markers would yield no Walkthrough
// tests at all and so no failure; the fixed list catches that. Names stand in order of first
// appearance, and a new session has to be added here.
TEST(WalkthroughDocument, HoldsItsSessions)
{
    std::vector<Transcript> transcripts;
    ASSERT_NO_THROW(transcripts = ReadTranscripts());
    std::vector<std::string> names;
    for (const Transcript& t : transcripts)
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"open-movie", "prores-export", "aac-export", "trim",
                                               "export-results"}));
}
} // namespace
} // namespace KestrelE2E
