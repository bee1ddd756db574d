// The movie importer components of the layer and the one entry point that chooses among them by the
// file's contents.
#include "Importers/AVFormatInput.h"
#include "Importers/ImportedTracks.h"

#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/Movies.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace QTLayer
{
using namespace importers;
namespace
{
constexpr OSType kImporterManufacturer = FOUR_CHAR_CODE("Kstl");
// Enough of the file for libavformat's probe and the first DV frame's header blocks.
constexpr size_t kProbeBytes = 1 << 16;
// A probe answer this weak only means the extension matched.
constexpr int kMinimumProbeScore = AVPROBE_SCORE_EXTENSION / 2;

struct ImporterEntry
{
    OSType subType;
    const char* name;
    const char* demuxer; // libavformat's name for the container, null when only our own check finds it
    OSErr (*import)(const std::string& path, ImportedMovie& out);
    std::vector<MIMEEntry> mime;
};

const std::vector<ImporterEntry>& Importers()
{
    static const std::vector<ImporterEntry> importers = {
        {FOUR_CHAR_CODE("dv  "),
         "DV Stream",
         "dv",
         ImportDVStream,
         {{"dv,dif", "video/x-dv", "DV Stream"}, {"dv,dif", "video/dv", "DV Stream"}}},
        {FOUR_CHAR_CODE("VfW "),
         "AVI",
         "avi",
         ImportAVIFile,
         {{"avi,vfw", "video/avi", "AVI File"},
          {"avi,vfw", "video/msvideo", "AVI File"},
          {"avi,vfw", "video/x-msvideo", "AVI File"}}},
        {FOUR_CHAR_CODE("WMV "),
         "Windows Media",
         "asf",
         ImportWindowsMediaFile,
         {{"wmv,asf", "video/x-ms-wmv", "Windows Media"},
          {"asf", "video/x-ms-asf", "Windows Media"},
          {"wma", "audio/x-ms-wma", "Windows Media Audio"}}},
        {FOUR_CHAR_CODE("MPEG"),
         "MPEG",
         "mpeg",
         ImportMPEGProgramStream,
         {{"mpg,mpeg,m2p,mpv,vob,m1s,mps", "video/mpeg", "MPEG Movie"}}},
    };
    return importers;
}

const ImporterEntry* ImporterFor(const char* demuxer)
{
    for (const ImporterEntry& entry : Importers())
        if (entry.demuxer && demuxer && std::strcmp(entry.demuxer, demuxer) == 0)
            return &entry;
    return nullptr;
}

// A DIF header block at the start, and the next DIF sequence's header where the frame says it is.
bool LooksLikeDVStream(const std::vector<uint8_t>& head)
{
    DVFrameKind kind;
    if (!IdentifyDVFrame(head.data(), head.size(), kind))
        return false;
    constexpr size_t kSequenceBytes = 150 * 80;
    if (head.size() < kSequenceBytes + 4)
        return false; // not even one whole DIF sequence
    const uint8_t* next = head.data() + kSequenceBytes;
    return next[0] == 0x1F && (next[1] >> 4) == 1 && (next[1] & 0x07) == 0x07;
}

const ImporterEntry* Recognise(const std::string& path, const std::vector<uint8_t>& head)
{
    if (LooksLikeDVStream(head))
        return ImporterFor("dv");
    std::vector<uint8_t> padded(head);
    padded.resize(head.size() + AVPROBE_PADDING_SIZE, 0);
    AVProbeData probe{};
    probe.filename = path.c_str();
    probe.buf = padded.data();
    probe.buf_size = int(head.size());
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    if (!format || score < kMinimumProbeScore)
        return nullptr;
    return ImporterFor(format->name);
}

// The model must hold as the QuickTime reader's does: tables that agree, samples inside the file.
bool ModelHolds(const QTFile::MovieModel& model, uint64_t fileSize)
{
    for (const QTFile::TrackModel& track : model.tracks)
    {
        QTFile::SampleTableIndex index;
        if (!QTFile::SampleTableIndex::Build(track.media, fileSize, index).Ok())
            return false;
    }
    return !model.tracks.empty() && model.header.timeScale > 0;
}
} // namespace

namespace importers
{
AVFormatPtr OpenAVInput(const std::string& path, const char* formatName, bool findStreamInfo,
                        std::string& error)
{
    const AVInputFormat* format = nullptr;
    if (formatName)
    {
        format = av_find_input_format(formatName);
        if (!format)
        {
            error = std::string("this libavformat has no ") + formatName + " demuxer";
            return nullptr;
        }
    }
    AVFormatContext* context = nullptr;
    int result = avformat_open_input(&context, path.c_str(), format, nullptr);
    if (result < 0)
    {
        error = "cannot open " + path + ": " + AVErrorText(result);
        return nullptr;
    }
    AVFormatPtr input(context);
    if (findStreamInfo)
    {
        result = avformat_find_stream_info(context, nullptr);
        if (result < 0)
        {
            error = "cannot read the streams of " + path + ": " + AVErrorText(result);
            return nullptr;
        }
    }
    return input;
}

std::string AVErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}
} // namespace importers

void RegisterMovieImporters()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       for (const ImporterEntry& entry : Importers())
                       {
                           ComponentSpec spec;
                           spec.description.componentType = MovieImportType;
                           spec.description.componentSubType = entry.subType;
                           spec.description.componentManufacturer = kImporterManufacturer;
                           spec.description.componentFlags = canMovieImportFiles | hasMovieImportMIMEList;
                           spec.name = entry.name;
                           spec.info = std::string("Opens ") + entry.name + " files as movies";
                           spec.version = 1;
                           spec.mimeTypeList = MIMEListOf(entry.mime);
                           RegisterComponent(spec);
                       }
                   });
}

OSErr ImportMovieWithComponents(const std::string& path, ImportedMovie& out)
{
    QTFile::MovieFileError openError;
    std::unique_ptr<QTFile::ByteSource> source = QTFile::OpenFileByteSource(path, openError);
    if (!source)
    {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored) ? OSErr(ioErr) : OSErr(fnfErr);
    }
    uint64_t fileSize = source->Size();
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(fileSize, kProbeBytes)));
    if (!head.empty() && !source->Read(0, head.data(), head.size()))
        return ioErr;
    const ImporterEntry* importer = Recognise(path, head);
    if (!importer)
        return noMovieFound;

    ImportedMovie imported;
    imported.importer = importer->subType;
    OSErr err = importer->import(path, imported);
    if (err != noErr)
        return err;
    if (!ModelHolds(imported.model, fileSize))
        return invalidMovie;
    out = std::move(imported);
    return noErr;
}

} // namespace QTLayer
