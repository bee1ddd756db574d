// The video track and its compression session: the track and media, the session's options, the trial
// encode that gives the track its description, ProRes sample-table mode, the session's output, the video
// sample writer shared by the native and the compressed paths, and the re-encode of passed-through frames
// whose description does not fit the track.
#include "export/ExportVideo.h"

#include "QuickTime/Components.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "export/ImageDescriptions.h"
#include "export/KestrelExport.h"
#include "quicktime/QTGammaRules.h"
#include "quicktime/QuicktimeUtilities.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <cstdio>
#include <limits>

namespace KestrelServer::Export
{
namespace
{
// Passed to GetCodecGammaRule when PrepareVideo picks the gamma rule for the codec.
constexpr int kEncodeDirection = 1;
constexpr OSType kMultiPassStorageValue = FOUR_CHAR_CODE("sp2p");
// OnEncodedFrame does not record this result as a failure, so a sample that ends with it leaves
// the export running.
constexpr OSStatus kIgnoredSampleResult = -9461;
constexpr int64_t kSampleTableChunkAlignment = 4096;
// Stands in when the codec gives no usable chunk size; StartSampleTableMode then leaves the
// media's own preferred chunk size alone.
constexpr int32_t kDefaultPreferredChunkSize = 4000000;
constexpr int32_t kDefaultSamplesPerTable = 10;

// Turns the settings' depth code into the value of the session's depth option. Grayscale wins over
// the depth code, and 40 is QuickTime's depth for 8-bit gray. Codes 4 and 5 give a pixel format
// code instead of a bit count, and an unknown code falls back to 32.
int32_t DepthForCode(const QTStartExportData& params)
{
    if (params.mUse8BitGrayscale)
        return 40;
    switch (params.mVideoBitDepth)
    {
    case 0:
        return 8;
    case 1:
        return 16;
    case 2:
        return 24;
    case 3:
        return 32;
    case 4:
        return int32_t(FOUR_CHAR_CODE("b48r"));
    case 5:
        return int32_t(FOUR_CHAR_CODE("b64a"));
    default:
        return 32;
    }
}

OSStatus SetOption(ICMCompressionSessionOptionsRef options, ComponentPropertyID id, ByteCount size,
                   const void* value)
{
    return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id,
                                                   size, value);
}

// QuickTime calls this for several events in a frame's life. Only the emitting event that carries
// a pixel buffer goes on to OnFrameDecoded, so that a frame is not compressed once for each event.
// The refcon is the export that DecodeAndReencode stored in the tracking record.
void DecompressionTracking(void* refCon, OSStatus result, UInt32 flags, CVPixelBufferRef pixelBuffer,
                           TimeValue64 displayTime, TimeValue64, UInt32, void*, void*)
{
    if ((flags & kICMDecompressionTracking_EmittingFrame) != 0 && pixelBuffer != nullptr && refCon != nullptr)
        static_cast<KestrelExport*>(refCon)->OnFrameDecoded(result, pixelBuffer, displayTime);
}
} // namespace

CompressionOptionValues MakeCompressionOptionValues(const QTStartExportData& params)
{
    CompressionOptionValues values;
    const bool proRes = IsProResCodec(params.mVideoCodecFourCC);
    // Scales percent to QuickTime's 0..1024 in integers, multiplying first so that the fraction is
    // not lost early: 50 gives 512 and 75 gives 768. 100 gives 1024, which is lossless.
    values.mQuality = uint32_t(params.mVideoCodecQuality) * 1024u / 100u;
    if (proRes && values.mQuality == 1024)
        values.mQuality = 1023; // the ProRes codecs refuse lossless quality
    values.mDepth = DepthForCode(params);

    const tarnmediatypes::PixelAspectRatio aspect(uint32_t(params.mPixelAspectNum),
                                                  uint32_t(params.mPixelAspectDen));
    const uint32_t width = uint32_t(params.mFramewellWidth);
    // The spacings are a ratio with the frame width as denominator. An aspect of 10:11 at width
    // 720 gives 654.54, cut to 654, so the pair is 654:720. An aspect of zero gives a horizontal
    // spacing of 0, which MakeCompressionSession takes as unknown.
    values.mHSpacing = int32_t(uint32_t(aspect.AsDouble() * double(width)));
    values.mVSpacing = int32_t(width);
    // Turns a pair such as 654:720 back into the exact 10:11 that the cut above lost.
    // ApplyCodecDescriptionExtensions does the same for the description, so both must use the same
    // table.
    if (proRes)
        ReducePixelSpacing(values.mHSpacing, values.mVSpacing);

    values.mHasAverageRate = params.mDoBitrate;
    // 8000 kbit/s becomes 1000000 bytes/s; the added 0.5 rounds to the nearest byte instead of
    // cutting.
    if (params.mDoBitrate)
        values.mAverageRate = int32_t(params.mMaxBitrate * 1000.0 * 0.125 + 0.5); // kbit/s to bytes/s
    return values;
}

// Builds the options step by step, mostly skipping a step once an earlier one has failed, then
// creates the session from them. The out parameters are written only on success, and the caller
// then owns both objects and must release both.
int32_t MakeCompressionSession(const LC::BinaryData& settings, const ICMEncodedFrameOutputRecord& output,
                               ICMCompressionSessionOptionsRef& outOptions,
                               ICMCompressionSessionRef& outSession, const QTStartExportData& params,
                               int32_t maxFrameDelayCount)
{
    ICMCompressionSessionOptionsRef options = nullptr;
    OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, &options);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetAllowTemporalCompression(options, params.mDoKeyframes);
    if (err == noErr && params.mReorderFrames)
        err = ICMCompressionSessionOptionsSetAllowFrameReordering(options, true);
    if (err == noErr && params.mDoKeyframes)
        err = ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, params.mKeyframeEveryNFrames);
    // A data rate is bytes over time, so the encoder has to know how long frames last to keep to
    // it; reordering asks for durations too.
    if (err == noErr && (params.mDoBitrate || params.mReorderFrames))
        err = ICMCompressionSessionOptionsSetDurationsNeeded(options, true);

    // The codec's own settings decide on their own whether the session can go on.
    if (settings.GetSize() > 0)
    {
        Handle handle = NewHandle(Size(settings.GetSize()));
        if (handle == nullptr)
            err = memFullErr;
        else
        {
            BlockMoveData(settings.GetData(), *handle, Size(settings.GetSize()));
            // The value of this property is the handle itself, so the address of the handle
            // variable and the size of a Handle are passed, not the settings' bytes and length.
            err = SetOption(options, kICMCompressionSessionOptionsPropertyID_CompressorSettings,
                            sizeof(Handle), &handle);
            DisposeHandle(handle);
        }
    }

    // The trial session passes 0 here, while the real session takes the default of -1 and skips
    // the call.
    if (err == noErr && maxFrameDelayCount >= 0)
        err = ICMCompressionSessionOptionsSetMaxFrameDelayCount(options, maxFrameDelayCount);

    const CompressionOptionValues values = MakeCompressionOptionValues(params);
    if (err == noErr)
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_Quality, sizeof(values.mQuality),
                        &values.mQuality);
    if (err == noErr)
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_Depth, sizeof(values.mDepth),
                        &values.mDepth);
    if (err == noErr)
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_MACS, sizeof(kMultiPassStorageValue),
                        &kMultiPassStorageValue);
    // A pixel aspect the client does not know (a zero term) leaves the pictures untagged rather than failing
    // the export.
    if (err == noErr && values.mHSpacing > 0 && values.mVSpacing > 0)
    {
        // Horizontal first, then vertical, as host-order integers. AddPixelAspectExtension stores
        // the same kind of pair as big-endian bytes, so the two forms are not interchangeable.
        const uint32_t spacing[2] = {uint32_t(values.mHSpacing), uint32_t(values.mVSpacing)};
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_PixelAspectRatio, sizeof(spacing),
                        spacing);
    }
    if (err == noErr && values.mHasAverageRate)
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                        sizeof(values.mAverageRate), &values.mAverageRate);
    // The encoder counts in frames: a still sent first, lasting several, must not become its unit.
    const int64_t frameDuration = params.mQTVideoSampleSize;
    // In units of the video timescale, the same units as the durations given to EncodeFrame. A
    // sample size of zero or less leaves the option unset.
    if (err == noErr && frameDuration > 0)
        err = SetOption(options, kICMCompressionSessionOptionsPropertyID_FrameDuration, sizeof(frameDuration),
                        &frameDuration);

    ICMCompressionSessionRef session = nullptr;
    if (err == noErr)
        err = ICMCompressionSessionCreate(nullptr, params.mFramewellWidth, params.mFramewellHeight,
                                          params.mVideoCodecFourCC, params.mQTVideoTimescale, options,
                                          nullptr, &output, &session);
    // The one exit for failures. The options may exist without a session, so each is checked on
    // its own before its release.
    if (err != noErr)
    {
        if (session != nullptr)
            ICMCompressionSessionRelease(session);
        if (options != nullptr)
            ICMCompressionSessionOptionsRelease(options);
        return kExportQTError;
    }
    outOptions = options;
    outSession = session;
    return kExportOK;
}

// Asks the codec's compressor component for its bound on one frame. Each failure gives 0, which
// StartSampleTableMode answers with its default number of samples per table.
int32_t GetMaxCompressedFrameSize(OSType codec, int32_t width, int32_t height)
{
    ComponentInstance compressor = nullptr;
    if (OpenADefaultComponent(compressorComponentType, codec, &compressor) != noErr || compressor == nullptr)
        return 0;
    // The size-bound property is switched on just for the query below and set back to false before
    // the component is closed.
    Boolean bound = true;
    if (QTSetComponentProperty(compressor, kQTPropertyClass_ImageCompressor,
                               kICMCompressorPropertyID_CompressionSizeBound, sizeof(bound), &bound) != noErr)
    {
        CloseComponent(compressor);
        return 0;
    }
    Rect rect{};
    rect.top = 0;
    rect.left = 0;
    rect.bottom = short(height);
    rect.right = short(width);
    long size = 0;
    // A failed query sets the size to 0 instead of returning, so that the property is still put
    // back and the component still closed.
    if (ImageCodecGetMaxCompressionSize(compressor, nullptr, &rect, 0, 0, &size) != noErr)
        size = 0;
    bound = false;
    QTSetComponentProperty(compressor, kQTPropertyClass_ImageCompressor,
                           kICMCompressorPropertyID_CompressionSizeBound, sizeof(bound), &bound);
    CloseComponent(compressor);
    if (size < 0 || size > std::numeric_limits<int32_t>::max())
        return 0;
    return int32_t(size);
}

// Bridges QuickTime's C callback to the export object. It returns noErr in every case: a sample
// that cannot be added is kept by OnEncodedFrame as the export's failure and is not reported to
// the session.
OSStatus EncodedFrameOutput(void* refCon, ICMCompressionSessionRef session, OSStatus error,
                            ICMEncodedFrameRef frame, void*)
{
    if (refCon != nullptr)
        static_cast<KestrelExport*>(refCon)->OnEncodedFrame(session, error, frame);
    return noErr;
}

// Writes no sample. It is called for the side effect of PrepareEncodedDescription, which stores a
// copy of the first description in mVideoDescription; the local handle is not used afterwards.
OSStatus TrialEncodedFrameOutput(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame,
                                 void*)
{
    if (refCon != nullptr)
    {
        ImageDescriptionHandle description = nullptr;
        static_cast<KestrelExport*>(refCon)->PrepareEncodedDescription(frame, description);
    }
    return noErr;
}

// Gets the track's description without touching the movie. Native formats build it from resources
// or by hand, while compressed ones take it from a trial encode that also leaves the real session
// ready.
int32_t KestrelExport::PrepareVideo()
{
    // The gamma rule and the legacy switch must be set before CreateCompressionSession: its trial
    // frame comes back through PrepareEncodedDescription, which reads both.
    mGammaRule = GetCodecGammaRule(mParams.mVideoCodecFourCC, kEncodeDirection);
    mLegacyGamma = mParams.mLegacyQTCodecsAndGamma;

    if (mParams.mUsingKnNativeFormat)
    {
        // Native samples need a description of their own; the codecs without one cannot be written as they
        // are.
        if (MakeNativeImageDescription(*this, mVideoDescription) != noErr || mVideoDescription == nullptr)
            return kExportVideoFailed;
        // A pixel aspect that is not known (a zero term) leaves the pictures untagged.
        if (mParams.mPixelAspectNum > 0 && mParams.mPixelAspectDen > 0 &&
            AddPixelAspectExtension(mVideoDescription, mParams.mPixelAspectNum, mParams.mPixelAspectDen) !=
                noErr)
            return kExportVideoFailed;
        // Has no effect if the description already carries a gamma.
        AddGammaExtension(mVideoDescription);
        // Native Y'CbCr samples in BT.709 say so; BT.601 ones stay as their built-in description has them.
        if (IsNativeYCbCrCodec(mParams.mVideoCodecFourCC) && ExportIsBT709(mParams))
            AddColorExtension(mVideoDescription, true, false);
    }
    else if (CreateCompressionSession(mParams.mVideoCodecPrefsData) != kExportOK)
        return kExportVideoFailed;
    // Set only after every step has worked, so that StartVideo does not prepare a second time and
    // does not go on after a failed attempt.
    mVideoPrepared = true;
    return kExportOK;
}

// Creates the track, then its media, then opens the media for edits, each step needing the one
// before. PrepareVideo may have been called earlier; if not, it runs here first.
int32_t KestrelExport::StartVideo()
{
    if (!mVideoPrepared)
    {
        const int32_t prepared = PrepareVideo();
        if (prepared != kExportOK)
            return prepared;
    }
    // Track dimensions are 16.16 fixed-point numbers, so 1920 is passed as 1920 << 16, or
    // 0x07800000. The last argument is the volume, which is 0 for a picture track.
    mVideoTrack = NewMovieTrack(mMovie, Fixed(uint32_t(mParams.mFramewellWidth) << 16),
                                Fixed(uint32_t(mParams.mFramewellHeight) << 16), 0);
    if (GetMoviesError() != noErr || mVideoTrack == nullptr)
        return kExportVideoFailed;
    // The media counts in the same timescale that the compression session is given, so sample
    // durations go from one to the other without conversion.
    mVideoMedia = NewTrackMedia(mVideoTrack, VideoMediaType, mParams.mQTVideoTimescale, nullptr, 0);
    if (GetMoviesError() != noErr || mVideoMedia == nullptr)
        return kExportVideoFailed;
    // QuickTime takes new samples into a media only between the begin and the end of its edits, so
    // this must come before the first AddVideoSample.
    if (BeginMediaEdits(mVideoMedia) != noErr)
        return kExportVideoFailed;

    // Sample tables are used for ProRes alone, and only without a flush interval. The result is
    // not checked because the mode is optional: if it cannot start, samples go to the media one at
    // a time.
    if (GetQTFlushInterval() == 0 && IsProResCodec(mParams.mVideoCodecFourCC))
        StartSampleTableMode();
    return kExportOK;
}

// Makes two sessions from the same settings. The trial must succeed and leave a description before
// the real session, which stays in the members, is created.
int32_t KestrelExport::CreateCompressionSession(const LC::BinaryData& settings)
{
    // A trial session encodes one frame so that the track has its description before the first real frame.
    ICMEncodedFrameOutputRecord trialOutput;
    trialOutput.encodedFrameOutputCallback = TrialEncodedFrameOutput;
    trialOutput.encodedFrameOutputRefCon = this;
    ICMCompressionSessionOptionsRef trialOptions = nullptr;
    ICMCompressionSessionRef trialSession = nullptr;
    // Its one frame is coded at once (a ProRes frame takes a tenth of a second on the one thread that frame
    // threads give it at 1080p), and without threads that only ever wait for more frames.
    int32_t result = MakeCompressionSession(settings, trialOutput, trialOptions, trialSession, mParams, 0);
    if (result != kExportOK)
        return result;

    // An encoder that refuses the trial (a size or depth it cannot write) would refuse every frame: the start
    // fails now, before the destination is touched, rather than frame by frame after it was replaced.
    CVPixelBufferRef buffer = nullptr;
    // The pixels are not filled in: the coded picture is not kept, only the description that comes
    // with it.
    CVPixelBufferCreate(nullptr, size_t(mParams.mFramewellWidth), size_t(mParams.mFramewellHeight),
                        k32ARGBPixelFormat, nullptr, &buffer);
    OSStatus trial = buffer != nullptr ? noErr : OSStatus(memFullErr);
    if (buffer != nullptr)
    {
        // Tagged as the real frames will be, so that its description says what theirs will.
        AttachExportMatrix(buffer, mParams);
        trial = ICMCompressionSessionEncodeFrame(trialSession, buffer, 0, 0, 0, nullptr, nullptr, nullptr);
        CVPixelBufferRelease(buffer);
    }
    // Forces the trial frame out of the encoder, so that TrialEncodedFrameOutput has run before
    // mVideoDescription is tested below. It must come before the session is released.
    const OSStatus completed = ICMCompressionSessionCompleteFrames(trialSession, true, 0, 0);
    ICMCompressionSessionRelease(trialSession);
    ICMCompressionSessionOptionsRelease(trialOptions);
    // An encoder can accept the frame and still deliver no description. The track could not be
    // written without one, so that counts as a refusal too.
    if (trial != noErr || completed != noErr || mVideoDescription == nullptr)
    {
        std::fprintf(stderr, "export refused: the '%s' encoder does not take %dx%d at depth code %d (%d)\n",
                     FourCCToString(mParams.mVideoCodecFourCC).c_str(), int(mParams.mFramewellWidth),
                     int(mParams.mFramewellHeight), int(mParams.mVideoBitDepth),
                     int(trial != noErr ? trial : completed));
        return kExportVideoFailed;
    }

    // From here on encoded frames go to EncodedFrameOutput, which writes them as samples.
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = EncodedFrameOutput;
    output.encodedFrameOutputRefCon = this;
    return MakeCompressionSession(settings, output, mCompressionOptions, mCompressionSession, mParams);
}

// Switches AddVideoSample to writing frame bytes straight through the data handler and collecting
// their references in a table, which FlushSampleTable hands to the media in groups. If no
// decompressor opens, mUseSampleTable is left as it was.
int32_t KestrelExport::StartSampleTableMode()
{
    ComponentInstance decompressor = nullptr;
    if (OpenADefaultComponent(decompressorComponentType, mParams.mVideoCodecFourCC, &decompressor) != noErr ||
        decompressor == nullptr)
        return 0;

    Fixed frameRate = 0;
    // The rate is a divisor, so zero and negative values are kept out, as is the largest value;
    // the codec is then asked with a rate of 0.
    if (mParams.mFramewellRate > 0 && mParams.mFramewellRate != std::numeric_limits<int64_t>::max())
    {
        // The quotient is frames per second, stored as 16.16 fixed point. A setting of 10160640000
        // gives 25.0, which is stored as 1638400.
        const float rate = float(254016000000.0 / double(mParams.mFramewellRate));
        frameRate = Fixed(double(rate) * 65536.0);
    }

    long chunkBytes = 0;
    long alignment = 0;
    mPreferredChunkSize = 0;
    if (ImageCodecGetPreferredChunkSizeAndAlignment(decompressor, mVideoDescription, frameRate, 0,
                                                    &chunkBytes, &alignment) != noErr ||
        chunkBytes < 0 || chunkBytes > std::numeric_limits<int32_t>::max())
    {
        mChunkAlignment = 0;
        mPreferredChunkSize = kDefaultPreferredChunkSize;
    }
    else
    {
        mPreferredChunkSize = int32_t(chunkBytes);
        mChunkAlignment = int32_t(alignment);
        // Gives the media the chunk size that the codec prefers, the same one that limits the
        // table below.
        SetMediaPreferredChunkSize(mVideoMedia, mPreferredChunkSize);
    }

    mUseSampleTable = true;
    // Needed to work out how many frames of the largest size fit into one chunk.
    const int32_t maxFrame = GetMaxCompressedFrameSize(mParams.mVideoCodecFourCC, mParams.mFramewellWidth,
                                                       mParams.mFramewellHeight);
    // With a chunk of 4000000 bytes and frames of up to 900000, a table holds 4 samples. The chunk
    // must be larger than a frame, which keeps the quotient at 1 or more; otherwise the default of
    // 10 applies.
    mMaxSamplesPerTable = (maxFrame > 0 && mPreferredChunkSize > maxFrame) ? mPreferredChunkSize / maxFrame
                                                                           : kDefaultSamplesPerTable;
    mSamplesInTable = 0;
    CloseComponent(decompressor);

    // Created with the media's timescale, so that the durations given to AddVideoSample fit the
    // table as they are.
    QTSampleTableCreateMutable(nullptr, mParams.mQTVideoTimescale, nullptr, &mSampleTable);
    // The table must exist before the track's description is registered in it. The ID that comes
    // back is the one each sample reference names.
    QTSampleTableAddSampleDescription(
        mSampleTable, reinterpret_cast<SampleDescriptionHandle>(mVideoDescription), 0, &mSampleDescriptionID);
    mMediaDataHandler = GetMediaDataHandler(mVideoMedia, 0);
    int64_t end = 0;
    // Appends no bytes, and end is not read afterwards; AddVideoSample takes its offsets from the
    // file size.
    DataHAppend64(mMediaDataHandler, nullptr, &end, 0);
    return 0;
}

// Stores one sample in one of two ways. Without a sample table the media takes data and reference
// together; with one, the data is written first and then a reference to its offset is added. Table
// samples use the description registered at the start instead of the one passed in.
int32_t KestrelExport::AddVideoSample(const uint8_t* data, uint32_t size, TimeValue64 decodeDuration,
                                      TimeValue64 displayOffset, ImageDescriptionHandle description,
                                      long sampleCount, short flags)
{
    // Goes through uint16_t so that a set top bit is not sign-extended: 0x8000 stays 0x8000 and
    // does not become 0xFFFF8000.
    const MediaSampleFlags sampleFlags = MediaSampleFlags(uint16_t(flags));
    if (!mUseSampleTable)
    {
        // A function set in mAddMediaSample takes the place of QuickTime's own and gets the same
        // arguments.
        const auto add = mAddMediaSample != nullptr ? mAddMediaSample : AddMediaSample2;
        return add(mVideoMedia, data, size, decodeDuration, displayOffset,
                   reinterpret_cast<SampleDescriptionHandle>(description), ItemCount(sampleCount),
                   sampleFlags, nullptr);
    }

    // Flushes before adding, so the table does not grow past its limit, and the new sample becomes
    // the first of the next group.
    if (mSamplesInTable >= mMaxSamplesPerTable)
        FlushSampleTable();
    // New data goes at the current end of the file. For the first sample of a table that end is
    // rounded up: 10000 leaves a remainder of 1808, so 2288 is added and the sample starts at
    // 12288. An end already on a boundary is kept.
    int64_t offset = 0;
    DataHGetFileSize64(mMediaDataHandler, &offset);
    // A sample that starts a chunk starts on a 4096-byte boundary.
    if (mSamplesInTable == 0 && offset % kSampleTableChunkAlignment != 0)
        offset += kSampleTableChunkAlignment - offset % kSampleTableChunkAlignment;
    if (DataHWrite64(mMediaDataHandler, data, &offset, long(size), nullptr, 0) != noErr)
        return kExportDiskError;
    // Runs only after the bytes are written, so the table does not refer to data that failed to
    // reach the file.
    const OSStatus err =
        QTSampleTableAddSampleReferences(mSampleTable, offset, size, decodeDuration, displayOffset, 1,
                                         sampleFlags, mSampleDescriptionID, nullptr);
    ++mSamplesInTable;
    return err != noErr ? kExportDiskError : kExportOK;
}

// Moves the collected references into the media. AddVideoSample calls this only when a table is
// full, so the last, partly filled table needs a further call before the movie is complete.
// Without a table, or with an empty one, it does nothing.
void KestrelExport::FlushSampleTable()
{
    if (!mUseSampleTable || mSamplesInTable <= 0)
        return;
    AddSampleTableToMedia(mVideoMedia, mSampleTable, 1, mSamplesInTable, nullptr);
    // Replaces samples 1 to mSamplesInTable with nothing. Without this the next flush would add
    // the same samples to the media again; the registered description stays usable.
    QTSampleTableReplaceRange(mSampleTable, 1, mSamplesInTable, nullptr, 0, 0);
    mSamplesInTable = 0;
}

// Completes the frame's own description in place, and keeps a copy of the first one as the
// track's. It runs for each encoded frame, and the extension writers it uses either replace or
// skip what is there, so repeated calls do not pile up extensions.
void KestrelExport::PrepareEncodedDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle& description)
{
    // Stays null when the frame has no description, which callers can test.
    description = nullptr;
    ICMEncodedFrameGetImageDescription(frame, &description);
    if (description == nullptr)
        return;
    // The gamma is added only outside legacy mode and when the codec's rule has no tag of its own.
    if (!mLegacyGamma && mGammaRule.mGammaTag == 0)
        AddGammaExtension(description);
    ApplyCodecDescriptionExtensions(mGammaRule.mCodec, mParams.mVideoBitDepth, mParams.mUsingYUVPixelFormat,
                                    mParams.mPMPixelFormat, mParams.mPixelAspectNum, mParams.mPixelAspectDen,
                                    mParams.mFramewellWidth, mParams.mFieldType, description);
    // Comes after the extensions are in place, so that the copy has them too. If no copy can be
    // made the member stays null, and during the trial that makes CreateCompressionSession fail.
    if (mVideoDescription == nullptr)
    {
        const Size size = GetHandleSize(reinterpret_cast<Handle>(description));
        Handle copy = size > 0 ? NewHandle(size) : nullptr;
        if (copy != nullptr)
        {
            BlockMoveData(*reinterpret_cast<Handle>(description), *copy, size);
            mVideoDescription = reinterpret_cast<ImageDescriptionHandle>(copy);
        }
    }
}

// Receives each frame of the real session, writes it as one sample and then lets waiting audio
// follow.
void KestrelExport::OnEncodedFrame(ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame)
{
    ImageDescriptionHandle description = nullptr;
    PrepareEncodedDescription(frame, description);

    // An encoder may leave the decode duration at 0; the frame then lasts one standard sample.
    TimeValue64 decodeDuration = ICMEncodedFrameGetDecodeDuration(frame);
    if (decodeDuration == 0)
        decodeDuration = mParams.mQTVideoSampleSize;
    const MediaSampleFlags flags = ICMEncodedFrameGetMediaSampleFlags(frame);
    const TimeValue64 displayOffset = ICMEncodedFrameGetDisplayOffset(frame);
    const ByteCount size = ICMEncodedFrameGetDataSize(frame);

    // This value stands if the frame is too large for the 32-bit size that AddVideoSample takes.
    int32_t result = kExportQTError;
    if (size <= std::numeric_limits<uint32_t>::max())
        result = AddVideoSample(ICMEncodedFrameGetDataPtr(frame), uint32_t(size), decodeDuration,
                                displayOffset, description, 1, short(flags));
    if (result != kExportOK && result != kIgnoredSampleResult)
        KeepFirstFailure((result == dskFulErr || result == ioErr) ? kExportDiskError : kExportQTError);

    WritePendingAudio(false);
}

// Feeds one passed-through frame to a decoder whose tracking callback hands the picture to
// OnFrameDecoded, which compresses it again. The decoder is kept from frame to frame as long as
// the description stays the same.
int32_t KestrelExport::DecodeAndReencode(const uint8_t* data, uint32_t size,
                                         ImageDescriptionHandle description, uint32_t frameNumber)
{
    if (mDecompressionSession == nullptr || !SameImageDescription(description, mDecompressionDescription))
    {
        if (mDecompressionSession != nullptr)
        {
            // The flush makes the old decoder emit the frames it still holds, so that they reach
            // the compressor before any frame of the new decoder.
            ICMDecompressionSessionFlush(mDecompressionSession);
            ICMDecompressionSessionRelease(mDecompressionSession);
            mDecompressionSession = nullptr;
        }
        // The caller disposes the description the decoder no longer stands for.
        mDecompressionDescription = nullptr;
        ICMDecompressionTrackingCallbackRecord tracking;
        tracking.decompressionTrackingCallback = DecompressionTracking;
        tracking.decompressionTrackingRefCon = this;
        if (ICMDecompressionSessionCreate(nullptr, description, nullptr, nullptr, &tracking,
                                          &mDecompressionSession) != noErr ||
            mDecompressionSession == nullptr)
        {
            mDecompressionSession = nullptr;
            return kExportFailed;
        }
        // Keeps the caller's handle and not a copy. The handle must stay valid while this decoder
        // is in use, because the comparison at the top of the next call reads it.
        mDecompressionDescription = description;
    }

    ICMFrameTimeRecord frameTime{};
    // QuickTime records of this kind carry their own size, which has to be filled in before the
    // call.
    frameTime.recordSize = sizeof(ICMFrameTimeRecord);
    frameTime.frameNumber = int32_t(frameNumber);
    if (ICMDecompressionSessionDecodeFrame(mDecompressionSession, data, size, nullptr, &frameTime, nullptr) !=
        noErr)
        return kExportFailed;
    return kExportOK;
}

// Second half of the re-encode: sends a decoded picture into the same compression session as all
// other frames, so it comes out through OnEncodedFrame. The display time is multiplied by the
// sample size; with 1001, a display time of 10 becomes 10010.
void KestrelExport::OnFrameDecoded(OSStatus result, CVPixelBufferRef pixelBuffer, int64_t displayTime)
{
    if (result != noErr || pixelBuffer == nullptr || mCompressionSession == nullptr)
        return;
    ICMCompressionFrameOptionsRef options = nullptr;
    ICMCompressionFrameOptionsCreate(nullptr, mCompressionSession, &options);
    // A frame the session could not take (this one, or one before whose picture failed) is not in the movie.
    if (ICMCompressionSessionEncodeFrame(mCompressionSession, pixelBuffer,
                                         displayTime * mParams.mQTVideoSampleSize, mParams.mQTVideoSampleSize,
                                         kICMValidTime_DisplayTimeStampIsValid |
                                             kICMValidTime_DisplayDurationIsValid,
                                         options, nullptr, nullptr) != noErr)
        KeepFirstFailure(kExportFailed);
    // Created for this one frame, so it is released whether or not the encode worked.
    if (options != nullptr)
        ICMCompressionFrameOptionsRelease(options);
}
} // namespace KestrelServer::Export
