/*
 * Turns a movie file into plain values that a test can compare. OpenMovie goes from a path through
 * DataRefOf to a movie and keeps the error in err, so check that before using the movie. SamplesOf
 * copies sample data out of handles into vectors, which outlive the movie, while HandleOf goes the
 * other way. Probe and ReadAll look at the file itself without the toolbox.
 */
#pragma once
// What the writer tests share: movies opened by path, samples copied out of ffmpeg-made movies, and
// ffprobe's view of a written file.
#include "MovieFixtures.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/MovieToolbox.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace WriterTest
{
using namespace ImportTest;

// The caller owns the handle and must dispose it; null means the path gave no reference.
inline Handle DataRefOf(const std::string& path)
{
    Handle ref = nullptr;
    OSType type = 0;
    if (QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &type) != noErr)
        return nullptr;
    return ref;
}

// A movie opened from its file, disposed with the holder.
struct OpenMovie
{
    Movie movie = nullptr;
    OSErr err = noErr;
    explicit OpenMovie(const std::string& path)
    {
        Handle ref = DataRefOf(path);
        err = ref ? NewMovieFromDataRef(&movie, 0, nullptr, ref, AliasDataHandlerSubType) : OSErr(paramErr);
        DisposeHandle(ref);
    }
    ~OpenMovie() { DisposeMovie(movie); }
    // A copy would dispose the same movie twice.
    OpenMovie(const OpenMovie&) = delete;
    OpenMovie& operator=(const OpenMovie&) = delete;
};

// One sample of a media with its description (as GetMediaSampleDescription hands it out).
struct Sample
{
    std::vector<uint8_t> bytes;
    TimeValue duration = 0;
    short flags = 0;
    std::vector<uint8_t> description;
};

// Sample numbers start at 1. A sample that cannot be read is left out, so the result can be
// shorter than the media's count.
inline std::vector<Sample> SamplesOf(Media media)
{
    std::vector<Sample> samples;
    long count = GetMediaSampleCount(media);
    for (long n = 1; n <= count; ++n)
    {
        TimeValue time = 0, duration = 0;
        SampleNumToMediaTime(media, n, &time, &duration);
        Handle data = NewHandle(0);
        Handle desc = NewHandle(0);
        long size = 0, descIndex = 0, got = 0;
        short flags = 0;
        TimeValue sampleTime = 0, sampleDuration = 0;
        if (GetMediaSample(media, data, 0, &size, time, &sampleTime, &sampleDuration,
                           reinterpret_cast<SampleDescriptionHandle>(desc), &descIndex, 1, &got,
                           &flags) == noErr)
        {
            Sample s;
            // Copied now because both handles are disposed at the end of each pass.
            s.bytes.assign(*data, *data + GetHandleSize(data));
            s.duration = duration;
            s.flags = flags;
            s.description.assign(*desc, *desc + GetHandleSize(desc));
            samples.push_back(std::move(s));
        }
        DisposeHandle(data);
        DisposeHandle(desc);
    }
    return samples;
}

// The caller owns the result. Empty input gives a zero-length handle.
inline Handle HandleOf(const std::vector<uint8_t>& bytes)
{
    Handle h = NewHandle(Size(bytes.size()));
    if (h && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

// Error text is merged into the result, so a failed probe shows up in the comparison. Only path is
// quoted; entries and select reach the shell as they are.
inline std::string Probe(const std::string& path, const std::string& entries, const std::string& select = "")
{
    return CommandOutput("ffprobe -v error " + (select.empty() ? "" : "-select_streams " + select + " ") +
                         "-show_entries " + entries + " -of csv=p=0 " + Quoted(path) + " 2>&1");
}

// A file that cannot be opened reads as empty.
inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace WriterTest
