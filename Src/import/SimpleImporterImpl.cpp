/*
 * Runs the life of one importer: it opens a QuickTime movie, gathers its properties, serves them
 * and the audio, and can close and reopen the movie. CreateSimpleImporter calls Open and then
 * GatherMovieProperties, which fills mInfo and the track lists from which later calls are
 * answered. Close gives up the QuickTime resources but keeps the gathered results, so Reopen can
 * restore the movie without analysing it again. Audio calls are passed on to mAudio together with
 * the stored properties.
 */
#include "import/SimpleImporterImpl.h"

#include "import/AudioProperties.h"
#include "import/FrameRateRules.h"
#include "import/FrameRendering.h"
#include "import/ImportResults.h"
#include "import/MovieOpening.h"
#include "import/PixelAspectRules.h"
#include "import/TimecodeProperties.h"

#include <new>

namespace QTSpecific
{
using tarncore::utility::UTF16String;

const Plinth::InterfaceID ISimpleImporter::kIID = {
    0xD5107DAA, 0x8513, 0x4AD7, {0xAF, 0x3C, 0x8B, 0x6B, 0x39, 0x6A, 0x57, 0x70}};

namespace
{
// The rule an importer holds before any lookup.
KestrelServer::QTGammaRule InitialGammaRule()
{
    // These values give the later gamma steps a defined rule to start from, even if the video
    // analysis does not replace it.
    KestrelServer::QTGammaRule rule;
    rule.mCodec = OSType(-1);
    rule.mVendor = KestrelServer::kAnyGammaVendor;
    rule.mPlatform = 0;
    rule.mDirection = 0;
    rule.mVersionLow = -1;
    rule.mVersionHigh = -1;
    rule.mGammaTag = 1;
    rule.mCVBufferTag = 0.0f;
    rule.mDeepDecodeFourCC = 0;
    rule.mDecodeFourCC = FOUR_CHAR_CODE("argb");
    return rule;
}
} // namespace

SimpleImporterImpl::SimpleImporterImpl(const UTF16String& path) : mPath(path), mGammaRule(InitialGammaRule())
{
}

// Close does not clear the channel layout, so it is freed separately.
SimpleImporterImpl::~SimpleImporterImpl()
{
    FreeChannelLayout();
    Close();
}

void SimpleImporterImpl::AddRef()
{
    AddRefImpl();
}

void SimpleImporterImpl::Release()
{
    // ReleaseImpl reports the last reference; nothing may touch the object after the delete.
    if (ReleaseImpl())
        delete this;
}

Plinth::Result SimpleImporterImpl::QueryInterface(const Plinth::InterfaceID& iid, void** out)
{
    if (!out)
        return Plinth::kResultNoInterface;
    if (iid == ISimpleImporter::kIID)
    {
        *out = static_cast<ISimpleImporter*>(this);
        return 0;
    }
    *out = nullptr;
    return Plinth::kResultNoInterface;
}

Plinth::PlinthUnknown* SimpleImporterImpl::Self()
{
    return this;
}

SimpleImporterRef SimpleImporterImpl::GetSelfRef()
{
    return SimpleImporterRef(this);
}

void SimpleImporterImpl::FreeChannelLayout()
{
    mChannelLayout.clear();
}

// The audio reader and the offscreen world go before the movie, so the reader closes while its
// movie still exists. Pointers are cleared as they are disposed, so a second call, such as the
// destructor's after an explicit Close, finds nothing to dispose. The time scale, switched-off
// tracks and gathered properties remain for Reopen.
void SimpleImporterImpl::Close()
{
    mAudio.Close();
    if (mWorld)
    {
        DisposeGWorld(mWorld);
        mWorld = nullptr;
        mWorldPixelFormat = 0;
    }
    if (mMovie)
    {
        DisposeMovie(mMovie);
        mMovie = nullptr;
    }
}

int32_t SimpleImporterImpl::Open(bool plainDecode, bool secondFlag, bool sourceGamma)
{
    // Reopen comes here with no movie, so it skips this branch and the channel layout gathered
    // earlier survives for GetAudio.
    if (mMovie)
    {
        FreeChannelLayout();
        Close();
    }
    mPlainDecode = plainDecode;
    mSecondFlag = secondFlag;
    mSourceGamma = sourceGamma;

    // Held in a local until every check has passed, so mMovie is not set to a movie that failed to
    // open properly.
    Movie movie = nullptr;
    // Cut at its NUL the path would name another file than the one asked for: no such file.
    OSErr err = mPath.find(char16_t(0)) != UTF16String::npos ? OSErr(couldNotResolveDataRef)
                                                              : OpenMovieFromPath(mPath, movie, mNotMpeg4Family);
    // Success without a movie counts as a failure, so kImportSuccess implies that mMovie is set.
    if (err == noErr && !movie)
        err = invalidMovie;
    else if (err == noErr)
    {
        // QuickTime can report an error although a movie was returned; that movie is disposed here
        // because nothing else owns it.
        err = GetMoviesError();
        if (err == noErr)
        {
            mMovie = movie;
            // The scale is 0 on the first open, before gathering has chosen one. On a reopen the
            // chosen scale is put back, so movie times keep their units.
            if (mMovieTimeScale != 0)
                SetMovieTimeScale(mMovie, mMovieTimeScale);
        }
        else
            DisposeMovie(movie);
    }
    return ImportResultFromOSErr(err);
}

// Needs an open movie. The steps depend on each other: the scan finds the tracks, the video
// analysis supplies the encoded size, DV timecode and gamma rule, and the later steps use them.
int32_t SimpleImporterImpl::GatherMovieProperties()
{
    ProbeV210Support();
    // Must be read before the chosen scale is set below. The zero test keeps the first value if
    // gathering runs again, when the movie may already have the chosen scale.
    if (mStoredMovieTimeScale == 0)
        mStoredMovieTimeScale = GetMovieTimeScale(mMovie);

    bool hasMPEG = false;
    KestrelServer::MovieVideoProperties& video = mInfo.mVideo;
    ScanMovieTracks(mMovie, video.Width, video.Height, mVideoTrackIndex, mSoundTracks, mMovieTimeScale,
                    hasMPEG, mSwitchedOffTracks);
    // A movie without usable video dimensions is still accepted if it has a sound track; it is
    // refused only when both are lacking.
    if ((video.Width < 0 || video.Height < 0) && mSoundTracks.empty())
        return kImportNoUsableMedia;
    if (mMovieTimeScale != 0)
        SetMovieTimeScale(mMovie, mMovieTimeScale);

    // The video track: frame rate and durations, codec, pixel depth and aspect, encoded size, field order,
    // DV metadata and the codec's gamma rule. A missing decompressor is noted and gathering goes on.
    int32_t encodedWidth = 0, encodedHeight = 0;
    DVTimecode dvTimecode;
    OSErr videoErr =
        AnalyzeVideoTrack(mMovie, mPath, mVideoTrackIndex, hasMPEG, video, mGammaRule, encodedWidth,
                          encodedHeight, mMovieTimeScale, dvTimecode, mDrawsMidFrame);
    // Kept in a local until the audio and timecode have been gathered, then stored in
    // VideoCodecNotFound; an audio error returns before that.
    const bool codecNotFound = videoErr == -8961;
    if (videoErr != noErr && !codecNotFound)
        return ImportResultFromOSErr(videoErr);
    if (mVideoTrackIndex > 0)
    {
        // The order matters: the single-size check compares against the size ApplyEncodedSize
        // settles on, and FixDvcproHdWidth comes last because it may change the recorded width
        // without changing the movie box.
        ApplyEncodedSize(mMovie, mPath, mVideoTrackIndex, video, encodedWidth, encodedHeight);
        mSingleDescription =
            RendersAtSingleEncodedSize(mMovie, mVideoTrackIndex, video, encodedWidth, encodedHeight);
    }
    FixDvcproHdWidth(video);

    // The analysis goes on from here in this order: the gamma level, the audio, the timecode and the
    // output pixel formats.
    mIs709 = false;
    mGammaLevel = ComputeGammaLevel(mMovie, mVideoTrackIndex, mGammaRule, mIs709);
    // Without a video track the audio analysis is given a sample size of 0.
    OSErr audioErr = AnalyzeAudio(mMovie, mVideoTrackIndex > 0 ? video.SampleSize : 0, mSoundTracks,
                                  mInfo.mAudio, mChannelLayout);
    if (audioErr != noErr)
        return ImportResultFromOSErr(audioErr);
    ReadTimecodeProperties(mMovie, video.Scale, video.SampleSize, dvTimecode, mInfo.mTimecode);
    video.VideoCodecNotFound = codecNotFound;
    BuildOutputPixelFormats();
    return kImportSuccess;
}

// Does nothing while a movie is open. It reports no result: after a failed open mMovie is still
// null, which callers can check through GetMovie.
void SimpleImporterImpl::Reopen()
{
    if (mMovie)
        return;
    if (Open(mPlainDecode, false, mSourceGamma) != kImportSuccess || !mMovie)
        return;
    // The reopened movie has the file's track switches: switch the same tracks off as the first scan did,
    // so that frames look as they did before the movie was quieted.
    for (int32_t index : mSwitchedOffTracks)
        SetTrackEnabled(GetMovieIndTrack(mMovie, index), false);
}

// Answers from the stored record, so it works after Close too.
void SimpleImporterImpl::GetInfo(KestrelServer::MovieProperties& out)
{
    out = mInfo;
}

int32_t SimpleImporterImpl::GetAudio(int32_t& outByteCount)
{
    // The current movie is passed on each call, so after Close and Reopen the reader is given the
    // new one.
    return mAudio.GetAudio(mMovie, mInfo.mAudio, mChannelLayout, outByteCount);
}

void SimpleImporterImpl::CopyChannels(void* destination, int32_t frames)
{
    mAudio.CopyChannels(destination, frames, mInfo.mAudio);
}

void SimpleImporterImpl::ResetAudioPosition()
{
    mAudio.ResetPosition();
}

void SimpleImporterImpl::RewindAudio(int32_t frames)
{
    mAudio.Rewind(frames);
}

// Open and gathering return the same kind of result code, and the first failure is the one
// reported. If the allocation fails, outImporter is left untouched.
int32_t CreateSimpleImporter(const UTF16String& path, bool plainDecode, bool secondFlag, bool sourceGamma,
                             SimpleImporterRef& outImporter)
{
    auto* object = new (std::nothrow) SimpleImporterImpl(path);
    if (!object)
        return kImportCouldNotMake;
    // Holds a reference during opening and gathering, so a temporary reference released meanwhile
    // cannot delete the object.
    SimpleImporterRef own(static_cast<ISimpleImporter*>(object));
    int32_t code = object->Open(plainDecode, secondFlag, sourceGamma);
    if (code == kImportSuccess)
        code = object->GatherMovieProperties();
    // The caller receives the importer whatever the outcome, through the importer's interface.
    Plinth::InterfaceRef<Plinth::PlinthUnknown, Plinth::PlinthUnknown> unknown(
        static_cast<Plinth::PlinthUnknown*>(object));
    outImporter = SimpleImporterRef(unknown);
    return code;
}
} // namespace QTSpecific
