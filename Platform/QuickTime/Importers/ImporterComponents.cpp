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

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A file whose first atom is one of these is a QuickTime movie to libavformat's probe too, with the
// highest score there is: the probe then names its QuickTime demuxer (or, on a tie, nothing), never one of
// the importers', so the file goes to our own reader without asking it (and without loading it). The one
// exception the probe makes, a movie that only wraps an MPEG program stream (a 'mhlr' handler of 'MPEG'),
// and a head the probe would read as an ID3 tag, still go to the probe.
bool IsPlainlyQuickTime(const std::vector<uint8_t>& head)
{
    constexpr size_t kAtomHeader = 16; // size, type and what the probe looks at after them
    if (head.size() < kAtomHeader || std::memcmp(head.data(), "ID3", 3) == 0)
        return false;
    const uint32_t size = BigEndian32(head.data());
    if (size != 0 && size != 1 && size < 8)
        return false;
    if (size == 1 && (uint64_t(BigEndian32(head.data() + 8)) << 32 | BigEndian32(head.data() + 12)) < 16)
        return false;
    const uint32_t type = BigEndian32(head.data() + 4);
    const uint32_t brand = BigEndian32(head.data() + 8);
    const bool sure = type == FOUR_CHAR_CODE("moov") || type == FOUR_CHAR_CODE("mdat") ||
                      type == FOUR_CHAR_CODE("pnot") || type == FOUR_CHAR_CODE("udta") ||
                      (type == FOUR_CHAR_CODE("ftyp") && brand != FOUR_CHAR_CODE("jp2 ") &&
                       brand != FOUR_CHAR_CODE("jxl "));
    if (!sure)
        return false;
    for (size_t at = 0; at + kAtomHeader <= head.size(); ++at)
        if (std::memcmp(head.data() + at, "hdlr", 4) == 0 &&
            std::memcmp(head.data() + at + 8, "mhlrMPEG", 8) == 0)
            return false;
    return true;
}

const ImporterEntry* Recognise(const std::string& path, const std::vector<uint8_t>& head)
{
    if (LooksLikeDVStream(head))
        return ImporterFor("dv");
    if (IsPlainlyQuickTime(head))
        return nullptr;
    std::vector<uint8_t> padded(head);
    padded.resize(head.size() + AVPROBE_PADDING_SIZE, 0);
    AVProbeData probe{};
    probe.filename = path.c_str();
    probe.buf = padded.data();
    probe.buf_size = int(head.size());
    int score = 0;
    const AVInputFormat* format = avformat::ProbeInputFormat3(&probe, 1, &score);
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
    if (!avformat::Load(error))
        return nullptr;
    const AVInputFormat* format = nullptr;
    if (formatName)
    {
        format = avformat::FindInputFormat(formatName);
        if (!format)
        {
            error = std::string("this libavformat has no ") + formatName + " demuxer";
            return nullptr;
        }
    }
    AVFormatContext* context = nullptr;
    int result = avformat::OpenInput(&context, path.c_str(), format, nullptr);
    if (result < 0)
    {
        error = "cannot open " + path + ": " + AVErrorText(result);
        return nullptr;
    }
    AVFormatPtr input(context);
    if (findStreamInfo)
    {
        result = avformat::FindStreamInfo(context, nullptr);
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
