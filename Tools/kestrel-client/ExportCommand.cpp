// export: a movie transcoded through the server the way the client application exports: the source's
// frames and sound fetched as blocks and handed to an export session, block for block.
#include "kestrel-client/Commands.h"
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/Replies.h"
#include "tarncore/Guid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <unistd.h>
#include <utility>

namespace KestrelClient
{
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

namespace
{
// What an export asks of the server.
const int64_t kTicksPerSecond = 254016000000LL;
const int64_t kExportQuality = 75;        // percent
const int64_t kExportPixelFormat = 8;     // 8-bit ARGB frames, as GetMovieVideo renders them here
// Used in two more places: as the lead the sound keeps over the frames, and as the buffer size
// named in the export settings.
const uint64_t kAudioBlockFrames = 32768; // the most GetMovieAudio delivers at a time

// Euclid's algorithm. Its one caller passes values of at least 1, so the result is at least 1 and
// can be divided by.
int64_t GreatestCommonDivisor(int64_t a, int64_t b)
{
    // The exchange puts the remainder in b and hands the old b to a: (2400, 100) becomes (100, 0)
    // and gives 100, so a rate of 2400/100 reduces to 24/1.
    while (b != 0)
        a = std::exchange(b, a % b);
    return a;
}

// Progress on stderr: one line rewritten in place on a terminal, a line per tenth otherwise.
class ProgressLine
{
public:
    // The kind of stderr is settled once, here. Show and End both follow it, so a redirected log
    // gets no carriage returns.
    explicit ProgressLine(int64_t total) : mTotal(total), mTerminal(::isatty(STDERR_FILENO) == 1) {}

    // Takes the count of frames the server says it has written, not the count sent to it. A total
    // of zero or less shows nothing, which also keeps the division below defined.
    void Show(int64_t done)
    {
        if (mTotal <= 0)
            return;
        // Clamped so that a count above the total stays at tenth 10. With 250 frames, 50 done is
        // tenth 2 and 74 done is still 2, so a log gets its next line at 75.
        const int64_t tenth = std::min<int64_t>(done, mTotal) * 10 / mTotal;
        if (mTerminal)
            std::cerr << "\rexporting: " << done << " of " << mTotal << " frames" << std::flush;
        else if (tenth > mShownTenth)
            std::cerr << "exporting: " << done << " of " << mTotal << " frames\n" << std::flush;
        // Kept at the highest tenth seen, so a count that falls back prints no line twice. It
        // starts at 0, so a log stays quiet until a tenth of the frames is done.
        mShownTenth = std::max(mShownTenth, tenth);
        mOpenLine = mTerminal;
    }
    void End()
    {
        // Only a terminal line is left without its newline. Clearing the flag afterwards makes a
        // second End do nothing.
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

// One audio block handed to the export whose answer is still to be read. ExportCommand finds the
// answer by msgid, clears the block away by its name, and uses count as the upper limit for the
// samples the answer may claim.
struct SentAudio
{
    uint64_t msgid;
    std::string block;
    uint64_t start;
    uint64_t count;
};

// A list that is absent or of another type gives an empty result, which ExportCommand takes as no
// limit; entries that are not objects are skipped. The values are compared exactly with the ticks
// per frame worked out there.
std::vector<int64_t> FixedFrameRates(const Object& codec)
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
std::string TrackLayoutText(const Object& audio, int64_t channels)
{
    if (channels == 1)
        return "Mono;f;";
    if (channels == 2)
        return "Stereo;f;";
    // Six channels without a known layout fall through to the last line and become "6
    // Channels;d;", since their speaker order is not known.
    if (channels == 6 && !IntegersKey(audio, "ChannelLayout").empty())
        return "5.1 Broadcast (L R C LFE Ls Rs);f;";
    return std::to_string(channels) + " Channels;d;";
}

// Why AAC cannot take this sound, or empty when it can.
std::string CheckAacFits(ClientSession& session, int64_t channels, int64_t sampleRate)
{
    // The first record with the AAC code decides: each path past the code check returns from
    // inside the loop. The last line is reached only when no record matches.
    const std::string k = "inAudioCodecData.";
    for (const auto& item : session.AskList("GetQuicktimeExportAudioCodecs"))
    {
        auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr;
        if (!record || uint32_t(IntegerKey(*record, k + "codecID")) != 0x61616320u)
            continue;
        // A bound that is absent or not a double reads as 0.0. The caller's sample rate is at
        // least 1, so a maximum read as 0.0 refuses the sound.
        auto rate = [&](const std::string& key)
        {
            auto value = GetVariantInObject(*record, (k + key).c_str());
            auto* d = value ? boost::any_cast<double>(value.get()) : nullptr;
            return d ? *d : 0.0;
        };
        const double low = rate("supportedSampleRateMin"), high = rate("supportedSampleRateMax");
        // Stays 0 when the codec lists no channel layouts, and the channel check below is then
        // skipped. Otherwise it is the largest count among the tags: 0x00650002 counts 2.
        int64_t most = 0;
        for (int64_t tag : IntegersKey(*record, k + "audioChannelsArray"))
            most = std::max(most, tag & 0xFFFF); // a layout tag's low half counts its channels
        if (double(sampleRate) < low || double(sampleRate) > high)
            return "AAC takes " + std::to_string(std::llround(low)) + " to " +
                   std::to_string(std::llround(high)) + " Hz; the sound is at " + std::to_string(sampleRate) +
                   " Hz";
        if (most > 0 && channels > most)
            return "AAC takes at most " + std::to_string(most) + " channels; the sound has " +
                   std::to_string(channels);
        return std::string();
    }
    return "the server has no AAC encoder";
}

} // namespace

// Works in three stages. First the codec, picture, rate and sound are checked, and a refusal costs
// nothing but closing the movie. Then StartExport opens the export, and the loop moves frames one
// at a time, each answered before the next, while sound requests run ahead unanswered. Last,
// ExportCompleted ends the export, the sound answers are collected and the summary is printed. A
// bad frame leaves the loop through problem instead of returning, so the last stage still runs; a
// Failure thrown on the way skips it.
int ExportCommand(ClientSession& session)
{
    const CommandLine& line = session.Line();
    WireClient& client = session.Client();
    // The codec first: a code the server does not offer ends the run before anything is opened.
    const std::string k = "inCodecData.";
    // codec points into this list, so the list has to live as long as codec is read, which is up
    // to the depth choice below.
    Array videoCodecs = session.AskList("GetQuicktimeExportVideoCodecs");
    const Object* codec = nullptr;
    std::string offered;
    for (const auto& item : videoCodecs)
        if (auto* record = item ? boost::any_cast<Object>(item.get()) : nullptr)
        {
            // The codes are gathered for the message as well as compared, so the loop goes on
            // after a match. Narrowing to 32 bits lets a code that arrives sign-extended still
            // equal the one asked for.
            const uint32_t code = uint32_t(IntegerKey(*record, k + "subType"));
            offered += (offered.empty() ? "" : ", ") + FourCCText(code);
            if (code == line.codec)
                codec = record;
        }
    // No movie is open yet, so this uses the plain Refuse; the checks after OpenMovie go through
    // the lambda that closes it.
    if (!codec)
        return Refuse(kUsageError, "the server has no export video codec " + FourCCText(line.codec) +
                                       "; it has " + (offered.empty() ? std::string("none") : offered));
    const std::string codecText = FourCCText(line.codec);

    const std::string dest = ClientSession::AbsolutePath(line.out);
    std::optional<OpenedMovie> opened = session.OpenMovie();
    if (!opened)
        return kErrorReply;
    if (!opened->parts)
        throw ClientSession::UnexpectedOpenReply(*opened);
    const std::string& path = opened->path;
    const std::string movie = opened->id;
    const Object* video = opened->Part("Video");
    const Object* audio = opened->Part("Audio");
    // For refusals between opening the movie and sending the first frame. It hides nothing but the
    // extra CloseMovie: the message and the exit code go through Refuse unchanged.
    auto refuse = [&](int code, const std::string& message)
    {
        session.CloseMovie(movie);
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
    // Besides turning away stills, this keeps scale and sampleSize from being zero in the
    // divisions below and ensures that frameCount is at least 1.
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
    // A maximum of zero or less means the codec has no upper limit on that side; the message then
    // says "up" in place of a largest size.
    if (width < minWidth || height < minHeight || (maxWidth > 0 && width > maxWidth) ||
        (maxHeight > 0 && height > maxHeight))
        return refuse(kUsageError,
                      codecText + " takes pictures from " + std::to_string(minWidth) + "x" +
                          std::to_string(minHeight) +
                          (maxWidth > 0 ? " to " + std::to_string(maxWidth) + "x" + std::to_string(maxHeight)
                                        : std::string(" up")) +
                          "; " + path + " is " + std::to_string(width) + "x" + std::to_string(height));

    // Frames per second = scale / sampleSize; the export counts time in ticks per frame.
    const int64_t divisor = GreatestCommonDivisor(scale, sampleSize);
    const int64_t rateNumerator = scale / divisor, rateDenominator = sampleSize / divisor;
    // In 128 bits because the product outgrows 64 bits once the denominator passes about 36
    // million.
    const __int128 scaledTicks = __int128(kTicksPerSecond) * rateDenominator;
    // Adding half the divisor rounds to the nearest tick. 24/1 gives 10584000000 ticks and
    // 30000/1001 gives 8475667200, both exact. The codec's fixed rates are matched against this
    // number, so an error of one tick would refuse a valid rate.
    const int64_t ticksPerFrame = int64_t((scaledTicks + rateNumerator / 2) / rateNumerator);
    // Whole rates are written with 100 units a frame: 24 fps becomes 2400 and 100. Others keep
    // their fraction, as 30000 and 1001. The limit of 20000000 holds the multiplied timescale to
    // 2000000000, within a signed 32-bit number.
    const bool wholeRate = rateDenominator == 1 && rateNumerator <= 20000000;
    const int64_t videoTimescale = wholeRate ? rateNumerator * 100 : rateNumerator;
    const int64_t videoSampleSize = wholeRate ? 100 : rateDenominator;
    // Rounded up, so a last frame cut short still counts: a duration of 2500 at 1001 a frame gives
    // 3 frames.
    const int64_t frameCount = (duration + sampleSize - 1) / sampleSize;
    const int64_t endTime = frameCount * ticksPerFrame;
    if (ticksPerFrame < 1 || frameCount > INT32_MAX / 2 || endTime / ticksPerFrame != frameCount)
        return refuse(kErrorReply, path + " has a frame rate or length the export cannot count");
    const std::vector<int64_t> fixedRates = FixedFrameRates(*codec);
    // Only an exact match passes. An empty list means the codec takes any rate.
    if (!fixedRates.empty() &&
        std::find(fixedRates.begin(), fixedRates.end(), ticksPerFrame) == fixedRates.end())
        return refuse(kUsageError, codecText + " does not take the frame rate of " + path + " (" +
                                       std::to_string(rateNumerator) + "/" + std::to_string(rateDenominator) +
                                       " frames a second)");
    int64_t depth = 2; // 24 bits, no alpha, when the codec has it
    // Depth 2 stands when the codec lists it or lists nothing. Otherwise 3 is preferred, and
    // failing that the codec's first entry: a list of 4 and 1 gives 4.
    const std::vector<int64_t> depths = IntegersKey(*codec, k + "videoDepthsArray");
    if (!depths.empty() && std::find(depths.begin(), depths.end(), 2) == depths.end())
        depth = std::find(depths.begin(), depths.end(), 3) != depths.end() ? 3 : depths.front();

    // The sound, when there is some and it is wanted.
    const int64_t channels = audio ? IntegerKey(*audio, "ChannelCount") : 0;
    // Only a double is accepted as the sample rate. The range test also fails for NaN and keeps
    // the rounding within range; whatever fails it becomes 0, which counts as no sound.
    auto rateValue = audio ? GetVariantInObject(*audio, "SampleRate") : nullptr;
    auto* rateDouble = rateValue ? boost::any_cast<double>(rateValue.get()) : nullptr;
    const int64_t sampleRate =
        rateDouble && *rateDouble >= 1 && *rateDouble < 1e7 ? std::llround(*rateDouble) : 0;
    const bool hasSound = channels >= 1 && channels <= 64 && sampleRate > 0;
    // The command line's choice wins; without one, a source with sound is exported as PCM and one
    // without as picture only. Asking by name for sound that is not there is an error, not a
    // silent export.
    const std::string audioMode = !line.audio.empty() ? line.audio : hasSound ? "pcm" : "";
    if (!audioMode.empty() && !hasSound)
        return refuse(kErrorReply, path + " has no sound to export as " + audioMode);
    // From here withAudio implies that audio is not null: hasSound needs at least one channel, and
    // the count is 0 without an audio part. The later uses of *audio rely on this.
    const bool withAudio = !audioMode.empty();
    const bool aac = audioMode == "aac";
    if (aac)
    {
        std::string problem = CheckAacFits(session, channels, sampleRate);
        if (!problem.empty())
            return refuse(kUsageError, problem);
    }
    // Type 4 is kept only for PCM from a source that already has it, and the summary calls it
    // 24-bit. AAC and other sources use 3.
    const int64_t sampleType = withAudio && !aac && IntegerKey(*audio, "SDKSampleType") == 4 ? 4 : 3;
    // 48000 Hz gives 5292000 ticks a sample. Without sound the value is 1, so that samplesAt never
    // divides by zero.
    const int64_t ticksPerSample = withAudio ? int64_t(double(kTicksPerSecond) / double(sampleRate)) : 1;
    // The sound ends with the last frame, whatever the length of the source's own sound: 24 frames
    // at 24 fps and 48000 Hz make 48000 samples.
    const uint64_t endSample = withAudio ? uint64_t(endTime / ticksPerSample) : 0;
    // The sample at which a frame starts, rounded down. At 24 fps and 48000 Hz frame 1 starts at
    // sample 2000.
    auto samplesAt = [&](int64_t frame) { return uint64_t(frame * ticksPerFrame / ticksPerSample); };

    // One flat object whose keys all carry the same prefix, added by set. The key frame interval
    // in it is about one second: the rate rounded to whole frames, (30000 + 500) / 1001 = 30, and
    // at least 1 for rates below one frame a second.
    Object settings;
    auto set = [&](const char* key, tarncore::serialization::ValuePtr value)
    { settings[std::string("inStartExportData.") + key] = std::move(value); };
    auto par = GetVariantInObject(*video, "PAR");
    auto* parObject = par ? boost::any_cast<Object>(par.get()) : nullptr;
    const int64_t parNumerator = parObject ? IntegerKey(*parObject, "numerator") : 0;
    const int64_t parDenominator = parObject ? IntegerKey(*parObject, "denominator") : 0;
    // Both halves must be positive; otherwise the pair is replaced as a whole by 1:1, never mixed
    // with one half of the source's.
    const bool parKnown = parNumerator > 0 && parDenominator > 0;
    // Only 1 and 2 are passed on; any other value is sent as 0.
    const int64_t fieldType = IntegerKey(*video, "FieldType");
    set("mFilePath", MakeValue(dest));
    set("mExportVideo", MakeValue(true));
    set("mExportAudio", MakeValue(withAudio));
    set("mExportStartTime", MakeValue(int64_t(0)));
    set("mExportEndTime", MakeValue(endTime));
    set("mTicksPerSecond", MakeValue(kTicksPerSecond));
    set("mVideoCodecFourCC", MakeValue(int64_t(line.codec)));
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
    // Without sound these keys are left out altogether, and mExportAudio is false.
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

    // The name of this export on the server: each later request about it carries the same id.
    const std::string instance = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    const int64_t started = session.AskNumber("StartExport", Array{MakeValue(instance), MakeValue(settings)});
    // A start that failed is still closed with ExportCompleted, carrying the result it gave,
    // before the movie itself is closed.
    if (started != 0)
    {
        session.AskObject("ExportCompleted", Array{MakeValue(instance), MakeValue(started)});
        return refuse(kErrorReply,
                      "the export to " + dest + " could not start: result " + DescribeExportResult(started));
    }

    // Audio runs a block ahead of the frames: the export writes it beside the video written so far and
    // answers each block when it takes it, so the answers are read at the end.
    std::vector<SentAudio> sentAudio;
    // The first sample not yet sent. It is both the start of the next block and the measure of how
    // far the sound has got.
    uint64_t audioSent = 0;
    // Sends whole blocks until the sound reaches the given sample or the end of the export. A
    // target already passed sends nothing, so calling it for each frame costs little.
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
                // A fresh name for each attempt. The request gives no sample position, so blocks
                // have to be fetched one after another, in the order they are written.
                block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
                got = session.AskNumber("GetMovieAudio", Array{MakeValue(movie), MakeValue(block)});
                if (got <= 0)
                    ClientSession::RemoveUntakenBlock(block);
            }
            if (got <= 0)
                throw Failure(kServerFailed,
                              "GetMovieAudio delivered no sound at sample " + std::to_string(audioSent));
            // The last block is cut at the end of the export: with 48000 samples in all and full
            // blocks, the first sends 32768 and the second 15232.
            const uint64_t count = std::min(uint64_t(got), endSample - audioSent);
            // Sent without waiting for the answer, unlike the Ask calls. The msgid is kept so that
            // the answer can be read after the export is finished.
            uint64_t msgid =
                client.SendRequest("CompressAndWriteAudio", Array{MakeValue(instance), MakeValue(block),
                                                                  MakeValue(audioSent), MakeValue(count)});
            sentAudio.push_back({msgid, block, audioSent, count});
            audioSent += count;
        }
    };

    Object pixelFormat;
    pixelFormat["fourcc"] = MakeValue(int64_t(0x41524742)); // 'ARGB'
    pixelFormat["properties"] = MakeValue(int64_t(0x00041488));
    ProgressLine progress(frameCount);
    // Doubles as the stop flag: while it is empty the export is going well, and the steps after
    // the loop ask it whether to wait for frames and how to end the export.
    std::string problem;
    int64_t frameResult = 0;
    int64_t sentFrames = 0;
    for (int64_t n = 0; n < frameCount; ++n)
    {
        // Sound is sent up to the end of this frame plus one block. For frame 0 at 24 fps and
        // 48000 Hz that is sample 34768, so two full blocks go out before the first picture.
        if (withAudio)
            sendAudioThrough(samplesAt(n + 1) + kAudioBlockFrames);
        // The frame the import publishes is the block the export takes: no copy on this side.
        const std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        // Time is given in the source's own units, not in ticks: with 1001 units a frame, frame 3
        // is asked for at 3003.
        const int64_t rendered = session.AskNumber(
            "GetMovieVideo", Array{MakeValue(movie), MakeValue(block), MakeValue(n * sampleSize),
                                   MakeValue(pixelFormat), MakeValue(width), MakeValue(height)});
        // Leaves the loop rather than the function, so that the export is still ended on the
        // server, the sound answers are read and the movie is closed.
        if (rendered != 0)
        {
            ClientSession::RemoveUntakenBlock(block);
            problem = "frame " + std::to_string(n) + " of " + path +
                      " could not be read: GetMovieVideo answered " + DescribeFrameResult(rendered);
            break;
        }
        Object received = session.AskObject(
            "CompressAndWriteFrame", Array{MakeValue(instance), MakeValue(block), MakeValue(uint64_t(n)),
                                           MakeValue(uint64_t(1)), MakeValue(false)});
        // The export answers once it has taken the block; one still there was refused.
        ClientSession::RemoveUntakenBlock(block);
        // Checked before the code is read, so that a reply of another shape ends the run instead
        // of passing for a result.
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
        // Counts the frames the export accepted; the wait after the loop uses it as the number of
        // frames to expect on disk.
        ++sentFrames;
        progress.Show(session.AskNumber("ExportServerProgressPulse", Array{MakeValue(instance)}));
    }
    if (withAudio && problem.empty())
        sendAudioThrough(endSample);

    // Frames are answered before they are written; the count catches up shortly after the last answer.
    int64_t written = session.AskNumber("ExportServerProgressPulse", Array{MakeValue(instance)});
    // Polls every 20 ms for at most 10 seconds, and not at all after a problem. Running out of
    // time is no error here: the summary prints the count as it stands.
    for (auto until = std::chrono::steady_clock::now() + seconds(10);
         problem.empty() && written < sentFrames && std::chrono::steady_clock::now() < until;)
    {
        std::this_thread::sleep_for(milliseconds(20));
        written = session.AskNumber("ExportServerProgressPulse", Array{MakeValue(instance)});
    }
    progress.Show(written);
    // Ends the rewritten line before the summary and any error message are printed.
    progress.End();

    // Ends the export in either case: 0 when all frames went through, 3 when the loop stopped
    // early.
    Object completed = session.AskObject(
        "ExportCompleted", Array{MakeValue(instance), MakeValue(int64_t(problem.empty() ? 0 : 3))});
    if (!GetVariantInObject(completed, "inExportCompletedData.mServerResultCode"))
        throw Failure(kServerFailed, "unexpected reply to ExportCompleted: " + FormatJson(completed));
    const int64_t result = IntegerKey(completed, "inExportCompletedData.mServerResultCode");

    // Every block was answered by the time the movie was finished; what is missing now never will be.
    uint64_t audioWritten = 0;
    size_t unanswered = 0;
    int64_t audioResult = 0;
    for (const SentAudio& sent : sentAudio)
    {
        // Each missing answer costs up to two seconds and is only counted, so the remaining ones
        // are still read. A closed connection or any other read failure ends the run.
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
        // Three things must hold for a usable answer: no error, an object as result, and an object
        // under "value". If one fails, the message shows the error when there is one and the whole
        // result otherwise.
        auto* object = read.message.errorIsNil ? boost::any_cast<Object>(&read.message.result) : nullptr;
        auto value = object ? GetVariantInObject(*object, "value") : nullptr;
        auto* record = value ? boost::any_cast<Object>(value.get()) : nullptr;
        if (!record)
            throw Failure(kErrorReply, "CompressAndWriteAudio: " + (read.message.errorIsNil
                                                                        ? FormatJson(read.message.result)
                                                                        : DescribeError(read.message.error)));
        const int64_t code = IntegerKey(*record, "inAudioDataReceived.mExporterResultCode");
        // An accepted block adds no more than was sent in it. Of the refusals only the first code
        // is kept, for the message at the end.
        if (code == 0)
            audioWritten += std::min<uint64_t>(
                sent.count, uint64_t(IntegerKey(*record, "inAudioDataReceived.mNumAudioSamples")));
        else if (audioResult == 0)
            audioResult = code;
    }
    // Comes after the answers have been read, so that a block the export was still to take is not
    // removed too early. What is left belongs to blocks it did not take.
    for (const SentAudio& sent : sentAudio)
        ClientSession::RemoveUntakenBlock(sent.block);
    session.CloseMovie(movie);

    // Printed for failed exports too, so the counts show how far the run got before the message on
    // stderr and the exit code.
    std::cout << "movie: " << dest << "\n"
              << "video: " << codecText << " " << width << "x" << height << " at " << rateNumerator
              << (rateDenominator != 1 ? "/" + std::to_string(rateDenominator) : std::string()) << " fps\n"
              << "frames: " << written << " of " << frameCount << "\n";
    if (withAudio)
        std::cout << "audio: "
                  << (aac               ? "AAC"
                      : sampleType == 4 ? "24-bit PCM"
                                        : "16-bit PCM")
                  << ", " << channels << (channels == 1 ? " channel" : " channels") << " at " << sampleRate
                  << " Hz\n"
                  << "audio samples: " << audioWritten << " of " << endSample << "\n";
    std::cout << "result: " << result << std::endl;

    // The order picks the message: a frame that stopped the loop comes first, since it is also why
    // the export was ended with 3; then the result of finishing; then sound that was refused or
    // not answered.
    if (!problem.empty())
        return Refuse(kErrorReply, problem + "; the movie holds what was written before");
    if (result != 0)
        return Refuse(kErrorReply,
                      "the export to " + dest + " failed: result " + DescribeExportResult(result));
    if (unanswered != 0 || audioResult != 0)
        return Refuse(kErrorReply,
                      "the export took " + std::to_string(audioWritten) + " of " + std::to_string(endSample) +
                          " audio samples" +
                          (audioResult != 0 ? ": result " + DescribeExportResult(audioResult) : ""));
    return kSucceeded;
}

// The frame durations (ticks per frame) a codec is limited to; empty when it takes any rate.
} // namespace KestrelClient
