// Media samples and their descriptions, and the interesting times of tracks and movies.
#include "Movies/MovieRecords.h"
#include "QuickTime/MovieFile/ByteSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

using namespace QTLayer;

namespace
{
// The fixed head that every description starts with. DescriptionInMemory rebuilds these bytes from
// parsed fields and copies the raw description only from this offset on.
constexpr size_t kSampleDescriptionHeadSize = 16;
// The fields swapped below end at byte 32, so requiring this length first keeps each swap inside
// the buffer.
constexpr size_t kTimecodeDescriptionSize = 34;

// Appends the value's bytes in this machine's order. `size` may be smaller than the structure,
// which lets a caller leave out whatever follows its stored part.
void PutNative(std::vector<uint8_t>& out, const void* value, size_t size)
{
    auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + size);
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// Each byte is widened before the shift: a plain uint8_t would be promoted to int, and a top byte
// of 0x80 or more would then shift into the sign bit. Reading byte by byte also puts no alignment
// demand on `p`.
uint32_t GetBigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The description as QuickTime hands it out: see GetMediaSampleDescription.
std::vector<uint8_t> DescriptionInMemory(const QTFile::SampleDescription& description, OSType mediaType)
{
    std::vector<uint8_t> out;
    // A muxed MPEG track's picture description is an image description like a video track's.
    if ((mediaType == VideoMediaType || mediaType == MPEGMediaType) &&
        description.kind == QTFile::DescriptionKind::Video)
    {
        // Two byte orders meet in the result: the fixed fields are native, while the size and type
        // in front of each extension stay big-endian, which is how ForEachExtension reads them
        // back.
        const QTFile::VideoDescriptionFields& v = description.video;
        ImageDescription image;
        image.cType = description.format;
        image.dataRefIndex = int16_t(description.dataRefIndex);
        image.version = int16_t(v.version);
        image.revisionLevel = int16_t(v.revision);
        image.vendor = int32_t(v.vendor);
        image.temporalQuality = v.temporalQuality;
        image.spatialQuality = v.spatialQuality;
        image.width = int16_t(v.width);
        image.height = int16_t(v.height);
        image.hRes = v.horizontalResolution;
        image.vRes = v.verticalResolution;
        image.dataSize = int32_t(v.dataSize);
        image.frameCount = int16_t(v.frameCount);
        // The name is a Pascal string, a length byte followed by at most 31 characters, so a
        // 40-character name is cut to 31 and the length byte says 31.
        size_t nameLength = std::min<size_t>(v.compressorName.size(), 31);
        image.name[0] = uint8_t(nameLength);
        std::memcpy(image.name + 1, v.compressorName.data(), nameLength);
        image.depth = v.depth;
        image.clutID = v.colorTableId;
        // Extensions are rebuilt from what the reader found, each with the size its bytes really have.
        std::vector<uint8_t> extensions;
        for (const QTFile::DescriptionExtension& e : description.extensions)
        {
            // The size counts its own eight header bytes: 10 bytes of data are stored with size
            // 18, and ForEachExtension takes the 8 off again.
            PutBigEndian32(extensions, uint32_t(8 + e.data.size()));
            PutBigEndian32(extensions, e.type);
            extensions.insert(extensions.end(), e.data.begin(), e.data.end());
        }
        // idSize spans the fixed part and all extensions. ForEachExtension stops at it, so a value
        // that left the extensions out would hide them from both extension calls.
        image.idSize = int32_t(kImageDescriptionStoredSize + extensions.size());
        PutNative(out, &image, size_t(kImageDescriptionStoredSize));
        out.insert(out.end(), extensions.begin(), extensions.end());
        return out;
    }
    // Everything else takes this path, including a video track's description that was not parsed
    // as a video one. The head is native and the rest is copied as stored.
    SampleDescription head;
    head.dataFormat = int32_t(description.format);
    head.dataRefIndex = int16_t(description.dataRefIndex);
    // The comparison guards an unsigned subtraction that would wrap for a short description. With
    // 34 raw bytes, rest is 18 and descSize 34; with 10 raw bytes, rest is 0 and descSize 16.
    size_t rest = description.raw.size() > kSampleDescriptionHeadSize
                      ? description.raw.size() - kSampleDescriptionHeadSize
                      : 0;
    head.descSize = int32_t(kSampleDescriptionHeadSize + rest);
    PutNative(out, &head, kSampleDescriptionHeadSize);
    if (rest)
        out.insert(out.end(), description.raw.begin() + kSampleDescriptionHeadSize, description.raw.end());
    // A timecode description's own fields are handed out in this machine's order too.
    if (mediaType == TimeCodeMediaType && out.size() >= kTimecodeDescriptionSize)
        for (size_t at : {size_t(16), size_t(20), size_t(24), size_t(28)})
        {
            // Reads the field as big-endian and writes it back natively, which reverses its bytes
            // on a little-endian machine and changes nothing on a big-endian one. Bytes outside
            // these four fields keep their stored order.
            uint32_t value = GetBigEndian32(out.data() + at);
            std::memcpy(out.data() + at, &value, 4);
        }
    return out;
}

// Makes the caller's handle exactly as long as `bytes`, shrinking or growing it. The handle is
// dereferenced only after the resize, because resizing may move its block. An empty vector leaves
// a handle of length zero.
OSErr Fill(Handle h, const std::vector<uint8_t>& bytes)
{
    SetHandleSize(h, Size(bytes.size()));
    if (MemError() != noErr)
        return MemError();
    if (!bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return noErr;
}

// A media time of the segment in track time (the movie's scale).
int64_t TrackTimeOf(const TrackSegment& segment, int64_t mediaTime, double movieScale, double mediaScale)
{
    // The rate is 16.16 fixed point, so 0x20000 is 2.0. With trackStart 600, mediaStart 0, movie
    // scale 600, media scale 3000 and that rate, media time 3000 gives 600 + 3000 * 600 / (3000 *
    // 2) = 900. The rate and media scale must not be zero; NextTrackTime skips such segments
    // before calling this.
    double rate = double(segment.rate) / 65536.0;
    return segment.trackStart +
           int64_t(std::floor(double(mediaTime - segment.mediaStart) * movieScale / (mediaScale * rate)));
}

// A negative time means that nothing was found. Callers test for that, since 0 is a valid
// boundary.
struct Interesting
{
    int64_t time = -1;
    int64_t duration = 0;
};

// The first boundary of the track after `time` (at it with edgeOK): sample starts, or only sync samples,
// or edit starts.
Interesting NextTrackTime(const TrackRecord& track, short flags, int64_t time)
{
    bool edgeOK = (flags & nextTimeEdgeOK) != 0;
    auto after = [&](int64_t t) { return edgeOK ? t >= time : t > time; };
    double movieScale = track.movie->timeScale;
    double mediaScale = track.media.model->header.timeScale;
    const QTFile::SampleTableIndex& index = track.media.index;
    bool edits = (flags & (nextTimeMediaEdit | nextTimeTrackEdit)) != 0;
    bool samples = (flags & (nextTimeMediaSample | nextTimeSyncSample | nextTimeStep)) != 0;
    // The sync flag narrows the search only when it is the sole sample flag; together with the
    // media sample or step flag, every sample counts.
    bool syncOnly = (flags & nextTimeSyncSample) != 0 && (flags & (nextTimeMediaSample | nextTimeStep)) == 0;
    for (const TrackSegment& segment : TrackSegments(track))
    {
        int64_t segmentEnd = segment.trackStart + segment.trackDuration;
        // The segment's end is exclusive. For a search from 99 without edgeOK, a segment ending at
        // 100 is skipped because no whole time after 99 lies inside it; with edgeOK it is kept, as
        // 99 itself may be the answer.
        if (segment.trackDuration <= 0 || !(edgeOK ? segmentEnd > time : segmentEnd > time + 1))
            continue;
        // An empty edit is reported here too, since mediaStart is not looked at yet. When edits
        // and samples are both asked for, the edit's start comes first; if it is already behind
        // `time`, the search goes on to the samples inside the segment.
        if (edits && after(segment.trackStart))
            return {segment.trackStart, segment.trackDuration};
        // Empty edits have no samples to offer, and a zero scale or rate would end up as a divisor
        // in TrackTimeOf.
        if (!samples || segment.mediaStart < 0 || mediaScale <= 0 || segment.rate <= 0)
            continue;
        // The sample playing at the later of the segment's start and `time`.
        int64_t from = std::max<int64_t>(time, segment.trackStart);
        double rate = double(segment.rate) / 65536.0;
        // The inverse of TrackTimeOf: with the numbers of its example, track time 900 gives 0 +
        // 300 * 3000 * 2 / 600 = 3000. Rounding down can pick a sample that is slightly too early
        // but not one too late, and the loop below steps over early ones.
        int64_t mediaFrom =
            segment.mediaStart +
            int64_t(std::floor(double(from - segment.trackStart) * mediaScale * rate / movieScale));
        uint32_t number = index.SampleNumberAtTime(uint64_t(std::max<int64_t>(mediaFrom, 0)));
        if (number == 0)
            continue;
        // Sample numbers start at 1. The first candidate usually began before `time`, so `after`
        // rejects it and the next one is tried.
        for (; number <= index.SampleCount(); ++number)
        {
            QTFile::SampleInfo info;
            if (!index.Sample(number, info))
                break;
            // A sample begun before the segment shows from the segment's start.
            int64_t start = std::max<int64_t>(int64_t(info.decodeTime), segment.mediaStart);
            int64_t startTrack = TrackTimeOf(segment, start, movieScale, mediaScale);
            // Later samples start later still, so the rest of this segment is given up and the
            // search moves to the next one.
            if (startTrack >= segmentEnd)
                break;
            if (!after(startTrack) || (syncOnly && !info.isSync))
                continue;
            // A sample running past its edit is shown only up to the edit's end, so its duration
            // is cut there. A sample shorter than one unit of the movie scale can come out with
            // duration 0.
            int64_t endTrack =
                std::min(segmentEnd, TrackTimeOf(segment, int64_t(info.decodeTime + info.duration),
                                                 movieScale, mediaScale));
            return {startTrack, std::max<int64_t>(endTrack - startTrack, 0)};
        }
    }
    return {};
}

// No list of types accepts every track; otherwise one match is enough. An entry may be a media
// type itself or a characteristic, and MPEG media counts as both visual and audio.
bool HasCharacteristic(const TrackRecord& track, short count, const OSType* types)
{
    if (count <= 0 || !types)
        return true;
    OSType media = track.media.model->MediaType();
    for (short i = 0; i < count; ++i)
    {
        OSType c = types[i];
        if (c == media)
            return true;
        if (c == VisualMediaCharacteristic && (media == VideoMediaType || media == MPEGMediaType ||
                                               media == SpriteMediaType || media == TextMediaType))
            return true;
        if (c == AudioMediaCharacteristic && (media == SoundMediaType || media == MPEGMediaType))
            return true;
    }
    return false;
}
} // namespace

long GetMediaSampleDescriptionCount(Media theMedia)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return 0;
    SetMoviesError(noErr);
    return long(media->model->sampleTable.descriptions.size());
}

void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return;
    const auto& descriptions = media->model->sampleTable.descriptions;
    // Indexes start at 1. Both this failure and the null handle below return before the handle is
    // touched.
    if (index < 1 || size_t(index) > descriptions.size())
    {
        SetMoviesError(invalidSampleDescIndex);
        return;
    }
    if (!descH)
    {
        SetMoviesError(nilHandleErr);
        return;
    }
    SetMoviesError(Fill(reinterpret_cast<Handle>(descH),
                        DescriptionInMemory(descriptions[size_t(index - 1)], media->model->MediaType())));
}

namespace
{
// The extensions of an image description in memory, walked within its idSize and its handle.
template <class Visit> void ForEachExtension(ImageDescriptionHandle idh, Visit visit)
{
    // A handle too small for the fixed part is treated as having no extensions, so idSize is not
    // read from it.
    Size handleSize = GetHandleSize(reinterpret_cast<Handle>(idh));
    if (MemError() != noErr || handleSize < kImageDescriptionStoredSize)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*idh);
    int32_t idSize = (*idh)->idSize;
    // idSize comes from the caller's data and is held between 0 and the handle's real size. A
    // negative one gives an end of 0, and the loop does not run.
    size_t end = size_t(std::clamp<int64_t>(idSize, 0, handleSize));
    for (size_t at = size_t(kImageDescriptionStoredSize); at + 8 <= end;)
    {
        uint32_t size = GetBigEndian32(bytes + at);
        // A size below 8 could not cover its own header, and 0 would keep the loop at the same
        // place for good. Comparing with what is left avoids adding an untested size to the
        // offset: with 18 bytes left, 18 is accepted and 19 is not.
        if (size < 8 || size > end - at)
            return; // a damaged extension and everything after it are not handed out
        if (!visit(GetBigEndian32(bytes + at + 4), bytes + at + 8, size_t(size - 8)))
            return;
        at += size;
    }
}
} // namespace

// `index` counts from 1 among the extensions of the wanted type. The new handle holds the data
// without its eight header bytes and belongs to the caller; `extension` is written only on
// success.
OSErr GetImageDescriptionExtension(ImageDescriptionHandle idh, Handle* extension, long idType, long index)
{
    if (!idh || !extension || index < 1)
        return paramErr;
    long seen = 0;
    OSErr result = cannotFindAtomErr;
    ForEachExtension(idh,
                     [&](uint32_t type, const uint8_t* data, size_t size)
                     {
                         // The order of the tests matters, as `seen` may advance only on a
                         // matching type. With extensions A, B, A and index 2 for A, it goes to 1,
                         // stays there at B, and reaches 2 at the third.
                         if (type != uint32_t(idType) || ++seen != index)
                             return true;
                         Handle h = NewHandle(Size(size));
                         if (!h)
                         {
                             result = memFullErr;
                             return false;
                         }
                         if (size)
                             std::memcpy(*h, data, size);
                         *extension = h;
                         result = noErr;
                         return false;
                     });
    return result;
}

// Having no such extension is a success with count 0. The walk ends at a malformed extension, so
// those behind it are not counted, just as GetImageDescriptionExtension does not find them.
OSErr CountImageDescriptionExtensionType(ImageDescriptionHandle idh, long idType, long* count)
{
    if (!idh || !count)
        return paramErr;
    long seen = 0;
    ForEachExtension(idh,
                     [&](uint32_t type, const uint8_t*, size_t)
                     {
                         if (type == uint32_t(idType))
                             ++seen;
                         return true;
                     });
    *count = seen;
    return noErr;
}

void SampleNumToMediaTime(Media theMedia, long sampleNum, TimeValue* sampleTime, TimeValue* sampleDuration)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return;
    // Samples added since the last lookup are not in the index until it is rebuilt.
    RefreshIndex(*media);
    QTFile::SampleInfo info;
    // The lower bound is tested before the cast, which would turn -1 into a huge sample number. On
    // failure the time becomes -1 and the duration is left as it was.
    if (sampleNum < 1 || !media->index.Sample(uint32_t(sampleNum), info))
    {
        if (sampleTime)
            *sampleTime = -1;
        SetMoviesError(invalidSampleNum);
        return;
    }
    if (sampleTime)
        *sampleTime = ClampTime(int64_t(info.decodeTime));
    if (sampleDuration)
        *sampleDuration = ClampTime(info.duration);
    SetMoviesError(noErr);
}

namespace
{
// The sample that plays at media time `time`, found for GetMediaSample2.
struct FoundSample
{
    QTFile::SampleInfo info;
    // Points into the media's own description list, so it must not be used after that list
    // changes.
    const QTFile::SampleDescription* description = nullptr;
};

OSErr FindSampleAt(MediaRecord& media, int64_t time, FoundSample& out)
{
    RefreshIndex(media);
    // Negative times are refused before the conversion to unsigned, where they would become very
    // late ones.
    if (time < 0)
        return invalidTime;
    uint32_t number = media.index.SampleNumberAtTime(uint64_t(time));
    if (number == 0 || !media.index.Sample(number, out.info))
        return invalidTime;
    const auto& descriptions = media.model->sampleTable.descriptions;
    if (out.info.descriptionIndex < 1 || out.info.descriptionIndex > descriptions.size())
        return invalidSampleDescIndex;
    out.description = &descriptions[out.info.descriptionIndex - 1];
    return noErr;
}

// The file the sample's bytes are in; null with the error when it cannot be had.
std::shared_ptr<const QTFile::ByteSource> SampleSource(MediaRecord& media, const FoundSample& sample,
                                                       OSErr& err)
{
    size_t ref = sample.description->dataRefIndex;
    // Data reference indexes start at 1, MediaDataSource's at 0. The bound is dataFiles because
    // dataSources is empty for media the layer made itself.
    if (ref < 1 || ref > media.dataFiles.size())
    {
        err = badDataRefIndex;
        return nullptr;
    }
    std::shared_ptr<const QTFile::ByteSource> source = MediaDataSource(media, ref - 1);
    err = source ? OSErr(noErr) : OSErr(couldNotResolveDataRef);
    return source;
}

OSErr FillDescription(MediaRecord& media, const FoundSample& sample, SampleDescriptionHandle descriptionH)
{
    if (!descriptionH)
        return noErr;
    return Fill(reinterpret_cast<Handle>(descriptionH),
                DescriptionInMemory(*sample.description, media.model->MediaType()));
}
} // namespace

// The sample is read aside through GetMediaSample2 first, so a sample that cannot be read leaves the handle
// (and the description) as they were.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long* sampleDescriptionIndex, long,
                     long* numberOfSamples, short* sampleFlags)
{
    // The first call passes no buffer, so it reads no sample data and yields just the size, or the
    // error if no sample plays at `time`.
    ByteCount bytes = 0;
    if (OSErr err = GetMediaSample2(theMedia, nullptr, 0, &bytes, time, nullptr, nullptr, nullptr, nullptr, 1,
                                    nullptr, nullptr);
        err != noErr)
        return err;
    std::unique_ptr<uint8_t[]> aside;
    if (dataOut)
    {
        // A limit of zero or less means no limit.
        if (maxSizeToGrow > 0 && bytes > ByteCount(maxSizeToGrow))
        {
            SetMoviesError(paramErr);
            return paramErr;
        }
        // At least one byte is allocated even for an empty sample. A failed allocation comes back
        // as null and is reported as an error code instead of an exception.
        aside.reset(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]);
        if (!aside)
        {
            SetMoviesError(memFullErr);
            return memFullErr;
        }
    }
    TimeValue64 decodeTime = 0, duration = 0;
    if (OSErr err =
            GetMediaSample2(theMedia, aside.get(), bytes, nullptr, time, &decodeTime, &duration,
                            sampleDescriptionH, sampleDescriptionIndex, 1, numberOfSamples, sampleFlags);
        err != noErr)
        return err;
    if (dataOut)
    {
        // The data is already in `aside`, so the handle is resized only once the read has
        // succeeded. It ends up exactly as long as the sample, even if it was longer before.
        SetHandleSize(dataOut, Size(bytes));
        if (OSErr err = MemError(); err != noErr)
        {
            SetMoviesError(err);
            return err;
        }
        if (bytes)
            std::memcpy(*dataOut, aside.get(), bytes);
    }
    if (size)
        *size = long(bytes);
    if (sampleTime)
        *sampleTime = ClampTime(decodeTime);
    if (durationPerSample)
        *durationPerSample = ClampTime(duration);
    SetMoviesError(noErr);
    return noErr;
}

// Returns one sample per call, whatever number is asked for. Each output is optional, and a null
// dataOut makes it a query that needs no data file. The results are stored after the last step
// that can fail, so on an error the size, times, index, count and flags keep their old values.
OSErr GetMediaSample2(Media theMedia, uint8_t* dataOut, ByteCount maxDataSize, ByteCount* size,
                      TimeValue64 decodeTime, TimeValue64* sampleDecodeTime, TimeValue64* decodeDuration,
                      SampleDescriptionHandle sampleDescriptionH, long* sampleDescriptionIndex, long,
                      long* numberOfSamples, short* sampleFlags)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    auto fail = [](OSErr err)
    {
        SetMoviesError(err);
        return err;
    };
    FoundSample sample;
    if (OSErr err = FindSampleAt(*media, decodeTime, sample); err != noErr)
        return fail(err);
    const QTFile::SampleInfo& info = sample.info;
    if (dataOut)
    {
        if (info.size > maxDataSize)
            return fail(paramErr);
        OSErr err = noErr;
        std::shared_ptr<const QTFile::ByteSource> source = SampleSource(*media, sample, err);
        if (!source)
            return fail(err);
        if (!source->Read(info.fileOffset, dataOut, info.size))
            return fail(eofErr);
    }
    // Filled after the data was read, so a failed read leaves the caller's description untouched.
    if (OSErr err = FillDescription(*media, sample, sampleDescriptionH); err != noErr)
        return fail(err);
    if (size)
        *size = ByteCount(info.size);
    // This is the sample's own start, not the time asked for: a request for 150 inside a sample
    // that starts at 100 and lasts 100 returns 100.
    if (sampleDecodeTime)
        *sampleDecodeTime = TimeValue64(info.decodeTime);
    if (decodeDuration)
        *decodeDuration = TimeValue64(info.duration);
    if (sampleDescriptionIndex)
        *sampleDescriptionIndex = long(info.descriptionIndex);
    if (numberOfSamples)
        *numberOfSamples = 1;
    if (sampleFlags)
        *sampleFlags = info.isSync ? 0 : mediaSampleNotSync;
    // With noErr the helper clears the movies error left by an earlier call and returns success.
    return fail(noErr);
}

void GetTrackNextInterestingTime(Track theTrack, short interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration)
{
    TrackRecord* track = LiveTrack(theTrack);
    if (!track)
        return;
    if (rate < 0)
    {
        // Only forward searches are needed here.
        SetMoviesError(paramErr);
        return;
    }
    // Finding nothing is not an error: the caller gets time -1 and duration 0 with noErr.
    Interesting next = NextTrackTime(*track, interestingTimeFlags, time);
    if (interestingTime)
        *interestingTime = ClampTime(next.time);
    if (interestingDuration)
        *interestingDuration = ClampTime(next.duration);
    SetMoviesError(noErr);
}

void GetMovieNextInterestingTime(Movie theMovie, short interestingTimeFlags, short numMediaTypes,
                                 const OSType* whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return;
    if (rate < 0)
    {
        SetMoviesError(paramErr);
        return;
    }
    // Disabled tracks and those the type list rules out are dropped here once, since both passes
    // below must look at the same tracks.
    std::vector<const TrackRecord*> tracks;
    for (auto& track : movie->tracks)
        if (track->model->header.Enabled() && HasCharacteristic(*track, numMediaTypes, whichMediaTypes))
            tracks.push_back(track.get());
    Interesting best;
    for (const TrackRecord* track : tracks)
    {
        Interesting next = NextTrackTime(*track, interestingTimeFlags, time);
        // The earliest boundary wins; on a tie the first track's stays, along with its duration.
        if (next.time >= 0 && (best.time < 0 || next.time < best.time))
            best = next;
    }
    if (best.time >= 0)
    {
        // The step lasts until the next boundary of any of the tracks.
        short strictly = short(interestingTimeFlags & ~nextTimeEdgeOK);
        for (const TrackRecord* track : tracks)
        {
            Interesting next = NextTrackTime(*track, strictly, ClampTime(best.time));
            // Can only shorten the duration. If the best boundary is at 100 and lasts 50, and
            // another track has one at 120, the result is 20. A track with nothing further returns
            // -1 and changes nothing.
            if (next.time > best.time)
                best.duration = std::min(best.duration, next.time - best.time);
        }
    }
    if (interestingTime)
        *interestingTime = ClampTime(best.time);
    if (interestingDuration)
        *interestingDuration = ClampTime(best.duration);
    SetMoviesError(noErr);
}
