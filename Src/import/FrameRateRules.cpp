/*
 * Works out the frame rate of an opened QuickTime movie as a pair, scale over sample size, and
 * fills the video properties that depend on it. AnalyzeVideoTrack picks a rule by container, lets
 * SnapRoundedFrameRate replace the result for non-MPEG movies, then reads codec, depth, aspect,
 * field order and DV data through the first sample description. The two general rules share one
 * stepping loop and differ in how they find the next time. Some rules change the movie's time
 * scale on the way, so the duration and poster time are read after them. A sample size of 0 stands
 * for no frame rate.
 */
#include "import/FrameRateRules.h"

#include "QuickTime/Components.h"
#include "import/PixelAspectRules.h"
#include "tarnmediatypes/FrameRate.h"

#include <cmath>
#include <fstream>
#include <vector>

namespace QTSpecific
{
namespace
{
// 1.0 in 16.16 fixed point. As the rate argument of the interesting-time calls it makes them
// search forward in time.
constexpr Fixed kRateOne = 0x10000;
constexpr int kMaxSteps = 10;
// Windows start 1000 bytes apart and are 1024 bytes long, so neighbours overlap by 24 bytes and no
// start position between them is skipped. Offsets run from 0 to 99000, at most 100 windows.
constexpr long kMpegWindow = 1024;
constexpr long kMpegStride = 1000;
constexpr long kMpegSearchLimit = 100000;
constexpr uint32_t kMissingComponentMask = 0x20000000;

// Zero in both outputs is how the stepping rules report that no rate was found. FrameRateForAvi
// and SnapRoundedFrameRate leave such a pair alone.
void Zero(int32_t& scale, int32_t& sampleSize)
{
    scale = 0;
    sampleSize = 0;
}

// The shared stepping of both general rules: `step(flags, time, &t, &d)` finds the next sample or frame.
template <typename Step>
void FrameRateFromSteps(Movie movie, int32_t& outScale, int32_t& outSampleSize, short firstFlags,
                        short nextFlags, Step step)
{
    Zero(outScale, outSampleSize);
    const TimeScale movieScale = GetMovieTimeScale(movie);
    GoToBeginningOfMovie(movie);
    TimeValue t = 0, d0 = 0;
    // Both callers put nextTimeEdgeOK in firstFlags, so a sample that starts exactly at 0 counts
    // as the first one.
    step(firstFlags, 0, &t, &d0);
    if (GetMoviesError() != noErr || t == -1)
        return;
    TimeValue d = 0;
    // The start time goes in by value, so t can also receive the result. These flags lack the edge
    // bit, since accepting the edge would find the same sample again.
    step(nextFlags, t, &t, &d);
    if (GetMoviesError() != noErr)
        return;
    outScale = movieScale;
    // With no second sample there is no interval to measure, so the first sample's own duration is
    // used: a picture lasting 600 units at scale 600 gives 600/600, one frame per second.
    if (t == -1)
    {
        outSampleSize = d0;
        return;
    }
    if (d <= 0)
    {
        Zero(outScale, outSampleSize);
        return;
    }
    outSampleSize = d;
    double best = double(movieScale) / d;
    double previous = best;
    for (int i = 0; i < kMaxSteps; ++i)
    {
        TimeValue next = 0;
        step(nextFlags, t, &next, &d);
        if (GetMoviesError() != noErr)
        {
            Zero(outScale, outSampleSize);
            return;
        }
        // -1 means there are no more samples, and an unchanged time would repeat the same step.
        // The best rate found so far stands.
        if (next == -1 || next == t)
            break;
        t = next;
        // An interval without length gives no rate. The position has already moved on, and
        // previous keeps the last usable rate.
        if (d <= 0)
            continue;
        const double rate = double(movieScale) / d;
        // A faster rate is taken when it lies within 10% of the interval before it. At scale 600,
        // durations 20, 10, 20 keep 30 fps, because (60 - 30) / 60 is 0.5. With 20, 10, 10 the
        // second 10 has previous at 60, so the difference is 0 and 60 fps wins: one short sample
        // is ignored, two in a row are believed.
        if (rate > best && (rate - previous) / rate < 0.1)
        {
            outSampleSize = d;
            best = rate;
        }
        previous = rate;
    }
}

// Frames per second of a media-library rate, as the rate snapping compares them.
double ReferenceRate(const tarnmediatypes::FrameRate& rate)
{
    // A tick count that is unset or not positive gives 0 instead of a division by zero or a
    // meaningless tiny rate.
    if (rate.GetTicksPerFrame() == INT64_MAX || rate.GetTicksPerFrame() <= 0)
        return 0.0;
    return double(tarnmediatypes::kTicksPerSecond) / double(rate.GetTicksPerFrame());
}

// Tells whether the media's samples lie in another file reached through an alias. A reference that
// cannot be read ends the search with false, which sends an MPEG movie on to ReadMpegFrameRate.
bool HasExternalAliasDataReference(Media media)
{
    short count = 0;
    GetMediaDataRefCount(media, &count);
    for (short i = 1; i <= count; ++i)
    {
        OSType type = 0;
        long attributes = 0;
        if (GetMediaDataRef(media, i, nullptr, &type, &attributes) != noErr)
            return false;
        if (type == AliasDataHandlerSubType && attributes != dataRefSelfReference)
            return true;
    }
    return false;
}

// One 'vide' track, nothing else, holding one sample.
bool IsStillImage(Movie movie)
{
    const long count = GetMovieTrackCount(movie);
    Media videoMedia = nullptr;
    int videoTracks = 0;
    for (long i = 1; i <= count; ++i)
    {
        Media media = GetTrackMedia(GetMovieIndTrack(movie, i));
        OSType type = 0;
        GetMediaHandlerDescription(media, &type, nullptr, nullptr);
        // One track of another kind, sound included, is enough to rule out a still image.
        if (type != VideoMediaType)
            return false;
        ++videoTracks;
        videoMedia = media;
    }
    // The track count is tested first, so a movie without tracks does not reach the sample count
    // with a null media.
    return videoTracks == 1 && GetMediaSampleCount(videoMedia) == 1;
}

// Looks for an installed 'imdc' component whose subtype is the codec. With the flags at 0 under
// the mask, a component that has the masked bit set does not match. Three codecs count as
// decodable even when none is found.
bool HasDecompressor(OSType codec)
{
    ComponentDescription looking;
    looking.componentType = FOUR_CHAR_CODE("imdc");
    looking.componentSubType = codec;
    looking.componentFlags = 0;
    looking.componentFlagsMask = kMissingComponentMask;
    if (FindNextComponent(nullptr, &looking))
        return true;
    return codec == FOUR_CHAR_CODE("m1s ") || codec == FOUR_CHAR_CODE("WRAW") ||
           codec == FOUR_CHAR_CODE("UYVY");
}

// The caller's rule serves as the search key with its codec replaced and its direction set to 0,
// and the rule found overwrites it. If a decompressor opens for the codec, its manufacturer
// replaces the vendor of that rule; otherwise the vendor from the table stays.
void LookUpGammaRule(OSType codec, KestrelServer::QTGammaRule& inOutRule)
{
    KestrelServer::QTGammaRule key = inOutRule;
    key.mCodec = codec;
    key.mDirection = 0;
    inOutRule = KestrelServer::GetQTGammaRules().GetRule(key);
    if (ComponentInstance decompressor = OpenDefaultComponent(FOUR_CHAR_CODE("imdc"), codec))
    {
        ComponentDescription info;
        if (GetComponentInfo(GetComponentFromInstance(decompressor), &info, nullptr, nullptr, nullptr) ==
            noErr)
            inOutRule.mVendor = info.componentManufacturer;
        CloseComponent(decompressor);
    }
}
} // namespace

// Half a frame is added before the whole division. With a sample size of 1001, 2500 becomes (500 +
// 2500) / 1001 = 2 frames or 2002, and 2503 becomes 3 frames or 3003. The sum and product are made
// in 64 bits and capped, since rounding up may pass INT32_MAX.
int32_t RoundToWholeFrames(int32_t duration, int32_t sampleSize)
{
    if (sampleSize <= 0)
        return 0;
    const int64_t rounded = ((int64_t(sampleSize) / 2 + duration) / sampleSize) * sampleSize;
    return int32_t(std::min<int64_t>(rounded, INT32_MAX));
}

// Steps through the samples of the video track when there is exactly one. With none or several, no
// single track speaks for the movie, so the movie's own visual steps are used.
void FrameRateFromSamples(Movie movie, int32_t& outScale, int32_t& outSampleSize)
{
    if (!GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType) ||
        GetMovieIndTrackType(movie, 2, VideoMediaType, movieTrackMediaType))
    {
        FrameRateFromMovieSteps(movie, outScale, outSampleSize);
        return;
    }
    Track track = GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType);
    FrameRateFromSteps(movie, outScale, outSampleSize, short(nextTimeMediaSample | nextTimeEdgeOK),
                       short(nextTimeMediaSample),
                       [track](short flags, TimeValue time, TimeValue* t, TimeValue* d)
                       { GetTrackNextInterestingTime(track, flags, time, kRateOne, t, d); });
}

void FrameRateFromMovieSteps(Movie movie, int32_t& outScale, int32_t& outSampleSize)
{
    // The call takes the address of the media type, so it needs a variable; the lambda that refers
    // to it is used up before this function returns.
    const OSType visual = VisualMediaCharacteristic;
    FrameRateFromSteps(movie, outScale, outSampleSize, short(nextTimeStep | nextTimeEdgeOK),
                       short(nextTimeStep),
                       [movie, &visual](short flags, TimeValue time, TimeValue* t, TimeValue* d)
                       { GetMovieNextInterestingTime(movie, flags, 1, &visual, time, kRateOne, t, d); });
}

// When media and movie share a scale above 100, that scale is read as hundredths of a frame per
// second: 2997 gives 2997/100 = 29.97. Without a track the media scale is 0 and the samples are
// stepped through.
void FrameRateForWindowsMedia(Movie movie, int32_t& outScale, int32_t& outSampleSize, Track videoTrack)
{
    const TimeScale mediaScale = videoTrack ? GetMediaTimeScale(GetTrackMedia(videoTrack)) : 0;
    if (mediaScale == GetMovieTimeScale(movie) && mediaScale > 100)
    {
        outScale = mediaScale;
        outSampleSize = 100;
        return;
    }
    FrameRateFromSamples(movie, outScale, outSampleSize);
}

void FrameRateForAvi(Movie movie, int32_t& outScale, int32_t& outSampleSize, Track,
                     int32_t& inOutMovieTimeScale)
{
    FrameRateFromSamples(movie, outScale, outSampleSize);
    // Only movies that count in a million units per second or more are matched to the standard
    // rates; a coarser scale keeps the pair measured from the samples.
    if (outScale == 0 || outSampleSize == 0 || inOutMovieTimeScale < 1000000)
        return;
    const float rate = float(outScale) / float(outSampleSize);
    const tarnmediatypes::FrameRate* references[] = {&tarnmediatypes::kFrameRate_23976,
                                                     &tarnmediatypes::kFrameRate_VideoNTSC,
                                                     &tarnmediatypes::kFrameRate_VideoNTSC_HD};
    // Paired by index with the references above, so both arrays must keep the same order. A
    // measured 1000000/33367, about 29.97, is meant for the second entry, 30000/1001.
    const int32_t scales[] = {24000, 30000, 60000};
    for (int i = 0; i < 3; ++i)
        if (std::fabs(double(rate) - ReferenceRate(*references[i])) < 0.01)
        {
            outScale = scales[i];
            outSampleSize = 1001;
            inOutMovieTimeScale = outScale;
            SetMovieTimeScale(movie, outScale);
            return;
        }
}

bool SnapRoundedFrameRate(Movie movie, Track videoTrack, int32_t& inOutScale, int32_t& inOutSampleSize,
                          int32_t& inOutMovieTimeScale)
{
    if (!videoTrack || inOutScale <= 0 || inOutSampleSize <= 0)
        return false;
    const TimeScale movieScale = GetMovieTimeScale(movie);
    if (movieScale <= 0)
        return false;
    // The start times of the first samples.
    constexpr int kSamples = 300;
    std::vector<TimeValue> starts;
    TimeValue t = 0, d = 0;
    GetTrackNextInterestingTime(videoTrack, short(nextTimeMediaSample | nextTimeEdgeOK), 0, kRateOne, &t, &d);
    while (GetMoviesError() == noErr && t >= 0 && int(starts.size()) < kSamples)
    {
        // A start that does not advance would add a zero or negative interval, so the collection
        // ends there with what it has.
        if (!starts.empty() && t <= starts.back())
            break;
        starts.push_back(t);
        GetTrackNextInterestingTime(videoTrack, short(nextTimeMediaSample), t, kRateOne, &t, &d);
    }
    // Four starts give three intervals, the least accepted as evidence of a rounding pattern.
    if (starts.size() < 4)
        return false;
    // Durations that differ by one unit at most, and not all the same: times rounded to a coarse scale.
    TimeValue shortest = INT32_MAX, longest = 0;
    for (size_t i = 1; i < starts.size(); ++i)
    {
        shortest = std::min(shortest, starts[i] - starts[i - 1]);
        longest = std::max(longest, starts[i] - starts[i - 1]);
    }
    // Equal intervals give 0 and need no snapping; a spread above 1 is more than rounding
    // explains. 33, 34, 33 gives exactly 1 and goes on.
    if (longest - shortest != 1)
        return false;
    struct Standard
    {
        int32_t scale, sampleSize;
    };
    static const Standard kStandards[] = {{24000, 1001}, {24, 1},       {25, 1},        {30000, 1001},
                                          {30, 1},       {48000, 1001}, {48, 1},        {50, 1},
                                          {60000, 1001}, {60, 1},       {120000, 1001}, {120, 1}};
    const Standard* best = nullptr;
    double bestDeviation = 0;
    for (const Standard& standard : kStandards)
    {
        // Every start within one unit of where that rate puts it.
        const double duration = double(movieScale) * standard.sampleSize / standard.scale;
        double worst = 0;
        // Deviations are measured from the first start, not from frame to frame, so close rates
        // drift apart over the run. At scale 1000, frame 100 lies at 4170.8 for 24000/1001 but at
        // 4166.7 for 24/1, more than the one unit allowed.
        for (size_t i = 0; i < starts.size(); ++i)
            worst = std::max(worst, std::fabs(double(starts[i] - starts[0]) - double(i) * duration));
        if (worst <= 1.0 && (!best || worst < bestDeviation))
        {
            best = &standard;
            bestDeviation = worst;
        }
    }
    if (!best)
        return false;
    // The movie counts in the rate's own scale, so frame n lies at n x sample size.
    int32_t scale = best->scale, sampleSize = best->sampleSize;
    // Doubling both numbers keeps the rate and gives the movie a finer scale: 25/1 ends as 800/32.
    // The sample size is then large enough to be halved, which GetFrame does for movies drawn at
    // mid frame.
    while (scale < 600)
    {
        scale *= 2;
        sampleSize *= 2;
    }
    inOutScale = scale;
    inOutSampleSize = sampleSize;
    inOutMovieTimeScale = scale;
    SetMovieTimeScale(movie, scale);
    return true;
}

int FindMpegFrameRateCode(const uint8_t* bytes, size_t size)
{
    // The test is written as i + 4 <= size so that a buffer shorter than four bytes does not wrap
    // around. The rate code is the low half of the header's eighth byte: 0x14 gives 4.
    for (size_t i = 0; i + 4 <= size; ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3)
            return i + 8 <= size ? (bytes[i + 7] & 0x0F) : 0;
    return 0;
}

void ReadMpegFrameRate(const tarncore::utility::UTF16String& path, int32_t& outScale, int32_t& outSampleSize)
{
    // Stays 0 when the file cannot be opened or no header turns up, which selects entry 0 of the
    // table, 30 frames per second.
    int code = 0;
    std::ifstream file(tarncore::utility::UTF16to8(path), std::ios::binary);
    if (file)
    {
        // The extra 10 bytes let a header that starts at the last searchable byte, 1023, still
        // have its rate byte, at 1030, in the buffer.
        std::vector<uint8_t> window(kMpegWindow + 10);
        for (long offset = 0; offset < kMpegSearchLimit; offset += kMpegStride)
        {
            // A read of 1024 to 1033 bytes sets the stream's fail state yet does not end the loop,
            // and a seek on a failed stream would do nothing.
            file.clear();
            file.seekg(offset);
            if (!file)
                break;
            // A window and the 10 bytes of a header that starts at its end.
            file.read(reinterpret_cast<char*>(window.data()), std::streamsize(window.size()));
            const long got = long(file.gcount());
            if (got <= 0)
                break;
            const size_t searchable = size_t(std::min(got, kMpegWindow));
            bool found = false;
            for (size_t i = 0; i < searchable && !found; ++i)
                if (window[i] == 0 && i + 4 <= size_t(got) && window[i + 1] == 0 && window[i + 2] == 1 &&
                    window[i + 3] == 0xB3)
                {
                    // The first sequence header decides, even if its code turns out to be 0.
                    code = FindMpegFrameRateCode(window.data() + i, size_t(got) - i);
                    found = true;
                }
            if (found || got < kMpegWindow)
                break;
        }
    }
    struct Rate
    {
        int32_t scale, sampleSize;
    };
    // Indexed by the code itself: 4 gives 2997/100. Entry 0 also serves codes above 8.
    static const Rate kRates[] = {{30, 1}, {23976, 1000}, {24, 1},     {25, 1}, {2997, 100},
                                  {30, 1}, {50, 1},       {5994, 100}, {60, 1}};
    const Rate rate = code >= 1 && code <= 8 ? kRates[code] : kRates[0];
    outScale = rate.scale;
    outSampleSize = rate.sampleSize;
}

// The container rule must come first, because the later steps use or correct its scale and sample
// size. The outputs are filled even when the result is -8961, which reports that no decompressor
// was found for the codec.
OSErr AnalyzeVideoTrack(Movie movie, const tarncore::utility::UTF16String& path, int32_t videoTrackIndex,
                        bool hasMPEG, KestrelServer::MovieVideoProperties& outVideo,
                        KestrelServer::QTGammaRule& inOutGammaRule, int32_t& outEncodedWidth,
                        int32_t& outEncodedHeight, int32_t& inOutMovieTimeScale, DVTimecode& outDVTimecode,
                        bool& outDrawsMidFrame)
{
    outDrawsMidFrame = false;
    outVideo.PixelDepth = 24;
    int32_t scale = 0, sampleSize = 0;
    Track videoTrack = videoTrackIndex > 0 ? GetMovieIndTrack(movie, videoTrackIndex) : nullptr;

    if (hasMPEG)
    {
        // The MPEG data lies in another file here, so it is not searched at this path; the movie
        // is set to count 30 frames per second instead.
        if (videoTrack && HasExternalAliasDataReference(GetTrackMedia(videoTrack)))
        {
            SetMovieTimeScale(movie, 30);
            scale = 30;
            sampleSize = 1;
            inOutMovieTimeScale = 30;
        }
        else
            ReadMpegFrameRate(path, scale, sampleSize);
    }
    else if (ExtensionContains(path, "wmv"))
        FrameRateForWindowsMedia(movie, scale, sampleSize, videoTrack);
    else if (ExtensionContains(path, "avi"))
        FrameRateForAvi(movie, scale, sampleSize, videoTrack, inOutMovieTimeScale);
    else
        FrameRateFromSamples(movie, scale, sampleSize);
    outDrawsMidFrame =
        !hasMPEG && SnapRoundedFrameRate(movie, videoTrack, scale, sampleSize, inOutMovieTimeScale);

    // A still image has no rate. The 0 makes the code below store scale and sample size as 0.
    if (IsStillImage(movie))
        sampleSize = 0;

    bool decodable = true;
    bool dvFamily = false;
    if (videoTrack)
    {
        Media media = GetTrackMedia(videoTrack);
        auto description = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        if (description)
        {
            GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(description));
            // The handle starts empty and is filled by the call above, so its size is checked
            // before any field of the description is read.
            if (GetMoviesError() == noErr &&
                GetHandleSize(reinterpret_cast<Handle>(description)) >= Size(kImageDescriptionStoredSize))
            {
                const OSType codec = (**description).cType;
                outVideo.PixelDepth = (**description).depth;
                outVideo.CodecFourCC = codec;
                LookUpGammaRule(codec, inOutGammaRule);
                decodable = HasDecompressor(codec);
                DeterminePixelAspectRatio(movie, description, scale, sampleSize, outVideo.PAR);
                dvFamily = IsDVFamilyCodec(codec);
                ReadEncodedSize(description, outEncodedWidth, outEncodedHeight);
                if (!ReadFieldOrderFromUserData(movie, outVideo.FieldType))
                    ReadFieldOrderFromDescription(description, outVideo.FieldType);
            }
            DisposeHandle(reinterpret_cast<Handle>(description));
        }
    }

    // Read after the rules above, since SetMovieTimeScale changes the unit this is counted in.
    const TimeValue duration = GetMovieDuration(movie);
    if (sampleSize != 0)
    {
        outVideo.Duration = RoundToWholeFrames(duration, sampleSize);
        outVideo.Scale = scale;
        outVideo.SampleSize = sampleSize;
        // The poster time is cut down to the start of its frame, not rounded: 2500 with a sample
        // size of 1001 gives 2002.
        outVideo.PosterFrame = (GetMoviePosterTime(movie) / sampleSize) * sampleSize;
    }
    else
    {
        // Duration and PosterFrame are not written here and keep the values the caller passed in.
        outVideo.Scale = 0;
        outVideo.SampleSize = 0;
    }

    if (videoTrack && dvFamily)
        ReadDVMetadataFromFirstSample(movie, videoTrack, outVideo, outDVTimecode);

    return decodable ? OSErr(noErr) : OSErr(-8961);
}
} // namespace QTSpecific
