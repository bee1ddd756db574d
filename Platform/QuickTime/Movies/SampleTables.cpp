// Sample tables: references to samples that a writer placed in a media's data file itself, gathered and
// then added to the media in one go.
#include "Movies/MovieWriting.h"

#include <mutex>
#include <unordered_set>

// Sample tables live on the heap and are handed out as raw pointers. The calls that take one first
// look it up in a global set, so a released pointer is refused without being read. A caller
// creates a table, adds descriptions, then adds references that name them by id, and may splice
// ranges between tables. AddSampleTableToMedia finally walks a range and adds each entry to a
// media as a reference, copying no sample data. The mutex guards only the set, so two threads must
// not work on one table at once.
struct QTSampleTableRecord
{
    TimeScale timeScale = 0;
    // Description handles' bytes as the caller gave them; ids are 1-based positions.
    std::vector<std::vector<uint8_t>> descriptions;
    struct Sample
    {
        // Position of this one sample in the data file; a run added in one call is already split
        // into separate offsets.
        int64_t offset = 0;
        uint64_t size = 0;
        int64_t decodeDuration = 0;
        int64_t displayOffset = 0;
        bool notSync = false;
        // Position, counted from 1, in the descriptions of the table that holds the sample. It
        // means nothing in another table, so a copy between tables must translate it.
        QTAtomID description = 0;
    };
    std::vector<Sample> samples;
};

using namespace QTLayer;

namespace
{
std::mutex gTablesMutex;
std::unordered_set<const QTSampleTableRecord*> gTables;

// The pointer is only compared with the set's entries, never followed, so null, released and
// foreign pointers all give null. The lock ends on return and does not keep the table alive, so no
// release may run while the result is in use.
QTSampleTableRecord* LiveTable(QTSampleTableRef table)
{
    std::lock_guard<std::mutex> lock(gTablesMutex);
    return table && gTables.count(table) ? table : nullptr;
}

// The id of equal description bytes in `table`, added when missing.
QTAtomID DescriptionID(QTSampleTableRecord& table, const std::vector<uint8_t>& bytes)
{
    // Descriptions are only ever appended, so an id once given stays good. With two stored, bytes
    // equal to the second give 2 and new bytes give 3.
    for (size_t i = 0; i < table.descriptions.size(); ++i)
        if (table.descriptions[i] == bytes)
            return QTAtomID(i + 1);
    table.descriptions.push_back(bytes);
    return QTAtomID(table.descriptions.size());
}
} // namespace

OSStatus QTSampleTableCreateMutable(CFAllocatorRef, TimeScale timescale, void*,
                                    QTMutableSampleTableRef* newSampleTable)
{
    if (!newSampleTable || timescale <= 0)
        return paramErr;
    auto* table = new QTSampleTableRecord;
    table->timeScale = timescale;
    std::lock_guard<std::mutex> lock(gTablesMutex);
    gTables.insert(table);
    *newSampleTable = table;
    return noErr;
}

OSStatus QTSampleTableAddSampleDescription(QTMutableSampleTableRef theTable, SampleDescriptionHandle desc,
                                           long, QTAtomID* sampleDescriptionIDOut)
{
    QTSampleTableRecord* table = LiveTable(theTable);
    // MemError in the test below reports on this call, so no other Memory Manager call may come
    // between them. The 16 byte minimum is the fixed head that every sample description starts
    // with.
    Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
    if (!table || !desc || MemError() != noErr || size < 16 || !sampleDescriptionIDOut)
        return paramErr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*desc);
    *sampleDescriptionIDOut = DescriptionID(*table, std::vector<uint8_t>(bytes, bytes + size));
    return noErr;
}

OSStatus QTSampleTableAddSampleReferences(QTMutableSampleTableRef theTable, int64_t dataOffset,
                                          ByteCount dataSize, TimeValue64 decodeDuration,
                                          TimeValue64 displayOffset, int64_t numberOfSamples,
                                          MediaSampleFlags flags, QTAtomID sampleDescriptionID,
                                          int64_t* newSampleNumOut)
{
    QTSampleTableRecord* table = LiveTable(theTable);
    // The description must be added before its samples: later code indexes with id - 1 and does
    // not check again.
    if (!table || dataOffset < 0 || dataSize == 0 || decodeDuration < 0 || numberOfSamples <= 0 ||
        sampleDescriptionID < 1 || size_t(sampleDescriptionID) > table->descriptions.size())
        return paramErr;
    // Taken before the loop grows the table, so it is the number of the first new sample: 6 when
    // five are there.
    if (newSampleNumOut)
        *newSampleNumOut = int64_t(table->samples.size()) + 1;
    // dataSize is the size of one sample and the samples lie back to back: offset 1000, size 200
    // and three samples give 1000, 1200 and 1400.
    for (int64_t i = 0; i < numberOfSamples; ++i)
        table->samples.push_back({dataOffset + i * int64_t(dataSize), dataSize, decodeDuration, displayOffset,
                                  (flags & mediaSampleNotSync) != 0, sampleDescriptionID});
    return noErr;
}

OSStatus QTSampleTableReplaceRange(QTMutableSampleTableRef theTable, int64_t startSampleNum,
                                   int64_t numberOfSamples, QTSampleTableRef theSource,
                                   int64_t sourceStartSampleNum, int64_t sourceNumberOfSamples)
{
    QTSampleTableRecord* table = LiveTable(theTable);
    // No source (with no samples from it) removes the range.
    QTSampleTableRecord* source = theSource ? LiveTable(theSource) : nullptr;
    // Sample numbers count from 1. A start one past the last sample is accepted with a count of 0,
    // which makes the call an append.
    if (!table || (theSource && !source) || (!theSource && sourceNumberOfSamples != 0) ||
        startSampleNum < 1 || numberOfSamples < 0 ||
        startSampleNum - 1 + numberOfSamples > int64_t(table->samples.size()) ||
        (source && (sourceStartSampleNum < 1 || sourceNumberOfSamples < 0 ||
                    sourceStartSampleNum - 1 + sourceNumberOfSamples > int64_t(source->samples.size()))))
        return paramErr;
    // Both copies are taken before the table changes, so source and destination may be the same
    // table.
    std::vector<QTSampleTableRecord::Sample> incoming;
    std::vector<std::vector<uint8_t>> sourceDescriptions;
    if (source)
    {
        incoming.assign(source->samples.begin() + ptrdiff_t(sourceStartSampleNum - 1),
                        source->samples.begin() +
                            ptrdiff_t(sourceStartSampleNum - 1 + sourceNumberOfSamples));
        sourceDescriptions = source->descriptions;
    }
    // Ids are translated through the description bytes: the source's id 1 may become 3 here, or be
    // appended as a new description.
    for (auto& sample : incoming)
        sample.description = DescriptionID(*table, sourceDescriptions[size_t(sample.description - 1)]);
    auto from = table->samples.begin() + ptrdiff_t(startSampleNum - 1);
    table->samples.erase(from, from + ptrdiff_t(numberOfSamples));
    // The position is worked out again because the erase may have left `from` invalid. Replacing
    // two samples at 3 with three others turns ten samples into eleven, the new ones numbered 3 to
    // 5.
    table->samples.insert(table->samples.begin() + ptrdiff_t(startSampleNum - 1), incoming.begin(),
                          incoming.end());
    return noErr;
}

void QTSampleTableRelease(QTSampleTableRef theTable)
{
    // Only a pointer still in the set is deleted, so releasing a table twice does nothing the
    // second time.
    std::lock_guard<std::mutex> lock(gTablesMutex);
    if (theTable && gTables.erase(theTable))
        delete theTable;
}

OSErr AddSampleTableToMedia(Media theMedia, QTSampleTableRef theTable, int64_t startSampleNum,
                            int64_t numberOfSamples, TimeValue64* sampleDecodeTimeOut)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    QTSampleTableRecord* table = LiveTable(theTable);
    if (!table || startSampleNum < 1 || numberOfSamples < 0 ||
        startSampleNum - 1 + numberOfSamples > int64_t(table->samples.size()) ||
        !media->model->handler.present)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    // The descriptions in their stored form, found or added in the media.
    std::vector<uint32_t> indexOf(table->descriptions.size(), 0);
    OSErr err = noErr;
    bool first = true;
    for (int64_t n = startSampleNum; n < startSampleNum + numberOfSamples && err == noErr; ++n)
    {
        const QTSampleTableRecord::Sample& s = table->samples[size_t(n - 1)];
        uint32_t& index = indexOf[size_t(s.description - 1)];
        // 0 marks a description not yet looked up for this media. The reference writes the result
        // back into indexOf, so later samples with the same description skip the conversion.
        if (index == 0)
        {
            std::vector<uint8_t> raw;
            const std::vector<uint8_t>& bytes = table->descriptions[size_t(s.description - 1)];
            Handle h = nullptr;
            err = PtrToHand(bytes.data(), &h, Size(bytes.size()));
            if (err == noErr)
                err = StoredDescription(media->model->MediaType(),
                                        reinterpret_cast<SampleDescriptionHandle>(h), raw);
            // Disposed before the error is looked at, so the temporary handle goes on failure too.
            DisposeHandle(h);
            if (err == noErr)
                err = DescriptionIndexOf(*media, raw, &index);
            if (err != noErr)
                break;
        }
        int64_t time = 0;
        // Samples go in one by one. When one fails the loop stops, and those already added are not
        // taken back here.
        err = AddSampleReferences(*media, uint64_t(s.offset), s.size, 1, s.decodeDuration, s.displayOffset,
                                  index, s.notSync, &time);
        // Only the first sample's time is reported; an empty range succeeds and leaves the output
        // as it was.
        if (first && err == noErr && sampleDecodeTimeOut)
            *sampleDecodeTimeOut = time;
        first = false;
    }
    SetMoviesError(err);
    return err;
}
