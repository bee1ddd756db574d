// Feeds arbitrary bytes, as a movie file, through what the open, frame, audio, reference and trim requests
// do with a movie: the importer the server uses, after the server's own library start-up. Any crash,
// sanitizer report or hang is a bug; each one found becomes a case in the ordinary tests.
#include "Framewell/Framewell.h"
#include "Plinth/Plinth.h"
#include "app/LibraryStartup.h"
#include "import/ISimpleImporter.h"
#include "protocol/CodecSettingsRecords.h"
#include "protocol/ImportRecords.h"
#include "tarncore/Strings.h"
#include "tarncore/Threads.h"
#include "tarnmediatypes/PixelFormat.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
Plinth::ModuleRef gModule;
std::string gMovie;
std::string gTrimmed;
} // namespace

Plinth::ModuleRef KestrelServer::GetProcessModule() { return gModule; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Plinth::Module::Create(gModule, "/proc/self/exe");
    static auto mainThread = tarncore::threads::RegisterCurrentThreadAsMainThread();
    KestrelServer::StartUp();
    // Frames in private memory: nothing of the fuzzer's is left in /dev/shm when it ends.
    FW::SetCreatePublishableVideoFrames(false);
    const std::string stem = "/tmp/kestrel-request-fuzz-" + std::to_string(getpid());
    gMovie = stem + ".mov";
    gTrimmed = stem + "-trimmed.mov";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::ofstream(gMovie, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const tarncore::utility::UTF16String path = tarncore::utility::UTF8to16(gMovie);
    {
        QTSpecific::SimpleImporterRef importer;
        const int32_t code = QTSpecific::CreateSimpleImporter(path, size % 2 == 1, false, false, importer);
        // Opened, or opened without a decoder for its video (9): the requests that follow are served.
        if (importer && (code == 0 || code == 9))
        {
            KestrelServer::MovieProperties info;
            importer->GetInfo(info);
            for (int32_t time : {0, 1000})
            {
                FW::VideoFrameRef frame;
                importer->GetFrame(time, tarnmediatypes::kPixelFormat_ARGB_4444_8u, 64, 48, frame);
            }
            for (int i = 0; i < 2; ++i)
            {
                int32_t bytes = 0;
                const int32_t frames = importer->GetAudio(bytes);
                if (frames > 0 && bytes > 0 && bytes <= (1 << 24))
                {
                    std::vector<uint8_t> block(static_cast<size_t>(bytes), 0);
                    importer->CopyChannels(block.data(), frames);
                }
            }
            std::vector<tarncore::utility::UTF16String> references;
            importer->GetExternalReferences(references);
        }
    }
    {
        QTSpecific::SimpleImporterRef importer;
        if (QTSpecific::CreateSimpleImporter(path, false, false, false, importer) == 0 && importer)
        {
            KestrelServer::TrimMovieParams params;
            params.TrimIn = int32_t(size % 7);
            params.Duration = 10;
            params.Scale = 25;
            params.SampleSize = 1;
            params.Source = path;
            params.Destination = tarncore::utility::UTF8to16(gTrimmed);
            importer->Trim(params);
            std::remove(gTrimmed.c_str());
        }
    }
    return 0;
}
