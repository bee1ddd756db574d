/*
 * Turns movie fragments into ordinary sample table entries of the movie's tracks, and trims the
 * tables of a file that was cut short. ReadMovieExtends collects the defaults per track,
 * AppendFragments walks the 'moof' atoms and makes a chunk of each run that has samples left,
 * KeepSamplesInsideFile cuts the tables at the file's end, and UpdateDurations comes last because
 * it works from the final tables. The running decode time and the mark that a track has ended
 * carry over between fragments, so these must come in file order. The dump functions print the
 * same atoms without changing the movie.
 */
#include "MovieFragments.h"

#include "ByteCursor.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace QTFile::detail
{

namespace
{
constexpr FourCC kMvex = MakeFourCC("mvex");
constexpr FourCC kTrex = MakeFourCC("trex");
constexpr FourCC kMoof = MakeFourCC("moof");
constexpr FourCC kTraf = MakeFourCC("traf");
constexpr FourCC kTfhd = MakeFourCC("tfhd");
constexpr FourCC kTfdt = MakeFourCC("tfdt");
constexpr FourCC kTrun = MakeFourCC("trun");

// 'tfhd' flags.
constexpr uint32_t kBaseDataOffset = 0x1;
constexpr uint32_t kDescriptionIndex = 0x2;
constexpr uint32_t kDefaultDuration = 0x8;
constexpr uint32_t kDefaultSize = 0x10;
constexpr uint32_t kDefaultFlags = 0x20;
// This flag and the next announce no field in the atom; they change how the fragment is read.
constexpr uint32_t kDurationIsEmpty = 0x10000;
constexpr uint32_t kBaseIsMoof = 0x20000;
// 'trun' flags.
constexpr uint32_t kDataOffset = 0x1;
constexpr uint32_t kFirstSampleFlags = 0x4;
// The flags from here on announce a 32-bit field per sample, the two above one field in the run's
// header.
constexpr uint32_t kSampleDuration = 0x100;
constexpr uint32_t kSampleSize = 0x200;
constexpr uint32_t kSampleFlags = 0x400;
constexpr uint32_t kSampleCompositionOffset = 0x800;
// Sample flags: not a sync sample, or depends on others.
constexpr uint32_t kNotSync = 0x00010000 | 0x01000000;

// Every sample a fragment adds costs memory in the tables; no real movie comes near this many, and it
// bounds what a damaged count can make the reader allocate.
constexpr uint64_t kMaxFragmentSamples = uint64_t(1) << 24;

// What is carried for a track from one fragment to the next. track points into movie.tracks, so
// that vector must not change size while the states are in use.
struct TrackState
{
    TrackModel* track = nullptr;
    TrackExtends defaults;
    uint64_t decodeTime = 0; // where the next sample starts
    bool ended = false;      // a sample lay past the end of the cut file: nothing after it is kept
};

// The state of one AppendFragments call. added counts the samples kept over all tracks together,
// against kMaxFragmentSamples.
struct FragmentReader
{
    const ByteSource* source = nullptr;
    bool cutShort = false;
    uint64_t added = 0;
    std::vector<TrackState> tracks;

    // Returns null for an id the movie does not have; fragments of such a track add nothing. Of
    // tracks with the same id the first is used.
    TrackState* Find(uint32_t trackId)
    {
        for (TrackState& t : tracks)
            if (t.track->header.trackId == trackId)
                return &t;
        return nullptr;
    }
};

// Tells whether samples with this description lie in the file being read, so that its size limits
// them. descriptionIndex counts from 1 and must be within the table, as it indexes the
// descriptions. With no data references the answer is yes.
bool DataInOwnFile(const MediaModel& media, uint32_t descriptionIndex)
{
    if (media.dataReferences.empty())
        return true;
    const SampleDescription& d = media.sampleTable.descriptions[descriptionIndex - 1];
    if (d.dataRefIndex == 0 || d.dataRefIndex > media.dataReferences.size())
        return true; // the index check names the bad reference
    return media.dataReferences[d.dataRefIndex - 1].IsSelfReference();
}

// Makes room for a sample whose size differs from the table's constant one.
MovieFileError UseSizeTable(const AtomRef& trun, SampleTable& t)
{
    if (t.constantSampleSize == 0)
        return {};
    // A constant size costs nothing per sample, however large the count, but the list takes 4
    // bytes for each, so the count is limited before the list is built.
    if (t.sampleCount > kMaxFragmentSamples)
        return Bad(trun, MovieFileErrorKind::Unsupported,
                   "fragments after " + std::to_string(t.sampleCount) + " samples of one size");
    // Spells out the size the earlier samples had: 3 samples of 512 bytes become the list 512,
    // 512, 512. The fill must come before the constant is set to 0, which marks the table as
    // having a list.
    t.sampleSizes.assign(t.sampleCount, t.constantSampleSize);
    t.constantSampleSize = 0;
    return {};
}

// Adds one sample to the tables that go by sample; ReadTrackRun adds the chunk when the run is
// done. sampleCount is raised only near the end: until then it is the number of earlier samples,
// which the steps above it need to fill in tables that start late.
MovieFileError AppendSample(const AtomRef& trun, SampleTable& t, uint32_t size, uint32_t duration,
                            int32_t compositionOffset, bool sync)
{
    if (t.constantSampleSize != 0 && size != t.constantSampleSize)
    {
        MovieFileError error = UseSizeTable(trun, t);
        if (!error.Ok())
            return error;
    }
    if (t.constantSampleSize == 0)
        t.sampleSizes.push_back(size);

    // Neighbouring samples of equal duration share an entry. A count at UINT32_MAX starts a new
    // entry instead of wrapping to 0.
    if (!t.timeToSample.empty() && t.timeToSample.back().duration == duration &&
        t.timeToSample.back().count < UINT32_MAX)
        ++t.timeToSample.back().count;
    else
        t.timeToSample.push_back({1, duration});

    // The first offset other than 0 starts the table, with one entry of offset 0 for the samples
    // before it: if the sixth sample is the first with an offset, say 200, the table becomes {5,
    // 0}, {1, 200}.
    if (!t.hasCompositionOffsets && compositionOffset != 0)
    {
        t.hasCompositionOffsets = true;
        t.compositionOffsets.clear();
        if (t.sampleCount > 0)
            t.compositionOffsets.push_back({t.sampleCount, 0});
    }
    if (t.hasCompositionOffsets)
    {
        if (!t.compositionOffsets.empty() && t.compositionOffsets.back().offset == compositionOffset &&
            t.compositionOffsets.back().count < UINT32_MAX)
            ++t.compositionOffsets.back().count;
        else
            t.compositionOffsets.push_back({1, compositionOffset});
    }

    // Without a sync table all samples count as sync samples, so the first that is not one makes
    // the table necessary, and the earlier ones must be listed: if that is sample 4, the list
    // starts as 1, 2, 3.
    if (!t.hasSyncSamples && !sync)
    {
        if (t.sampleCount > kMaxFragmentSamples)
            return Bad(trun, MovieFileErrorKind::Unsupported,
                       "fragments after " + std::to_string(t.sampleCount) + " sync samples");
        t.hasSyncSamples = true;
        t.syncSamples.clear();
        for (uint32_t n = 1; n <= t.sampleCount; ++n)
            t.syncSamples.push_back(n);
    }
    ++t.sampleCount;
    // Comes after the increment because sample numbers start at 1.
    if (t.hasSyncSamples && sync)
        t.syncSamples.push_back(t.sampleCount);
    return {};
}

// A gap before the fragment's stated start lengthens the sample before it, as a writer that drops a
// sample leaves the time it would have filled.
void MoveToDecodeTime(TrackState& state, uint64_t decodeTime)
{
    SampleTable& t = state.track->media.sampleTable;
    // A start at or before the running time is ignored, as samples already added are not
    // shortened. So is a gap with no sample before it to lengthen.
    if (decodeTime <= state.decodeTime || t.timeToSample.empty())
        return;
    // After 30 samples of 100 the next one starts at 3000. A stated start of 4000 leaves a gap of
    // 1000, and the entry {30, 100} becomes {29, 100}, {1, 1100}.
    uint64_t gap = decodeTime - state.decodeTime;
    TimeToSampleEntry& last = t.timeToSample.back();
    // A gap that would not fit a 32-bit duration is left out, and the running time stays as it
    // was.
    if (gap > UINT32_MAX - last.duration)
        return;
    uint32_t longer = uint32_t(last.duration + gap);
    if (last.count == 1)
        last.duration = longer;
    else
    {
        --last.count;
        t.timeToSample.push_back({1, longer});
    }
    state.decodeTime = decodeTime;
}

// The values of one 'traf', set from its header with the track's defaults filled in; its runs then
// use them and move nextOffset on. A null state stands for a track the movie does not have.
struct TrackFragment
{
    TrackState* state = nullptr;
    uint32_t flags = 0;
    uint64_t baseOffset = 0;
    uint64_t nextOffset = 0; // where a run without a data offset starts
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t sampleFlags = 0;
    bool hasDecodeTime = false; // 'tfdt' said where the fragment's first sample starts
    uint64_t decodeTime = 0;
};

// Reads 'tfhd'. The cursor goes through the atom in file order, so the conditional reads must stay
// in the order of the flag bits; a field that is absent comes from the track's 'trex' defaults.
// For an unknown track the fields are still read, so a truncated atom is reported there too.
MovieFileError ReadTrackFragmentHeader(FragmentReader& reader, const AtomRef& atom, uint64_t moofOffset,
                                       uint64_t implicitOffset, TrackFragment& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    const uint32_t versionFlags = c.U32();
    out.flags = versionFlags & 0xFFFFFF;
    const uint32_t trackId = c.U32();
    // A base offset stated in the atom wins over both others. Without one the flag picks the start
    // of the 'moof' atom, and otherwise implicitOffset applies, which ReadTrackFragment moves on
    // from one track fragment to the next.
    uint64_t base = (out.flags & kBaseIsMoof) ? moofOffset : implicitOffset;
    if (out.flags & kBaseDataOffset)
        base = c.U64();
    out.state = reader.Find(trackId);
    const TrackExtends defaults = out.state ? out.state->defaults : TrackExtends{};
    out.descriptionIndex = (out.flags & kDescriptionIndex) ? c.U32() : defaults.descriptionIndex;
    out.duration = (out.flags & kDefaultDuration) ? c.U32() : defaults.duration;
    out.size = (out.flags & kDefaultSize) ? c.U32() : defaults.size;
    out.sampleFlags = (out.flags & kDefaultFlags) ? c.U32() : defaults.flags;
    if (!c.Ok())
        return Truncated(atom, "track fragment header");
    out.baseOffset = base;
    out.nextOffset = base;
    if (out.state)
    {
        // The index counts from 1. It is checked here because DataInOwnFile later indexes the
        // descriptions with it.
        const SampleTable& t = out.state->track->media.sampleTable;
        if (out.descriptionIndex == 0 || out.descriptionIndex > t.descriptions.size())
            return Bad(atom, MovieFileErrorKind::BadValue,
                       "description " + std::to_string(out.descriptionIndex) + " of " +
                           std::to_string(t.descriptions.size()));
    }
    return {};
}

MovieFileError ReadDecodeTime(const AtomRef& atom, uint64_t& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    const uint8_t version = c.U8();
    c.Skip(3);
    // Version 1 holds a 64-bit time; for other values 32 bits are read, and VersionedHeaderEnd
    // gets the version together with the cursor's state.
    out = version == 1 ? c.U64() : c.U32();
    return VersionedHeaderEnd(c.Ok(), atom, "decode time", version);
}

// Adds the samples of one 'trun' to the track as one chunk. Duration, size and flags come from the
// run if it has them, otherwise from the fragment. Samples are kept up to the first that lies
// outside the file, so the kept ones are the beginning of the run, and one offset and one count
// are enough to describe them.
MovieFileError ReadTrackRun(FragmentReader& reader, const AtomRef& atom, TrackFragment& fragment)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    const uint32_t flags = c.U32() & 0xFFFFFF;
    const uint32_t count = c.U32();
    int64_t dataOffset = 0;
    if (flags & kDataOffset)
        dataOffset = c.S32();
    const uint32_t firstFlags = (flags & kFirstSampleFlags) ? c.U32() : 0;
    if (!c.Ok())
        return Truncated(atom, "track run header");
    const uint32_t perSample =
        4 * uint32_t(((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
                     ((flags & kSampleFlags) != 0) + ((flags & kSampleCompositionOffset) != 0));
    // Checked in 64 bits for the whole run at once, so that the reads in the loop stay inside the
    // payload. A run without fields per sample passes with whatever count it states, which is why
    // the limit below is needed as well.
    if (uint64_t(count) * perSample > c.Remaining())
        return Bad(atom, MovieFileErrorKind::CountTooLarge,
                   std::to_string(count) + " samples of " + std::to_string(perSample) + " bytes in " +
                       std::to_string(c.Remaining()));
    TrackState* state = fragment.state;
    if (!state || count == 0)
        return {};
    // Takes the run's full count, before it is known how many samples will be kept. A track that
    // has ended adds nothing and is not held to the limit.
    if (!state->ended && reader.added + count > kMaxFragmentSamples)
        return Bad(atom, MovieFileErrorKind::CountTooLarge,
                   std::to_string(reader.added + count) + " samples in fragments, at most " +
                       std::to_string(kMaxFragmentSamples) + " are read");

    // Without a data offset the run follows the one before it. With a base of 1000 and a data
    // offset of 120 it starts at 1120 instead, and after kept samples of 300 and 200 bytes the
    // next run would start at 1620.
    uint64_t offset = fragment.nextOffset;
    if (flags & kDataOffset)
    {
        if (dataOffset < 0 && uint64_t(-dataOffset) > fragment.baseOffset)
            return Bad(atom, MovieFileErrorKind::BadValue,
                       "data offset " + std::to_string(dataOffset) + " before the file's start");
        // Past the end of the numbers is past the end of the file; the samples' check says so.
        offset = dataOffset < 0 ? fragment.baseOffset - uint64_t(-dataOffset)
                                : std::min(fragment.baseOffset, UINT64_MAX - uint64_t(dataOffset)) +
                                      uint64_t(dataOffset);
    }

    MediaModel& media = state->track->media;
    SampleTable& t = media.sampleTable;
    const bool ownFile = DataInOwnFile(media, fragment.descriptionIndex);
    const uint64_t fileSize = reader.source->Size();
    // Chunks count from 1, so this is the number of the chunk pushed at the end, taken before the
    // push.
    const uint32_t chunkNumber = uint32_t(t.chunkOffsets.size() + 1);
    uint32_t kept = 0;
    uint64_t at = offset;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The fields are read even for samples that are not kept, since the cursor must pass them
        // to reach those of the next sample.
        const uint32_t duration = (flags & kSampleDuration) ? c.U32() : fragment.duration;
        const uint32_t size = (flags & kSampleSize) ? c.U32() : fragment.size;
        uint32_t sampleFlags = (flags & kSampleFlags) ? c.U32() : fragment.sampleFlags;
        // Applies to the first sample alone and wins over both its own flags and the default, so a
        // run can start with a sync sample and go on with samples that depend on it.
        if (i == 0 && (flags & kFirstSampleFlags))
            sampleFlags = firstFlags;
        const int32_t compositionOffset = (flags & kSampleCompositionOffset) ? c.S32() : 0;
        // The first test keeps at + size from wrapping. Data in another file is not measured
        // against the size of this one.
        const bool outside = size > UINT64_MAX - at || (ownFile && at + size > fileSize);
        if (state->ended || outside)
        {
            // What follows a cut is all gone; a sample of the track found in the file after one that is
            // not means damaged fragments rather than a cut.
            if (state->ended && !outside && ownFile)
                return Bad(atom, MovieFileErrorKind::SampleOutsideFile,
                           "sample " + std::to_string(i + 1) + " at " + std::to_string(at) +
                               " lies in the file after one of its track that does not");
            if (outside && !reader.cutShort)
                return Bad(atom, MovieFileErrorKind::SampleOutsideFile,
                           "sample " + std::to_string(i + 1) + " at " + std::to_string(at) + " of " +
                               std::to_string(size) + " bytes, the file has " + std::to_string(fileSize));
            // Stays set for the track's later runs and fragments, so they add no samples either.
            state->ended = true;
            // The position still moves on, stopping at UINT64_MAX, so that the samples that follow
            // can be checked against the file.
            at = size > UINT64_MAX - at ? UINT64_MAX : at + size;
            continue;
        }
        // Only a sample that is kept moves the time on to where the fragment says it starts.
        if (fragment.hasDecodeTime)
        {
            MoveToDecodeTime(*state, fragment.decodeTime);
            // Cleared so that the stated start is used once; later samples of the fragment follow
            // on from the first.
            fragment.hasDecodeTime = false;
        }
        error = AppendSample(atom, t, size, duration, compositionOffset, (sampleFlags & kNotSync) == 0);
        if (!error.Ok())
            return error;
        at += size;
        state->decodeTime += duration;
        ++kept;
    }
    reader.added += kept;
    fragment.nextOffset = at;
    // A run of which nothing is left adds no chunk, so the chunk tables get no entry of 0 samples
    // from here.
    if (kept == 0)
        return {};

    // The run is one chunk.
    t.chunkOffsets.push_back(offset);
    if (offset > UINT32_MAX)
        t.chunkOffsets64 = true;
    // An entry holds for the chunks up to the next entry, so a chunk like the one before needs
    // none: runs of 30, 30 and 12 samples with description 1, from chunk 1 on, give {1, 30, 1},
    // {3, 12, 1}.
    const SampleToChunkEntry* last = t.sampleToChunk.empty() ? nullptr : &t.sampleToChunk.back();
    if (!last || last->samplesPerChunk != kept || last->descriptionIndex != fragment.descriptionIndex)
        t.sampleToChunk.push_back({chunkNumber, kept, fragment.descriptionIndex});
    return {};
}

// Reads the children of one 'traf' in file order. The header has to come before times and runs,
// because they need its track and defaults, and a second header is an error. At the end
// implicitOffset is set to where the last run stopped, or to the base if no run was read, for the
// next 'traf' of the same 'moof'.
MovieFileError ReadTrackFragment(FragmentReader& reader, const AtomRef& traf, uint64_t moofOffset,
                                 uint64_t& implicitOffset)
{
    TrackFragment fragment;
    bool haveHeader = false;
    MovieFileError error = ForEachAtom(
        *traf.source, traf.header.PayloadOffset(), traf.header.End(), false, kTraf,
        [&](const AtomHeader& header)
        {
            AtomRef atom{traf.source, header, kTraf, traf.depth + 1};
            if (header.type == kTfhd)
            {
                if (haveHeader)
                    return Bad(atom, MovieFileErrorKind::DuplicateAtom, "in one track fragment");
                haveHeader = true;
                return ReadTrackFragmentHeader(reader, atom, moofOffset, implicitOffset, fragment);
            }
            if (header.type != kTfdt && header.type != kTrun)
                return MovieFileError{};
            if (!haveHeader)
                return Bad(atom, MovieFileErrorKind::MissingAtom, "before the track fragment header");
            // Times and runs of an unknown track, or of a fragment whose duration is flagged as
            // empty, are passed over and add no samples.
            if (!fragment.state || (fragment.flags & kDurationIsEmpty))
                return MovieFileError{};
            if (header.type == kTfdt)
            {
                uint64_t decodeTime = 0;
                MovieFileError e = ReadDecodeTime(atom, decodeTime);
                fragment.hasDecodeTime = e.Ok();
                fragment.decodeTime = decodeTime;
                return e;
            }
            return ReadTrackRun(reader, atom, fragment);
        });
    if (!error.Ok())
        return error;
    if (!haveHeader)
        return Bad(traf, MovieFileErrorKind::MissingAtom, "no 'tfhd'");
    implicitOffset = fragment.nextOffset;
    return {};
}
// ---- the dump ----

MovieFileError FragmentChildren(DumpScope& scope, const AtomRef& atom)
{
    return DumpChildren(scope, atom, 0);
}

// Loads a payload and reads its first 4 bytes as version and 24-bit flags. Those bytes stay in the
// payload, so the callers skip 4 before reading on.
MovieFileError LoadFullAtom(const AtomRef& atom, std::vector<uint8_t>& payload, uint8_t& version,
                            uint32_t& flags)
{
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    if (payload.size() < 4)
        return Truncated(atom, "version and flags");
    version = payload[0];
    flags = (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) | payload[3];
    return {};
}

MovieFileError FragmentHeaderFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint8_t> payload;
    uint8_t version = 0;
    uint32_t flags = 0;
    MovieFileError error = LoadFullAtom(atom, payload, version, flags);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    c.Skip(4);
    const uint32_t sequence = c.U32();
    if (!c.Ok())
        return Truncated(atom, "sequence number");
    text.Unsigned("sequence", sequence);
    return {};
}

// Prints what the atom itself holds; the 'trex' defaults are not filled in as
// ReadTrackFragmentHeader does. The reads must keep the same order as in that function.
MovieFileError TrackFragmentHeaderFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint8_t> payload;
    uint8_t version = 0;
    uint32_t flags = 0;
    MovieFileError error = LoadFullAtom(atom, payload, version, flags);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    c.Skip(4);
    text.Hex("flags", flags);
    text.Unsigned("trackId", c.U32());
    if (flags & kBaseDataOffset)
        text.Unsigned("baseDataOffset", c.U64());
    if (flags & kDescriptionIndex)
        text.Unsigned("descriptionIndex", c.U32());
    if (flags & kDefaultDuration)
        text.Unsigned("defaultDuration", c.U32());
    if (flags & kDefaultSize)
        text.Unsigned("defaultSize", c.U32());
    if (flags & kDefaultFlags)
        text.Hex("defaultFlags", c.U32());
    if (flags & kDurationIsEmpty)
        text.Raw(" durationIsEmpty");
    if (flags & kBaseIsMoof)
        text.Raw(" baseIsMoof");
    // One check covers the reads above, so on a short atom text already has fields in it when the
    // error is returned.
    return c.Ok() ? MovieFileError{} : Truncated(atom, "track fragment header");
}

// Goes through ReadDecodeTime, so that the dump shows the time the reader would use.
MovieFileError DecodeTimeFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    uint64_t decodeTime = 0;
    MovieFileError error = ReadDecodeTime(atom, decodeTime);
    if (!error.Ok())
        return error;
    text.Unsigned("baseMediaDecodeTime", decodeTime);
    return {};
}

// Prints the run as it is stored: the flags for the first sample are shown on their own and not
// merged into the first entry, as ReadTrackRun does.
MovieFileError TrackRunFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint8_t> payload;
    uint8_t version = 0;
    uint32_t flags = 0;
    MovieFileError error = LoadFullAtom(atom, payload, version, flags);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    c.Skip(4);
    const uint32_t count = c.U32();
    text.Unsigned("version", version);
    text.Hex("flags", flags);
    text.Unsigned("count", count);
    if (flags & kDataOffset)
        text.Signed("dataOffset", c.S32());
    if (flags & kFirstSampleFlags)
        text.Hex("firstSampleFlags", c.U32());
    if (!c.Ok())
        return Truncated(atom, "track run header");
    const uint32_t fields =
        uint32_t(((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
                 ((flags & kSampleFlags) != 0) + ((flags & kSampleCompositionOffset) != 0));
    // The same bound as in ReadTrackRun, from the number of fields: 3 samples of 2 fields need 24
    // bytes. It keeps the loop below inside the payload.
    if (uint64_t(count) * fields * 4 > c.Remaining())
        return Bad(atom, MovieFileErrorKind::CountTooLarge,
                   std::to_string(count) + " samples of " + std::to_string(fields * 4) + " bytes in " +
                       std::to_string(c.Remaining()));
    // With nothing stored per sample there is nothing to list, and a large count does not lead to
    // a long row of empty entries.
    if (fields == 0)
        return {};
    // Each sample as duration/size/flags/offset, of the fields the run has.
    std::string entries;
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string entry;
        // Puts a slash between fields but not before the first: a duration of 1001 and a size of
        // 500 give "1001/500".
        const auto add = [&](const std::string& value) { entry += (entry.empty() ? "" : "/") + value; };
        if (flags & kSampleDuration)
            add(std::to_string(c.U32()));
        if (flags & kSampleSize)
            add(std::to_string(c.U32()));
        if (flags & kSampleFlags)
        {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", c.U32());
            add(hex);
        }
        if (flags & kSampleCompositionOffset)
            add(std::to_string(c.S32()));
        entries += (i ? " " : "") + entry;
    }
    text.Raw(" samples=[" + entries + "]");
    return {};
}

MovieFileError TrackExtendsFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint8_t> payload;
    uint8_t version = 0;
    uint32_t flags = 0;
    MovieFileError error = LoadFullAtom(atom, payload, version, flags);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    c.Skip(4);
    text.Unsigned("trackId", c.U32());
    text.Unsigned("descriptionIndex", c.U32());
    text.Unsigned("defaultDuration", c.U32());
    text.Unsigned("defaultSize", c.U32());
    text.Hex("defaultFlags", c.U32());
    return c.Ok() ? MovieFileError{} : Truncated(atom, "track defaults");
}
} // namespace

// Printed by the dump only: the reader reads fragments in its own pass, after the movie atom.
const std::vector<AtomKind>& FragmentAtomKinds()
{
    // A row starts with the parent, 0 at the top level, and the atom. The read function is null
    // throughout; the last two print the atom's fields or go on to its children. The list is built
    // at the first call and kept, so the returned reference stays valid.
    static const std::vector<AtomKind> kinds = {
        {0, kMoof, false, nullptr, nullptr, FragmentChildren},
        {kMoof, MakeFourCC("mfhd"), false, nullptr, FragmentHeaderFields, nullptr},
        {kMoof, kTraf, false, nullptr, nullptr, FragmentChildren},
        {kTraf, kTfhd, false, nullptr, TrackFragmentHeaderFields, nullptr},
        {kTraf, kTfdt, false, nullptr, DecodeTimeFields, nullptr},
        {kTraf, kTrun, false, nullptr, TrackRunFields, nullptr},
        {MakeFourCC("moov"), kMvex, false, nullptr, nullptr, FragmentChildren},
        {kMvex, kTrex, false, nullptr, TrackExtendsFields, nullptr},
        {0, MakeFourCC("mfra"), false, nullptr, nullptr, FragmentChildren},
    };
    return kinds;
}

// Goes through the 'mvex' children of the movie atom and collects their 'trex' entries in file
// order. present is set by the 'mvex' itself, so ReadTopLevel treats a movie as fragmented even if
// it has no 'trex' and no fragments.
MovieFileError ReadMovieExtends(const ByteSource& source, const AtomHeader& moov, FragmentDefaults& out)
{
    return ForEachAtom(source, moov.PayloadOffset(), moov.End(), false, MakeFourCC("moov"),
                       [&](const AtomHeader& mvex)
                       {
                           if (mvex.type != kMvex)
                               return MovieFileError{};
                           out.present = true;
                           return ForEachAtom(source, mvex.PayloadOffset(), mvex.End(), false, kMvex,
                                              [&](const AtomHeader& header)
                                              {
                                                  if (header.type != kTrex)
                                                      return MovieFileError{};
                                                  AtomRef atom{&source, header, kMvex, 2};
                                                  std::vector<uint8_t> payload;
                                                  MovieFileError error = LoadPayload(atom, payload);
                                                  if (!error.Ok())
                                                      return error;
                                                  ByteCursor c(payload);
                                                  c.Skip(4);
                                                  TrackExtends t;
                                                  t.trackId = c.U32();
                                                  t.descriptionIndex = c.U32();
                                                  t.duration = c.U32();
                                                  t.size = c.U32();
                                                  t.flags = c.U32();
                                                  if (!c.Ok())
                                                      return Truncated(atom, "track defaults");
                                                  out.tracks.push_back(t);
                                                  return MovieFileError{};
                                              });
                       });
}

// Adds the samples of the fragments to the movie's tracks and reports in dropped, at the track's
// index, whether samples were lost. The movie changes as the reading goes on, so after an error it
// may hold part of the fragments; ReadMovie reads into a model of its own and discards it in that
// case.
MovieFileError AppendFragments(const ByteSource& source, const std::vector<AtomHeader>& fragments,
                               const FragmentDefaults& defaults, bool cutShort, MovieModel& movie,
                               std::vector<bool>& dropped)
{
    dropped.assign(movie.tracks.size(), false);
    FragmentReader reader;
    reader.source = &source;
    reader.cutShort = cutShort;
    for (TrackModel& track : movie.tracks)
    {
        TrackState state;
        state.track = &track;
        // No break: of several defaults with the same track id the last one is taken.
        for (const TrackExtends& t : defaults.tracks)
            if (t.trackId == track.header.trackId)
                state.defaults = t;
        // Fragments go on after the samples the movie atom already has: with 10 samples of 100
        // there, the first fragment sample starts at 1000.
        for (const TimeToSampleEntry& e : track.media.sampleTable.timeToSample)
            state.decodeTime += uint64_t(e.count) * e.duration;
        reader.tracks.push_back(state);
    }
    for (const AtomHeader& moof : fragments)
    {
        // Starts anew for each 'moof', so without a stated base the first track fragment counts
        // from the first byte of that atom.
        uint64_t implicitOffset = moof.offset;
        MovieFileError error =
            ForEachAtom(source, moof.PayloadOffset(), moof.End(), false, kMoof,
                        [&](const AtomHeader& header)
                        {
                            if (header.type != kTraf)
                                return MovieFileError{};
                            AtomRef traf{&source, header, kMoof, 1};
                            return ReadTrackFragment(reader, traf, moof.offset, implicitOffset);
                        });
        if (!error.Ok())
            return error;
    }
    for (size_t i = 0; i < reader.tracks.size(); ++i)
        dropped[i] = reader.tracks[i].ended;
    return {};
}

// Cuts one track's tables to the samples before the first that does not lie whole inside the file.
// One pass counts the samples to keep, a second looks for later ones that are in the file, and the
// tables change only after both, so an error leaves them as they were.
MovieFileError KeepSamplesInsideFile(MediaModel& media, uint64_t fileSize, bool& dropped)
{
    dropped = false;
    SampleTableIndex index;
    // Built for its error alone, with UINT64_MAX as the file size so that samples past the real
    // end do not make it fail.
    MovieFileError error = SampleTableIndex::Build(media, UINT64_MAX, index);
    if (!error.Ok())
        return error;
    // Chunk by chunk, so that a table of one size for every sample costs nothing per sample.
    SampleTable& t = media.sampleTable;
    uint64_t keep = 0;
    bool stop = false;
    for (size_t i = 0; i < t.sampleToChunk.size() && !stop; ++i)
    {
        const SampleToChunkEntry& e = t.sampleToChunk[i];
        // An entry holds up to the chunk where the next one begins; the last runs through the
        // final chunk, hence the + 1.
        const uint64_t next =
            i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk : t.chunkOffsets.size() + 1;
        const bool ownFile = DataInOwnFile(media, e.descriptionIndex);
        for (uint64_t chunk = e.firstChunk; chunk < next && !stop; ++chunk)
        {
            uint64_t at = t.chunkOffsets[size_t(chunk - 1)];
            const uint64_t count = e.samplesPerChunk;
            if (!ownFile)
                keep += count;
            else if (t.constantSampleSize != 0)
            {
                // How many samples fit between the chunk's start and the file's end: from 9000 in
                // a file of 10000 bytes 3 samples of 300 fit, so a chunk of 5 adds 3 and ends the
                // count.
                const uint64_t fit = at >= fileSize ? 0 : (fileSize - at) / t.constantSampleSize;
                keep += std::min(fit, count);
                stop = fit < count;
            }
            else
                for (uint64_t s = 0; s < count && !stop; ++s)
                {
                    // keep is also the index, from 0, of the sample looked at, because the samples
                    // before it have all been kept.
                    const uint32_t size = t.sampleSizes[size_t(keep)];
                    stop = at + size > fileSize;
                    if (!stop)
                    {
                        at += size;
                        ++keep;
                    }
                }
        }
    }
    // No sample lies past the end, so dropped stays false and the tables stay as they are.
    if (keep == t.sampleCount)
        return {};
    // What follows the cut is all gone; a later sample that is in the file means a damaged table. In a
    // chunk the first sample after the cut lies lowest, so it alone is looked at.
    const uint64_t firstAfter = keep + 1;
    uint64_t sample = 0;
    for (size_t i = 0; i < t.sampleToChunk.size(); ++i)
    {
        const SampleToChunkEntry& e = t.sampleToChunk[i];
        const uint64_t next =
            i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk : t.chunkOffsets.size() + 1;
        const bool ownFile = DataInOwnFile(media, e.descriptionIndex);
        // sample is the index of the chunk's first sample. Advancing it in the loop header keeps
        // it right for chunks that are skipped with continue.
        for (uint64_t chunk = e.firstChunk; chunk < next; ++chunk, sample += e.samplesPerChunk)
        {
            if (!ownFile || sample + e.samplesPerChunk <= firstAfter)
                continue;
            // Counted from 0, sample keep is the first that does not fit, so the search begins one
            // after it. With keep 12 and a chunk of samples 10 to 19, that is sample 13, and the
            // sizes of 10 to 12 are added to find where it lies.
            const uint64_t first = std::max(sample, firstAfter);
            uint64_t from = t.chunkOffsets[size_t(chunk - 1)];
            uint64_t size = t.constantSampleSize;
            if (size != 0)
                from += (first - sample) * size;
            else
            {
                for (uint64_t n = sample; n < first; ++n)
                    from += t.sampleSizes[size_t(n)];
                size = t.sampleSizes[size_t(first)];
            }
            if (from + size <= fileSize)
            {
                MovieFileError damaged = MovieFileError::Make(
                    MovieFileErrorKind::SampleOutsideFile, 0, 0,
                    "sample " + std::to_string(first + 1) + " lies in the file after sample " +
                        std::to_string(keep + 1) + ", which does not");
                damaged.offsetKnown = false;
                return damaged;
            }
        }
    }
    dropped = true;

    // Chunks: whole ones up to the last sample kept, and the part of its chunk that is there.
    std::vector<SampleToChunkEntry> chunks;
    uint64_t assigned = 0;
    uint64_t chunkCount = 0;
    for (size_t i = 0; i < t.sampleToChunk.size() && assigned < keep; ++i)
    {
        const SampleToChunkEntry& e = t.sampleToChunk[i];
        const uint64_t next =
            i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk : t.chunkOffsets.size() + 1;
        const uint64_t span = (next - e.firstChunk) * e.samplesPerChunk;
        // An entry that ends before the cut is kept unchanged. One without samples is passed
        // through as well, which keeps the divisions below from dividing by 0.
        if (assigned + span < keep || e.samplesPerChunk == 0)
        {
            chunks.push_back(e);
            assigned += span;
            chunkCount = next - 1;
            continue;
        }
        const uint64_t remaining = keep - assigned;
        // For an entry of 5 chunks of 10 samples from chunk 1 and keep 34, whole is 3 and part is
        // 4: the entries become {1, 10, 1}, {4, 4, 1} and 4 chunks remain. With keep 30 there is
        // no part, and 3 chunks remain.
        const uint64_t whole = remaining / e.samplesPerChunk;
        const uint32_t part = uint32_t(remaining % e.samplesPerChunk);
        if (whole > 0)
            chunks.push_back(e);
        chunkCount = e.firstChunk + whole - 1;
        if (part > 0)
        {
            chunks.push_back({uint32_t(e.firstChunk + whole), part, e.descriptionIndex});
            ++chunkCount;
        }
        assigned = keep;
    }
    t.sampleToChunk = std::move(chunks);
    t.chunkOffsets.resize(size_t(chunkCount));

    // The run-length tables are cut by counting off samples: with keep 34, {20, 100}, {30, 90}
    // becomes {20, 100}, {14, 90}.
    uint64_t covered = 0;
    std::vector<TimeToSampleEntry> times;
    for (const TimeToSampleEntry& e : t.timeToSample)
    {
        if (covered >= keep)
            break;
        const uint32_t count = uint32_t(std::min<uint64_t>(e.count, keep - covered));
        times.push_back({count, e.duration});
        covered += count;
    }
    t.timeToSample = std::move(times);
    if (t.hasCompositionOffsets)
    {
        covered = 0;
        std::vector<CompositionOffsetEntry> offsets;
        for (const CompositionOffsetEntry& e : t.compositionOffsets)
        {
            if (covered >= keep)
                break;
            const uint32_t count = uint32_t(std::min<uint64_t>(e.count, keep - covered));
            offsets.push_back({count, e.offset});
            covered += count;
        }
        t.compositionOffsets = std::move(offsets);
    }
    // Sample numbers count from 1, so number keep is the last one that stays. hasSyncSamples is
    // left alone: a list emptied here must not come to mean that all samples are sync samples.
    const auto beyond = [keep](uint32_t n) { return n > keep; };
    t.syncSamples.erase(std::remove_if(t.syncSamples.begin(), t.syncSamples.end(), beyond),
                        t.syncSamples.end());
    t.partialSyncSamples.erase(
        std::remove_if(t.partialSyncSamples.begin(), t.partialSyncSamples.end(), beyond),
        t.partialSyncSamples.end());
    if (t.constantSampleSize == 0)
        t.sampleSizes.resize(keep);
    t.sampleCount = keep;
    return {};
}

// Sets the durations of media, tracks and movie from the sample tables, so it has to run after
// fragments are added and tables are cut. Media durations are in the media's time scale, edit and
// track durations in the movie's.
void UpdateDurations(MovieModel& movie, bool fragmented, bool cut)
{
    const uint64_t movieScale = movie.header.timeScale;
    uint64_t movieDuration = 0;
    for (TrackModel& track : movie.tracks)
    {
        MediaModel& media = track.media;
        uint64_t mediaDuration = 0;
        for (const TimeToSampleEntry& e : media.sampleTable.timeToSample)
            mediaDuration += uint64_t(e.count) * e.duration;
        media.header.duration = mediaDuration;
        const uint64_t mediaScale = media.header.timeScale;
        // Media time as movie time, rounded up so that the last sample keeps its place.
        const auto inMovieScale = [&](uint64_t mediaTime, bool up)
        {
            if (mediaScale == 0)
                return uint64_t(0);
            // Done in floating point because the product could overflow 64 bits. A time of 1001 at
            // scale 30000 is 20.02 at scale 600, which gives 21 rounded up and 20 rounded down.
            // The result is capped at 2 to the power of 62.
            const long double exact = (long double)mediaTime * movieScale / mediaScale;
            const long double rounded = up ? std::ceil(exact) : std::floor(exact);
            return rounded >= 0x1p62L ? uint64_t(1) << 62 : uint64_t(rounded);
        };
        // Where the media's pictures are shown first and last: with composition offsets the showing
        // starts later than the decoding and may end later.
        const SampleTable& t = media.sampleTable;
        int64_t lead = 0;
        uint64_t shownEnd = mediaDuration;
        // Three samples of 100, each with an offset of 200, are decoded from 0 to 300 but shown
        // from 200 to 500, so lead becomes 200 and shownEnd 500.
        if (fragmented && t.hasCompositionOffsets)
        {
            lead = INT64_MAX;
            uint64_t decodeTime = 0;
            size_t run = 0;
            uint64_t usedInRun = 0;
            for (const TimeToSampleEntry& e : t.timeToSample)
                for (uint32_t k = 0; k < e.count; ++k, decodeTime += e.duration)
                {
                    // Steps to the offset entry that covers this sample; a loop, so that entries
                    // with a count of 0 are passed over. Past the last entry the offset is taken
                    // as 0.
                    while (run < t.compositionOffsets.size() && usedInRun >= t.compositionOffsets[run].count)
                    {
                        ++run;
                        usedInRun = 0;
                    }
                    const int64_t offset =
                        run < t.compositionOffsets.size() ? t.compositionOffsets[run].offset : 0;
                    ++usedInRun;
                    lead = std::min(lead, int64_t(decodeTime) + offset);
                    const int64_t end = int64_t(decodeTime + e.duration) + offset;
                    // Tested before the cast, since a negative end would turn into a huge unsigned
                    // value.
                    if (end > 0)
                        shownEnd = std::max(shownEnd, uint64_t(end));
                }
        }
        // No edit to say where the showing starts: as in the movie unfragmented, at the first picture shown.
        if (fragmented && !track.hasEditList && lead > 0 && uint64_t(lead) < mediaDuration)
        {
            track.hasEditList = true;
            // With lead 200 and shownEnd 500 the edit starts at media time 200 and lasts 300,
            // converted to the movie's scale.
            track.edits = {{inMovieScale(shownEnd - uint64_t(lead), true), lead, 0x10000}};
        }
        if (track.hasEditList)
        {
            std::vector<EditEntry> edits;
            for (EditEntry e : track.edits)
            {
                // Edits with a negative media time or another rate skip these adjustments and are
                // copied as they are.
                if (e.mediaTime >= 0 && e.mediaRate == 0x10000)
                {
                    // None of the media this edit starts at is left. The edits after it are
                    // dropped along with it.
                    if (cut && uint64_t(e.mediaTime) >= mediaDuration)
                        break;
                    // An edit of duration 0 in a fragmented movie lasts until its last picture is shown;
                    // in a cut one no edit reaches past the samples that are left.
                    if (fragmented && e.trackDuration == 0 && uint64_t(e.mediaTime) < shownEnd)
                        e.trackDuration = inMovieScale(shownEnd - uint64_t(e.mediaTime), true);
                    // The media left from the edit's start on. At equal scales, with 1000 of media
                    // and an edit from 400, that is 600, so in a cut movie an edit of 900 is
                    // shortened to 600.
                    const uint64_t rest = uint64_t(e.mediaTime) < mediaDuration
                                              ? inMovieScale(mediaDuration - uint64_t(e.mediaTime), true)
                                              : 0;
                    if (cut && e.trackDuration > rest)
                        e.trackDuration = rest;
                }
                edits.push_back(e);
            }
            // An empty or zero-length edit at the end has nothing after it to hold back, so such
            // edits are taken off until one that shows media is last.
            while (cut && !edits.empty() && (edits.back().mediaTime < 0 || edits.back().trackDuration == 0))
                edits.pop_back();
            track.edits = std::move(edits);
            // With an edit list the track lasts as long as its edits together; without one, as
            // long as its media.
            uint64_t total = 0;
            for (const EditEntry& e : track.edits)
                total += e.trackDuration;
            track.header.duration = total;
        }
        else
            track.header.duration = inMovieScale(mediaDuration, false);
        // The movie lasts as long as its longest track, and 0 if it has no tracks.
        movieDuration = std::max(movieDuration, track.header.duration);
    }
    movie.header.duration = movieDuration;
}

} // namespace QTFile::detail
