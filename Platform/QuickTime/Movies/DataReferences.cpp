// Data references: alias records and URLs naming files, opening a movie from one, and the data
// references of a movie's media. Only local files are ever opened: a reference naming a network location
// reads as unresolved.
#include "MovieFile/ElementaryStreams.h"
#include "Movies/DataHandlers.h"
#include "Movies/MovieRecords.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieImporters.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace QTLayer
{
namespace
{
// The classic alias record: a fixed part of 150 bytes, then tagged extra fields ending with tag -1.
constexpr size_t kAliasFixedSize = 150;
constexpr size_t kAliasFileNameOffset = 50; // Pascal string, 63 characters at most
constexpr int16_t kAliasTagPOSIXPath = 18;
constexpr int16_t kAliasTagEnd = -1;

void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t v)
{
    out[at] = uint8_t(v >> 8);
    out[at + 1] = uint8_t(v);
}

uint16_t GetU16(const std::vector<uint8_t>& in, size_t at)
{
    return uint16_t((in[at] << 8) | in[at + 1]);
}

void AppendTag(std::vector<uint8_t>& out, int16_t tag, const std::string& value)
{
    size_t at = out.size();
    out.resize(at + 4);
    PutU16(out, at, uint16_t(tag));
    PutU16(out, at + 2, uint16_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    if (value.size() % 2)
        out.push_back(0);
}

std::string PercentDecode(const std::string& text, bool& ok)
{
    std::string out;
    ok = true;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        auto hex = [](char c) -> int
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            c = char(c | 0x20);
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
        {
            ok = false;
            return {};
        }
        out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    return out;
}

// The path a URL names, when it names a local file; false for any network location.
bool PathFromURL(std::string url, std::string& path)
{
    url = url.substr(0, url.find('\0'));
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    if (!hasScheme)
    {
        // A relative or absolute path of the movie's own file system.
        bool ok;
        path = PercentDecode(url, ok);
        return ok && !path.empty();
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme != "file")
        return false;
    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0)
    {
        size_t hostEnd = rest.find('/', 2);
        std::string host = rest.substr(2, hostEnd == std::string::npos ? std::string::npos : hostEnd - 2);
        if (!host.empty() && host != "localhost")
            return false; // a file on another machine
        rest = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
    }
    bool ok;
    path = PercentDecode(rest, ok);
    return ok && !path.empty();
}

// The path an alias record names: its POSIX path when it has one, else its file name beside the movie.
bool PathFromAlias(const std::vector<uint8_t>& alias, std::string& path)
{
    if (alias.size() < kAliasFixedSize)
        return false;
    size_t at = kAliasFixedSize;
    while (at + 4 <= alias.size())
    {
        auto tag = int16_t(GetU16(alias, at));
        size_t length = GetU16(alias, at + 2);
        if (tag == kAliasTagEnd)
            break;
        if (at + 4 + length > alias.size())
            return false;
        if (tag == kAliasTagPOSIXPath && length > 0)
        {
            path.assign(reinterpret_cast<const char*>(alias.data() + at + 4), length);
            path = path.substr(0, path.find('\0'));
            return !path.empty();
        }
        at += 4 + length + (length % 2);
    }
    size_t nameLength = std::min<size_t>(alias[kAliasFileNameOffset], 63);
    path.assign(reinterpret_cast<const char*>(alias.data() + kAliasFileNameOffset + 1), nameLength);
    return !path.empty() && path.find('/') == std::string::npos;
}

OSErr ErrorOfReading(const QTFile::MovieFileError& error, const std::string& path)
{
    using Kind = QTFile::MovieFileErrorKind;
    std::error_code ignored;
    switch (error.kind)
    {
    case Kind::None:
        return noErr;
    case Kind::FileNotOpened:
        return std::filesystem::exists(path, ignored) ? OSErr(ioErr) : OSErr(fnfErr);
    case Kind::ReadFailed:
        return ioErr;
    case Kind::NoMovie:
        return noMovieFound;
    default:
        return invalidMovie;
    }
}

// Resolves every data reference of the movie's media and opens its file, so that the movie holds every file
// it reads from the moment it is opened; couldNotResolveDataRef when one cannot be found or opened. The
// movie's own file (and any reference naming it) reads through `own`, the descriptor its movie was read from.
OSErr ResolveMediaData(MovieRecord& movie, const std::shared_ptr<const QTFile::ByteSource>& own)
{
    std::string directory = std::filesystem::path(movie.path).parent_path().string();
    using HeldFile = std::pair<std::string, std::shared_ptr<const QTFile::ByteSource>>;
    std::vector<HeldFile> opened = {{movie.path, own}};
    for (auto& track : movie.tracks)
    {
        MediaRecord& media = track->media;
        for (const QTFile::DataReference& ref : media.model->dataReferences)
        {
            std::string file = movie.path;
            if (!ref.IsSelfReference() && !ResolveDataReference(ref.type, ref.data, directory, file))
                return couldNotResolveDataRef;
            auto held = std::find_if(opened.begin(), opened.end(),
                                     [&](const HeldFile& f) { return f.first == file; });
            if (held == opened.end())
            {
                QTFile::MovieFileError error;
                std::shared_ptr<const QTFile::ByteSource> source = QTFile::OpenFileByteSource(file, error);
                if (!source)
                    return couldNotResolveDataRef;
                held = opened.insert(opened.end(), {file, std::move(source)});
            }
            media.dataFiles.push_back(file);
            media.dataSources.push_back(held->second);
        }
    }
    return noErr;
}

// MP3 in an MPEG-4 file's 'mp4a' entry has no configuration to give its channel count, and the entry's count
// is the template 2: the first frame's header says whether the stream is mono. The entry is given that count,
// so that the track's sound is read and reported as the stream holds it.
void SetMpegSoundChannelsFromStream(TrackRecord& track)
{
    QTFile::MediaModel& media = track.model->media;
    if (media.MediaType() != FOUR_CHAR_CODE("soun") || media.sampleTable.descriptions.size() != 1)
        return;
    QTFile::SampleDescription& d = media.sampleTable.descriptions.front();
    const QTFile::DescriptionExtension* esds = d.FindExtension(FOUR_CHAR_CODE("esds"));
    if (d.format != FOUR_CHAR_CODE("mp4a") || !esds ||
        !IsMpegLayerSoundObjectType(ObjectTypeIndication(esds->data)) || d.raw.size() < 16 + 10 ||
        d.dataRefIndex < 1 || d.dataRefIndex > track.media.dataSources.size())
        return;
    QTFile::SampleInfo first;
    uint8_t header[4];
    const auto& source = track.media.dataSources[d.dataRefIndex - 1];
    if (!track.media.index.Sample(1, first) || first.size < 4 || !source ||
        !source->Read(first.fileOffset, header, sizeof header))
        return;
    // A frame header: 11 sync bits, version, layer, protection; rate and padding; then the channel mode
    // (3: one channel).
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0 || (header[1] & 0x06) == 0)
        return;
    const uint16_t channels = (header[3] >> 6) == 3 ? 1 : 2;
    d.sound.channels = channels;
    d.raw[16 + 8] = uint8_t(channels >> 8);
    d.raw[16 + 9] = uint8_t(channels);
}
} // namespace

std::shared_ptr<const QTFile::ByteSource> MediaDataSource(const MediaRecord& media, size_t index)
{
    if (index < media.dataSources.size() && media.dataSources[index])
        return media.dataSources[index];
    if (index >= media.dataFiles.size() || media.dataFiles[index].empty())
        return nullptr;
    QTFile::MovieFileError error;
    return QTFile::OpenFileByteSource(media.dataFiles[index], error);
}

std::vector<std::shared_ptr<const QTFile::ByteSource>> MediaDataSources(const MediaRecord& media)
{
    std::vector<std::shared_ptr<const QTFile::ByteSource>> sources;
    for (size_t i = 0; i < media.dataFiles.size(); ++i)
        sources.push_back(MediaDataSource(media, i));
    return sources;
}

std::vector<uint8_t> MakeAliasRecord(const std::string& path)
{
    std::vector<uint8_t> alias(kAliasFixedSize, 0);
    PutU16(alias, 6, 2); // version
    std::string name = std::filesystem::path(path).filename().string().substr(0, 63);
    alias[kAliasFileNameOffset] = uint8_t(name.size());
    std::memcpy(alias.data() + kAliasFileNameOffset + 1, name.data(), name.size());
    AppendTag(alias, kAliasTagPOSIXPath, path);
    AppendTag(alias, kAliasTagEnd, std::string());
    PutU16(alias, 4, uint16_t(std::min<size_t>(alias.size(), 0xffff)));
    return alias;
}

bool DataReferenceNamedPath(OSType type, const std::vector<uint8_t>& data, std::string& outPath)
{
    if (type == AliasDataHandlerSubType)
        return PathFromAlias(data, outPath);
    if (type == URLDataHandlerSubType)
        return PathFromURL(std::string(data.begin(), data.end()), outPath);
    return false;
}

bool ResolveDataReference(OSType type, const std::vector<uint8_t>& data, const std::string& movieDirectory,
                          std::string& outPath)
{
    std::string path;
    if (type == AliasDataHandlerSubType)
    {
        if (!PathFromAlias(data, path))
            return false;
    }
    else if (type == URLDataHandlerSubType)
    {
        if (!PathFromURL(std::string(data.begin(), data.end()), path))
            return false;
    }
    else
        return false;
    std::filesystem::path file(path);
    if (file.is_relative())
        file = std::filesystem::path(movieDirectory) / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return false;
    outPath = file.string();
    return true;
}
} // namespace QTLayer

using namespace QTLayer;

OSErr QTNewDataReferenceFromFullPath(const char* path, long pathStyle, long, Handle* outDataRef,
                                     OSType* outDataRefType)
{
    if (!path || !outDataRef || !outDataRefType || *path == '\0' ||
        (pathStyle != kQTNativeDefaultPathStyle && pathStyle != kQTPOSIXPathStyle))
        return paramErr;
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), error);
    if (error)
        return bdNamErr;
    std::vector<uint8_t> alias = MakeAliasRecord(full.lexically_normal().string());
    Handle h = NewHandle(Size(alias.size()));
    if (!h)
        return memFullErr;
    std::memcpy(*h, alias.data(), alias.size());
    *outDataRef = h;
    *outDataRefType = AliasDataHandlerSubType;
    return noErr;
}

OSErr NewMovieFromDataRef(Movie* theMovie, short, short* id, Handle dataRef, OSType dataRefType)
{
    if (id)
        *id = 0;
    if (!theMovie)
    {
        SetMoviesError(paramErr);
        return paramErr;
    }
    *theMovie = nullptr;
    Size size = GetHandleSize(dataRef);
    if (!dataRef || MemError() != noErr)
    {
        SetMoviesError(nilHandleErr);
        return nilHandleErr;
    }
    std::vector<uint8_t> data(*dataRef, *dataRef + size);
    std::string path;
    if (!ResolveDataReference(dataRefType, data, std::string(), path))
    {
        // The movie's own file is missing: QuickTime says so as for any unresolved reference.
        SetMoviesError(couldNotResolveDataRef);
        return couldNotResolveDataRef;
    }

    auto movie = std::make_unique<MovieRecord>();
    movie->path = path;
    // The file is opened once, first: the movie is read from this descriptor and keeps it.
    QTFile::MovieFileError openError;
    std::shared_ptr<const QTFile::ByteSource> own = QTFile::OpenFileByteSource(path, openError);
    if (!own)
    {
        OSErr err = ErrorOfReading(openError, path);
        SetMoviesError(err);
        return err;
    }
    // Other containers go to their importer components; a QuickTime file to our own reader.
    QTLayer::ImportedMovie imported;
    OSErr err = QTLayer::ImportMovieWithComponents(path, imported);
    if (err == noErr)
    {
        movie->model = std::move(imported.model);
        movie->importedData = imported.dataOwner;
    }
    else if (err == noMovieFound)
        err = ErrorOfReading(QTFile::ReadMovie(*own, movie->model), path);
    if (err != noErr)
    {
        SetMoviesError(err);
        return err;
    }
    movie->fileSize = own->Size();
    movie->timeScale = TimeScale(std::min<uint32_t>(movie->model.header.timeScale, 0x7fffffff));
    if (movie->timeScale <= 0)
    {
        SetMoviesError(invalidMovie);
        return invalidMovie;
    }
    movie->userData.items = &movie->model.userData;
    for (QTFile::TrackModel& trackModel : movie->model.tracks)
    {
        auto track = std::make_unique<TrackRecord>();
        track->movie = movie.get();
        track->model = &trackModel;
        track->userData.items = &trackModel.userData;
        track->media.track = track.get();
        track->media.model = &trackModel.media;
        QTFile::MovieFileError indexError =
            QTFile::SampleTableIndex::Build(trackModel.media, movie->fileSize, track->media.index);
        if (!indexError.Ok())
        {
            SetMoviesError(invalidSampleTable);
            return invalidSampleTable;
        }
        movie->tracks.push_back(std::move(track));
    }
    err = ResolveMediaData(*movie, own);
    if (err != noErr)
    {
        SetMoviesError(err);
        return err;
    }
    for (auto& track : movie->tracks)
        SetMpegSoundChannelsFromStream(*track);
    AddLiveMovie(movie.get());
    *theMovie = movie.release();
    SetMoviesError(noErr);
    return noErr;
}

namespace
{
std::mutex gDisposalHooksMutex;
std::vector<QTLayer::MovieDisposalHook> gDisposalHooks;
} // namespace

void QTLayer::AddMovieDisposalHook(MovieDisposalHook hook)
{
    std::lock_guard<std::mutex> lock(gDisposalHooksMutex);
    if (std::find(gDisposalHooks.begin(), gDisposalHooks.end(), hook) == gDisposalHooks.end())
        gDisposalHooks.push_back(hook);
}

void DisposeMovie(Movie theMovie)
{
    MovieRecord* movie = LiveMovie(theMovie);
    if (!movie)
        return;
    RemoveLiveMovie(movie);
    std::vector<MovieDisposalHook> hooks;
    {
        std::lock_guard<std::mutex> lock(gDisposalHooksMutex);
        hooks = gDisposalHooks;
    }
    for (MovieDisposalHook hook : hooks)
        hook(movie);
    // Media written into other files opened handlers of their own: they go with the movie (a later
    // writer of the same file opens it again), not at the end of the process.
    std::vector<std::string> others;
    for (const auto& track : movie->tracks)
        for (const std::string& file : track->media.dataFiles)
            if (!file.empty() && file != movie->path)
                others.push_back(file);
    delete movie;
    for (const std::string& file : others)
        ForgetDataHandlers(file);
    SetMoviesError(noErr);
}

short GetMediaDataRefCount(Media theMedia, short* count)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media || !count)
    {
        if (media)
            SetMoviesError(paramErr);
        return media ? OSErr(paramErr) : OSErr(invalidMedia);
    }
    *count = short(std::min<size_t>(media->model->dataReferences.size(), 0x7fff));
    SetMoviesError(noErr);
    return noErr;
}

OSErr GetMediaDataRef(Media theMedia, short index, Handle* dataRef, OSType* dataRefType,
                      long* dataRefAttributes)
{
    MediaRecord* media = LiveMedia(theMedia);
    if (!media)
        return invalidMedia;
    const auto& refs = media->model->dataReferences;
    if (index < 1 || size_t(index) > refs.size())
    {
        SetMoviesError(badDataRefIndex);
        return badDataRefIndex;
    }
    const QTFile::DataReference& ref = refs[size_t(index - 1)];
    if (dataRef)
    {
        Handle h = NewHandle(Size(ref.data.size()));
        if (!h)
        {
            SetMoviesError(memFullErr);
            return memFullErr;
        }
        if (!ref.data.empty())
            std::memcpy(*h, ref.data.data(), ref.data.size());
        *dataRef = h;
    }
    if (dataRefType)
        *dataRefType = ref.type;
    if (dataRefAttributes)
        *dataRefAttributes = ref.IsSelfReference() ? long(dataRefSelfReference) : 0L;
    SetMoviesError(noErr);
    return noErr;
}
