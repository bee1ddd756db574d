// info: a movie's properties as the server reads them, a key per line.
#include "kestrel-client/Commands.h"
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/Replies.h"

namespace KestrelClient
{
using tarncore::serialization::Object;

namespace
{
// One part of the movie's properties, a key per line; four-character codes as their characters.
void PrintPart(const Object& properties, const char* part)
{
    auto found = properties.find(part);
    auto* fields =
        found != properties.end() && found->second ? boost::any_cast<Object>(found->second.get()) : nullptr;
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
} // namespace

int InfoCommand(ClientSession& session)
{
    std::optional<OpenedMovie> opened = session.OpenMovie();
    if (!opened)
        return kErrorReply;
    std::cout << "movie: " << opened->path << "\n"
              << "identifier: " << opened->id << "\n";
    if (opened->parts)
        for (const char* part : {"Video", "Audio", "Timecode"})
            PrintPart(*opened->parts, part);
    std::cout << std::flush;
    session.CloseMovie(opened->id);
    return kSucceeded;
}
} // namespace KestrelClient
