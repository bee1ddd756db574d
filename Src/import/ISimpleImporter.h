#pragma once
// One opened movie behind a reference-counted interface: its properties, frames, audio, trimming and
// external references. Every operation runs on the main thread; only the reference count is atomic.
#include "Plinth/PlinthUnknown.h"
#include "protocol/Records.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/PixelFormat.h"

#include <cstdint>
#include <vector>

namespace LC
{
class IVideoFrame;
}

namespace QTSpecific
{
class ISimpleImporter : public Plinth::PlinthUnknown
{
public:
    static const Plinth::InterfaceID kIID;

    // Releases the movie and every QuickTime resource; the importer keeps its path, flags and properties.
    virtual void Close() = 0;
    // Opens the stored path again when no movie is open.
    virtual void Reopen() = 0;
    virtual void GetInfo(KestrelServer::MovieProperties& out) = 0;
    virtual int32_t GetFrame(int32_t movieTime, tarnmediatypes::PixelFormat format, int32_t width,
                             int32_t height,
                             Plinth::InterfaceRef<LC::IVideoFrame, LC::IVideoFrame>& outFrame) = 0;
    // The next block of audio: its frames, and its size in bytes in outByteCount.
    virtual int32_t GetAudio(int32_t& outByteCount) = 0;
    virtual void CopyChannels(void* destination, int32_t frames) = 0;
    virtual void ResetAudioPosition() = 0;
    virtual int32_t Trim(const KestrelServer::TrimMovieParams& params) = 0;
    virtual void GetExternalReferences(std::vector<tarncore::utility::UTF16String>& outPaths) = 0;
    // Moves the audio read position back over a block that could not be handed to the client.
    virtual void RewindAudio(int32_t frames) = 0;
};

using SimpleImporterRef = Plinth::InterfaceRef<ISimpleImporter, ISimpleImporter>;

// Makes an importer for the movie at `path`, opens it and gathers its properties. The importer is handed
// out whatever the result, once it could be made; the result is an import result code.
int32_t CreateSimpleImporter(const tarncore::utility::UTF16String& path, bool plainDecode, bool secondFlag,
                             bool sourceGamma, SimpleImporterRef& outImporter);
} // namespace QTSpecific
