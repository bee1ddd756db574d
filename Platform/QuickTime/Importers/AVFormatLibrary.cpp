/*
 * Binds libavformat at run time: the first call into the library table opens the shared object,
 * looks up every entry point the importers use and keeps the result, good or bad, for the life of
 * the process. The public functions are thin forwards through that table. Load, the two format
 * lookups and OpenInput cope with a library that is not there. The calls on a context, stream or
 * I/O handle use the table unchecked, because such an object can only have come from a successful
 * open.
 */
#include "Importers/AVFormatLibrary.h"

#include <dlfcn.h>

namespace QTLayer::importers::avformat
{
namespace
{
// Two steps are needed because # does not expand its argument: used alone it would put the macro's
// name into the file name instead of its number.
#define KESTREL_STRINGIFY_(x) #x
#define KESTREL_STRINGIFY(x) KESTREL_STRINGIFY_(x)
// The library these headers describe, by its major version: another major is another interface.
constexpr const char* kLibraryName = "libavformat.so." KESTREL_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

struct Calls
{
    // decltype only names the type and never evaluates the operand, so the signatures follow the
    // headers without leaving a symbol for the linker to resolve.
    decltype(&::av_probe_input_format3) probeInputFormat3 = nullptr;
    decltype(&::av_find_input_format) findInputFormat = nullptr;
    decltype(&::avformat_open_input) openInput = nullptr;
    decltype(&::avformat_find_stream_info) findStreamInfo = nullptr;
    decltype(&::avformat_close_input) closeInput = nullptr;
    decltype(&::av_read_frame) readFrame = nullptr;
    decltype(&::avio_size) ioSize = nullptr;
    decltype(&::avformat_index_get_entries_count) indexEntriesCount = nullptr;
    decltype(&::avformat_index_get_entry) indexEntry = nullptr;
    std::string error; // empty when every call was found
};

template <class F> bool Find(void* library, const char* name, F& out, std::string& error)
{
    out = reinterpret_cast<F>(::dlsym(library, name));
    // Only the first missing name is kept; later lookups still run but leave the message alone.
    if (!out && error.empty())
        error = std::string(kLibraryName) + " has no " + name;
    return out != nullptr;
}

// Loaded once, on the first thread that needs it; never unloaded (its demuxers may be running until exit).
const Calls& Library()
{
    // Initialising a local static is thread-safe, so concurrent first callers wait for one load. A
    // failure is kept too and is not retried.
    static const Calls calls = []
    {
        Calls c;
        void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!library)
        {
            // dlerror may return null, which must not reach the string concatenation.
            const char* why = ::dlerror();
            c.error = std::string("cannot load ") + kLibraryName + ": " + (why ? why : "not found");
            return c;
        }
        Find(library, "av_probe_input_format3", c.probeInputFormat3, c.error);
        Find(library, "av_find_input_format", c.findInputFormat, c.error);
        Find(library, "avformat_open_input", c.openInput, c.error);
        Find(library, "avformat_find_stream_info", c.findStreamInfo, c.error);
        Find(library, "avformat_close_input", c.closeInput, c.error);
        Find(library, "av_read_frame", c.readFrame, c.error);
        Find(library, "avio_size", c.ioSize, c.error);
        Find(library, "avformat_index_get_entries_count", c.indexEntriesCount, c.error);
        Find(library, "avformat_index_get_entry", c.indexEntry, c.error);
        return c;
    }();
    return calls;
}

// The table counts as loaded only if every lookup succeeded; one missing call makes the whole
// library unavailable.
const Calls* Loaded()
{
    const Calls& calls = Library();
    return calls.error.empty() ? &calls : nullptr;
}
} // namespace

bool Load(std::string& error)
{
    if (Loaded())
        return true;
    error = Library().error;
    return false;
}

const AVInputFormat* ProbeInputFormat3(const AVProbeData* probe, int isOpened, int* score)
{
    const Calls* calls = Loaded();
    return calls ? calls->probeInputFormat3(probe, isOpened, score) : nullptr;
}

const AVInputFormat* FindInputFormat(const char* name)
{
    const Calls* calls = Loaded();
    return calls ? calls->findInputFormat(name) : nullptr;
}

int OpenInput(AVFormatContext** context, const char* url, const AVInputFormat* format, AVDictionary** options)
{
    const Calls* calls = Loaded();
    // A negative code like libavformat's own, so callers handle a missing library as an ordinary
    // failed open.
    return calls ? calls->openInput(context, url, format, options) : AVERROR(ENOSYS);
}

int FindStreamInfo(AVFormatContext* context, AVDictionary** options)
{
    return Loaded()->findStreamInfo(context, options);
}

void CloseInput(AVFormatContext** context)
{
    // The null test comes first, so closing nothing never touches the table, which may be null.
    if (context && *context)
        Loaded()->closeInput(context);
}

int ReadFrame(AVFormatContext* context, AVPacket* packet)
{
    return Loaded()->readFrame(context, packet);
}

int64_t IOSize(AVIOContext* io)
{
    return Loaded()->ioSize(io);
}

int IndexEntriesCount(const AVStream* stream)
{
    return Loaded()->indexEntriesCount(stream);
}

const AVIndexEntry* IndexEntry(AVStream* stream, int index)
{
    return Loaded()->indexEntry(stream, index);
}
} // namespace QTLayer::importers::avformat
