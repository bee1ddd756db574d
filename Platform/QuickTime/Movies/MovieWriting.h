#pragma once
// What the writing routines share: a movie model made ready to be written, and samples added to a media
// (with their description in its stored form).
#include "Movies/DataHandlers.h"
#include "Movies/MovieRecords.h"

#include <cstdint>
#include <vector>

namespace QTLayer
{
// Brings every media, track and movie duration up to date with the samples and edits.
void FinishMovieModel(MovieRecord& movie);
// The model as it is written: tracks without a media are left out (with the references to them).
QTFile::MovieModel SavableModel(const QTFile::MovieModel& model);
// The model's movie times re-expressed in a new movie scale.
void RescaleModel(QTFile::MovieModel& model, TimeScale timeScale);
// Writes the movie atom after the samples added since the last save; the storage must be the movie's file.
OSErr SaveMovie(MovieRecord& movie, DataHandlerRecord& dh);

// A description handle as GetMediaSampleDescription hands them out -> the stored form.
OSErr StoredDescription(OSType mediaType, SampleDescriptionHandle handle, std::vector<uint8_t>& raw);
// Appends `count` samples of `totalSize / count` bytes each to the media's data file and tables.
OSErr AddSamples(MediaRecord& media, const uint8_t* data, uint64_t totalSize, uint64_t count,
                 int64_t duration, int64_t displayOffset, const std::vector<uint8_t>* storedDescription,
                 bool notSync, int64_t* decodeTime);
// Samples whose bytes already lie at `offset` of their description's data file, `sizeEach` bytes apart.
OSErr AddSampleReferences(MediaRecord& media, uint64_t offset, uint64_t sizeEach, uint64_t count,
                          int64_t duration, int64_t displayOffset, uint32_t descriptionIndex, bool notSync,
                          int64_t* decodeTime);
// The media's description (1-based) with these stored bytes, added when it has none like it.
OSErr DescriptionIndexOf(MediaRecord& media, const std::vector<uint8_t>& raw, uint32_t* index);
} // namespace QTLayer
