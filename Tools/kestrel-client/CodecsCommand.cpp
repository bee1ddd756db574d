// codecs: the export codecs the server offers, one line each with their limits and capabilities.
#include "kestrel-client/Commands.h"
#include "kestrel-client/Replies.h"

#include <cstdio>
#include <utility>

namespace KestrelClient
{
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::Object;

namespace
{
// Text that fills the column still gets one space, so it never runs into the next one. At width
// 24, a 10-byte name gets 14 spaces and a 30-byte name gets one.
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
        // The range test guards the table of six names: 4 prints as "deep 24", while 7 or a
        // negative value prints as its number.
        depths += depth >= 0 && depth < 6 ? kDepthNames[depth] : std::to_string(depth);
    }
    std::string line =
        FourCCText(IntegerKey(record, k + "subType")) + "  " + Padded(StringKey(record, k + "name"), 24) +
        "vendor " + FourCCText(IntegerKey(record, k + "vendor")) + "  depths " +
        (depths.empty() ? "none" : depths) + "  min " + std::to_string(IntegerKey(record, k + "minWidth")) +
        "x" + std::to_string(IntegerKey(record, k + "minHeight"));
    // One positive limit is enough to print both, so a width of 1920 with a height of 0 reads "max
    // 1920x0". With neither, the part is left out.
    if (IntegerKey(record, k + "maxWidth") > 0 || IntegerKey(record, k + "maxHeight") > 0)
        line += "  max " + std::to_string(IntegerKey(record, k + "maxWidth")) + "x" +
                std::to_string(IntegerKey(record, k + "maxHeight"));
    const std::pair<const char*, const char*> kFlags[] = {
        {"canDelta", "temporal"},    {"doesReorder", "reorders"}, {"canSetDataRate", "data rate"},
        {"canDoQuality", "quality"}, {"hasSetup", "settings"},    {"supports8BitGrayscale", "grayscale"}};
    // Words appear in the table's order, and only for capabilities the record sets, so a further
    // flag needs just another pair above.
    for (const auto& [key, word] : kFlags)
        if (BoolKey(record, k + key))
            line += std::string("  ") + word;
    if (BoolKey(record, k + "codecSupportsYUVPixelFormat"))
    {
        auto format = static_cast<uint64_t>(IntegerKey(record, k + "codecPixelFormat"));
        // Starts as the number and is replaced when the table knows the code: 5 becomes "v210",
        // while 7 stays "7".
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
    // Prints whole hertz, rounded: 44100.0 gives "44100", where std::to_string would add six
    // decimals.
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
        // A tag without a name here is printed in decimal, so a layout the client does not know
        // still shows up in the line.
        layouts += tag == 0x640001 ? "mono" : tag == 0x650002 ? "stereo" : "layout " + std::to_string(tag);
    }
    // Gives 0 when the key is missing or holds anything but a double; an integer is not converted.
    auto doubleKey = [&](const std::string& key)
    {
        auto value = GetVariantInObject(record, key.c_str());
        auto* d = value ? boost::any_cast<double>(value.get()) : nullptr;
        return d ? *d : 0.0;
    };
    double low = doubleKey(k + "supportedSampleRateMin");
    double high = doubleKey(k + "supportedSampleRateMax");
    // Equal limits are printed as a single rate, "48000 Hz", and different ones as a range,
    // "8000-48000 Hz". If both are missing they are equal at 0, and the line says "0 Hz".
    std::string line = FourCCText(IntegerKey(record, k + "codecID")) + "  " +
                       Padded(StringKey(record, k + "codecName"), 24) +
                       (low == high ? rate(low) : rate(low) + "-" + rate(high)) + " Hz  " +
                       (layouts.empty() ? "no layouts" : layouts);
    if (BoolKey(record, k + "hasSetup"))
        line += "  settings";
    return line;
}
} // namespace

int CodecsCommand(ClientSession& session)
{
    // Both lists are fetched before anything is printed, so a Failure from either request leaves
    // stdout without half a listing.
    auto video = session.AskList("GetQuicktimeExportVideoCodecs");
    auto audio = session.AskList("GetQuicktimeExportAudioCodecs");
    std::cout << "Video codecs (" << video.size() << "):\n";
    // An entry that is null or not an object is skipped, though the count in the heading includes
    // it. The same holds for the audio list.
    for (const auto& item : video)
        if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
            std::cout << "  " << DescribeVideoCodec(*record) << "\n";
    std::cout << "Audio codecs (" << audio.size() << "):\n";
    for (const auto& item : audio)
        if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
            std::cout << "  " << DescribeAudioCodec(*record) << "\n";
    // Hands the listing over now, before the session goes on to wait for the server's exit.
    std::cout << std::flush;
    return kSucceeded;
}
} // namespace KestrelClient
