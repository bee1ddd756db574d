#pragma once
// The importer over the Movie Toolbox: one opened movie, its gathered properties and the QuickTime
// resources made for it.
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/QDOffscreen.h"
#include "import/ISimpleImporter.h"
#include "import/MovieAudioReader.h"
#include "quicktime/QTGammaRules.h"

#include <cstdint>
#include <vector>

namespace QTSpecific
{
class SimpleImporterImpl : public ISimpleImporter, private Plinth::RefCounted
{
public:
    explicit SimpleImporterImpl(const tarncore::utility::UTF16String& path);
    ~SimpleImporterImpl() override;
    SimpleImporterImpl(const SimpleImporterImpl&) = delete;
    SimpleImporterImpl& operator=(const SimpleImporterImpl&) = delete;

    void AddRef() override;
    void Release() override;
    Plinth::Result QueryInterface(const Plinth::InterfaceID& iid, void** out) override;
    Plinth::PlinthUnknown* Self() override;

    void Close() override;
    void Reopen() override;
    void GetInfo(KestrelServer::MovieProperties& out) override;
    int32_t GetFrame(int32_t movieTime, tarnmediatypes::PixelFormat format, int32_t width, int32_t height,
                     Plinth::InterfaceRef<LC::IVideoFrame, LC::IVideoFrame>& outFrame) override;
    int32_t GetAudio(int32_t& outByteCount) override;
    void CopyChannels(void* destination, int32_t frames) override;
    void ResetAudioPosition() override;
    void RewindAudio(int32_t frames) override;
    int32_t Trim(const KestrelServer::TrimMovieParams& params) override;
    void GetExternalReferences(std::vector<tarncore::utility::UTF16String>& outPaths) override;

    // A counted reference to this object.
    SimpleImporterRef GetSelfRef();

    // Opens the stored path with the creation flags; an import result code.
    int32_t Open(bool plainDecode, bool secondFlag, bool sourceGamma);
    // Scans the tracks and gathers the movie's properties; an import result code.
    int32_t GatherMovieProperties();

    Movie GetMovie() const { return mMovie; }
    int32_t ChosenMovieTimeScale() const { return mMovieTimeScale; }
    int32_t VideoTrackIndex() const { return mVideoTrackIndex; }
    const std::vector<int32_t>& SoundTrackIndexes() const { return mSoundTracks; }
    bool NotMpeg4Family() const { return mNotMpeg4Family; }
    int32_t RefCount() const { return RefCounted::RefCount(); }

private:
    void FreeChannelLayout();
    // The formats offered and whether samples are read as they are stored (last step of gathering).
    void BuildOutputPixelFormats();
    int32_t SetUpOffscreenWorld(const tarnmediatypes::PixelFormat& format,
                                const KestrelServer::QTGammaRule& rule, int32_t width, int32_t height,
                                bool scaleDown, CGrafPtr& outPort, GDHandle& outDevice,
                                OSType directFormat = 0, void* directBase = nullptr, long directRowBytes = 0);
    // The layout of the world a frame in `format` is drawn into before it is converted.
    static OSType WorldFormatFor(const tarnmediatypes::PixelFormat& format,
                                 const KestrelServer::QTGammaRule& rule);
    void RequestGammaLevel(const KestrelServer::QTGammaRule& rule);
    int32_t RenderMovieFrame(int32_t time, const KestrelServer::QTGammaRule& rule,
                             Plinth::InterfaceRef<LC::IVideoFrame, LC::IVideoFrame>& frame,
                             bool drawnInPlace);
    int32_t ReadRawSampleFrame(int32_t movieTime, const tarnmediatypes::PixelFormat& format, int32_t width,
                               int32_t height, const tarnmediatypes::PixelAspectRatio& par,
                               Plinth::InterfaceRef<LC::IVideoFrame, LC::IVideoFrame>& frame);

    tarncore::utility::UTF16String mPath;
    Movie mMovie = nullptr;
    KestrelServer::MovieProperties mInfo;
    int32_t mMovieTimeScale = 0;
    int32_t mVideoTrackIndex = 0;
    std::vector<int32_t> mSoundTracks;
    // The tracks the scan switched off, switched off again whenever the movie is reopened.
    std::vector<int32_t> mSwitchedOffTracks;
    int32_t mStoredMovieTimeScale = 0; // the movie's scale as opened, before gathering chose its own
    bool mDrawsMidFrame = false; // frame times rounded to a coarse scale: each slot is drawn at its middle
    KestrelServer::QTGammaRule mGammaRule;
    Fixed mGammaLevel = 0;
    GWorldPtr mWorld = nullptr;
    OSType mWorldPixelFormat = 0;
    bool mWorldScaledInPlace = false;
    MovieAudioReader mAudio;
    std::vector<uint8_t> mChannelLayout;
    bool mPlainDecode = false;
    bool mSecondFlag = false;
    bool mSourceGamma = false;
    bool mNotMpeg4Family = false;
    bool mIs709 = false;
    // Frames are drawn at the encoded size and the video has one sample description.
    bool mSingleDescription = false;
};
} // namespace QTSpecific
