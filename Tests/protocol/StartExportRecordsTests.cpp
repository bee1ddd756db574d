/*
 * Checks QTStartExportDataFromAny, which turns the value tree of a start-export request into a
 * record. One test sends every key and looks at every field; the others mostly start from the
 * smallest accepted tree, kEmptyLists, and change one key with With. Together they fix which keys
 * may be absent, which kinds of value a key accepts, that a bad value ends in boost::bad_any_cast,
 * and in which order keys are read.
 */
#include "RecordingErrorManager.h"
#include "Trees.h"
#include "protocol/Records.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

namespace
{
// The marker and caption lists are the two keys a request cannot leave out, even when they have no
// entries. Starting from this tree makes sure that a failure comes from the key under test and not
// from a missing list.
const boost::any kEmptyLists =
    Obj({{"inStartExportData.mExportMarkers", Arr({})}, {"inStartExportData.mExportCaptions", Arr({})}});

boost::any FullStartExport()
{
    return Obj({
        {"inStartExportData.mFilePath", S("/tmp/out\xC3\xA9.mov")},
        {"inStartExportData.mExportVideo", B(true)},
        {"inStartExportData.mExportAudio", B(true)},
        {"inStartExportData.mExportStartTime", I(-254016000000)},
        {"inStartExportData.mExportEndTime", U(2540160000000)},
        {"inStartExportData.mTicksPerSecond", I(254016000000)},
        {"inStartExportData.mVideoCodecFourCC", U(0x6170636E)},
        {"inStartExportData.mVideoCodecQuality", I(1023)},
        {"inStartExportData.mVideoBitDepth", I(3)},
        {"inStartExportData.mUse8BitGrayscale", B(true)},
        {"inStartExportData.mVideoCodecPrefsData", S("AAEC")},
        {"inStartExportData.mRenderAsDeepColor", B(true)},
        {"inStartExportData.mRenderAsPreview", B(true)},
        {"inStartExportData.m24pCompile", B(true)},
        {"inStartExportData.mDo24pSplitFrameEncode", B(true)},
        {"inStartExportData.mFramewellWidth", I(1920)},
        {"inStartExportData.mFramewellHeight", U(1080)},
        {"inStartExportData.mFramewellRate", I(10594584000)},
        {"inStartExportData.mQTVideoTimescale", I(24000)},
        {"inStartExportData.mQTVideoSampleSize", I(1001)},
        {"inStartExportData.mQTPixelFormat", I(5)},
        {"inStartExportData.mPMPixelFormat", U(0x80000001)},
        {"inStartExportData.mUsingYUVPixelFormat", B(true)},
        {"inStartExportData.mUsingKnNativeFormat", B(true)},
        {"inStartExportData.mExpandStills", B(true)},
        {"inStartExportData.mKeyframeEveryNFrames", I(12)},
        {"inStartExportData.mDoKeyframes", B(true)},
        {"inStartExportData.mMaxBitrate", D(5000000.5)},
        {"inStartExportData.mDoBitrate", B(true)},
        {"inStartExportData.mReorderFrames", B(true)},
        {"inStartExportData.mPixelAspectNum", I(10)},
        {"inStartExportData.mPixelAspectDen", I(11)},
        {"inStartExportData.mFieldType", I(2)},
        {"inStartExportData.mVideoPosterFrameTickTime", I(42)},
        {"inStartExportData.mAvidDNxHD_ProfileLevel", I(7)},
        {"inStartExportData.mAudioCodecFourCC", U(0x6C70636D)},
        {"inStartExportData.mAudioFrameRate", I(48000)},
        {"inStartExportData.mAudioNumChannels", I(6)},
        {"inStartExportData.mAudioSampleType", I(6)},
        {"inStartExportData.mAudioTrackLayout", I(4)},
        {"inStartExportData.mAudioTrackLayoutCustom", S("1;2;d")},
        {"inStartExportData.mChannelLayout", I(3)},
        {"inStartExportData.mSamplesPerOutputBuffer", I(4800)},
        {"inStartExportData.mAudioBitrate", I(320000)},
        {"inStartExportData.mExportMarkers", Arr({Obj({{"ExportMarkerData.mTime", I(100)},
                                                       {"ExportMarkerData.mDuration", I(200)},
                                                       {"ExportMarkerData.mNameStr", S("name")},
                                                       {"ExportMarkerData.mCommentStr", S("comment")},
                                                       {"ExportMarkerData.mChapterStr", S("chapter")},
                                                       {"ExportMarkerData.mHREFStr", S("http://x")},
                                                       {"ExportMarkerData.mTargetStr", S("target")},
                                                       {"ExportMarkerData.mMarkerType", I(1)},
                                                       {"ExportMarkerData.mDVDMarkerType", I(2)}}),
                                                  Obj({})})},
        {"inStartExportData.mExportCaptions",
         Arr({Obj({{"ExportCaptionData.mTime", I(300)}, {"ExportCaptionData.mData", S("//4=")}})})},
        {"inStartExportData.mLegacyQTCodecsAndGamma", B(true)},
        {"inStartExportData.mPremulAlpha", B(true)},
        {"inStartExportData.mAlphaMatteColor", U(0xFF00FF00)},
        {"inStartExportData.mInvertAlpha", B(true)},
    });
}

LC::BinaryData Bytes(std::vector<unsigned char> bytes)
{
    return LC::BinaryData(bytes.data(), bytes.size());
}
} // namespace

// Follows the order of FullStartExport so that the two can be compared side by side.
TEST(StartExportReader, EveryKeyReachesItsField)
{
    const QTStartExportData d = QTStartExportDataFromAny(FullStartExport());
    // The path arrives as UTF-8 and is held as UTF-16: the bytes C3 A9 become the single unit
    // 00E9.
    EXPECT_EQ(d.mFilePath, u"/tmp/out\u00e9.mov");
    EXPECT_TRUE(d.mExportVideo);
    EXPECT_TRUE(d.mExportAudio);
    EXPECT_EQ(d.mExportStartTime, -254016000000);
    // Sent as U while the start time was sent as I; both kinds reach their fields. Each of the two
    // values needs more than 32 bits.
    EXPECT_EQ(d.mExportEndTime, 2540160000000);
    EXPECT_EQ(d.mTicksPerSecond, 254016000000);
    EXPECT_EQ(d.mVideoCodecFourCC, 0x6170636Eu);
    EXPECT_EQ(d.mVideoCodecQuality, 1023);
    EXPECT_EQ(d.mVideoBitDepth, 3);
    EXPECT_TRUE(d.mUse8BitGrayscale);
    // Binary data travels as base64 text: the four characters AAEC carry 24 bits, which are the
    // bytes 0, 1 and 2.
    EXPECT_EQ(d.mVideoCodecPrefsData, Bytes({0, 1, 2}));
    EXPECT_TRUE(d.mRenderAsDeepColor);
    EXPECT_TRUE(d.mRenderAsPreview);
    EXPECT_TRUE(d.m24pCompile);
    EXPECT_TRUE(d.mDo24pSplitFrameEncode);
    EXPECT_EQ(d.mFramewellWidth, 1920);
    EXPECT_EQ(d.mFramewellHeight, 1080);
    EXPECT_EQ(d.mFramewellRate, 10594584000);
    EXPECT_EQ(d.mQTVideoTimescale, 24000);
    EXPECT_EQ(d.mQTVideoSampleSize, 1001);
    EXPECT_EQ(d.mQTPixelFormat, 5);
    // The top bit is set, so the value must stay unsigned on its way into the field.
    EXPECT_EQ(d.mPMPixelFormat, 0x80000001u);
    EXPECT_TRUE(d.mUsingYUVPixelFormat);
    EXPECT_TRUE(d.mUsingKnNativeFormat);
    EXPECT_TRUE(d.mExpandStills);
    EXPECT_EQ(d.mKeyframeEveryNFrames, 12);
    EXPECT_TRUE(d.mDoKeyframes);
    // The half shows that the fraction survives; it has an exact binary form, so comparing with
    // EXPECT_EQ is sound.
    EXPECT_EQ(d.mMaxBitrate, 5000000.5);
    EXPECT_TRUE(d.mDoBitrate);
    EXPECT_TRUE(d.mReorderFrames);
    EXPECT_EQ(d.mPixelAspectNum, 10);
    EXPECT_EQ(d.mPixelAspectDen, 11);
    EXPECT_EQ(d.mFieldType, 2);
    EXPECT_EQ(d.mVideoPosterFrameTickTime, 42);
    EXPECT_EQ(d.mAvidDNxHD_ProfileLevel, 7);
    EXPECT_EQ(d.mAudioCodecFourCC, 0x6C70636Du);
    EXPECT_EQ(d.mAudioFrameRate, 48000);
    EXPECT_EQ(d.mAudioNumChannels, 6);
    EXPECT_EQ(d.mAudioSampleType, 6);
    EXPECT_EQ(d.mAudioTrackLayout, 4);
    EXPECT_EQ(d.mAudioTrackLayoutCustom, u"1;2;d");
    EXPECT_EQ(d.mChannelLayout, 3);
    EXPECT_EQ(d.mSamplesPerOutputBuffer, 4800);
    EXPECT_EQ(d.mAudioBitrate, 320000);
    // ASSERT rather than EXPECT, because the lines below index into the list and would read past
    // its end if it were shorter.
    ASSERT_EQ(d.mExportMarkers.size(), 2u);
    const ExportMarkerData& m = d.mExportMarkers[0];
    EXPECT_EQ(m.mTime, 100);
    EXPECT_EQ(m.mDuration, 200);
    EXPECT_EQ(m.mNameStr, u"name");
    EXPECT_EQ(m.mCommentStr, u"comment");
    EXPECT_EQ(m.mChapterStr, u"chapter");
    EXPECT_EQ(m.mHREFStr, u"http://x");
    EXPECT_EQ(m.mTargetStr, u"target");
    EXPECT_EQ(m.mMarkerType, 1);
    EXPECT_EQ(m.mDVDMarkerType, 2);
    EXPECT_EQ(d.mExportMarkers[1].mTime, 0); // an empty marker object is a default marker
    EXPECT_TRUE(d.mExportMarkers[1].mNameStr.empty());
    ASSERT_EQ(d.mExportCaptions.size(), 1u);
    EXPECT_EQ(d.mExportCaptions[0].mTime, 300);
    // The padded form: three characters and one equals sign give two bytes, FF and FE.
    EXPECT_EQ(d.mExportCaptions[0].mData, Bytes({0xFF, 0xFE}));
    EXPECT_TRUE(d.mLegacyQTCodecsAndGamma);
    EXPECT_TRUE(d.mPremulAlpha);
    EXPECT_EQ(d.mAlphaMatteColor, 0xFF00FF00u);
    EXPECT_TRUE(d.mInvertAlpha);
}

// Absent scalar keys are no error and leave zero, false or empty. The extra key shows that names
// the reader does not know are passed over, so a client may send more than the record has.
TEST(StartExportReader, OnlyTheTwoListsGiveTheDefaultRecord)
{
    const QTStartExportData d = QTStartExportDataFromAny(With(kEmptyLists, "unknown.key", S("ignored")));
    EXPECT_TRUE(d.mFilePath.empty());
    EXPECT_FALSE(d.mExportVideo);
    EXPECT_EQ(d.mExportStartTime, 0);
    EXPECT_EQ(d.mVideoCodecFourCC, 0u);
    EXPECT_TRUE(d.mVideoCodecPrefsData.IsEmpty());
    EXPECT_EQ(d.mMaxBitrate, 0.0);
    EXPECT_EQ(d.mFramewellRate, 0);
    EXPECT_TRUE(d.mExportMarkers.empty());
    EXPECT_TRUE(d.mExportCaptions.empty());
    EXPECT_FALSE(d.mInvertAlpha);
}

// One wrong thing per row, and the same exception type for all of them, so a caller has a single
// type to catch. A missing list counts as a bad argument just like a value of the wrong kind.
// Kinds are not converted here: the number 1 is no bool, and 1920.0 is no integer although it is
// whole.
TEST(StartExportReader, BadArguments)
{
    const struct
    {
        const char* what;
        boost::any value;
    } cases[] = {
        {"not an object", Arr({})},
        {"no value", boost::any()},
        {"no marker list", Without(FullStartExport(), "inStartExportData.mExportMarkers")},
        {"no caption list", Without(FullStartExport(), "inStartExportData.mExportCaptions")},
        {"marker list not an array", With(kEmptyLists, "inStartExportData.mExportMarkers", Obj({}))},
        {"marker not an object", With(kEmptyLists, "inStartExportData.mExportMarkers", Arr({I(1)}))},
        {"caption not an object", With(kEmptyLists, "inStartExportData.mExportCaptions", Arr({S("AA==")}))},
        {"bool as a number", With(kEmptyLists, "inStartExportData.mExportVideo", I(1))},
        {"integer as a double", With(kEmptyLists, "inStartExportData.mFramewellWidth", D(1920.0))},
        {"marker time as a string", With(kEmptyLists, "inStartExportData.mExportMarkers",
                                         Arr({Obj({{"ExportMarkerData.mTime", S("1")}})}))},
        {"settings as a number", With(kEmptyLists, "inStartExportData.mVideoCodecPrefsData", U(1))},
    };
    // The row's text is the only hint to which case failed, since the loop carries on after a
    // failure.
    for (const auto& c : cases)
        EXPECT_THROW(QTStartExportDataFromAny(c.value), boost::bad_any_cast) << c.what;
}

// The bitrate is a double, but a client may send a whole number as an integer, so both integer
// kinds are taken too. The reverse does not hold: BadArguments expects a double to be refused for
// an integer key.
TEST(StartExportReader, MaxBitrateAcceptsEveryNumberKind)
{
    for (const boost::any& value : {I(5000000), U(5000000), D(5000000.0)})
        EXPECT_EQ(
            QTStartExportDataFromAny(With(kEmptyLists, "inStartExportData.mMaxBitrate", value)).mMaxBitrate,
            5000000.0);
}

TEST(StartExportReader, MarkersAndCaptionsKeepTheClientsOrderAndDuplicates)
{
    // Entries with a time alone are enough here, because the other keys of a marker or caption may
    // be absent.
    auto marker = [](int64_t t) { return Obj({{"ExportMarkerData.mTime", I(t)}}); };
    auto caption = [](int64_t t) { return Obj({{"ExportCaptionData.mTime", I(t)}}); };
    // 30, 10, 30 tells the possible mistakes apart: sorting would give 10, 30, 30, and dropping
    // repeats would leave two entries.
    boost::any tree =
        With(kEmptyLists, "inStartExportData.mExportMarkers", Arr({marker(30), marker(10), marker(30)}));
    // With returns a changed copy, so the result has to be assigned back to keep the markers set
    // above.
    tree = With(tree, "inStartExportData.mExportCaptions", Arr({caption(5), caption(1)}));
    const QTStartExportData d = QTStartExportDataFromAny(tree);
    ASSERT_EQ(d.mExportMarkers.size(), 3u);
    EXPECT_EQ(d.mExportMarkers[0].mTime, 30);
    EXPECT_EQ(d.mExportMarkers[1].mTime, 10);
    EXPECT_EQ(d.mExportMarkers[2].mTime, 30);
    ASSERT_EQ(d.mExportCaptions.size(), 2u);
    EXPECT_EQ(d.mExportCaptions[0].mTime, 5);
    EXPECT_EQ(d.mExportCaptions[1].mTime, 1);
    // A caption without its data key is accepted and holds empty data.
    EXPECT_TRUE(d.mExportCaptions[0].mData.IsEmpty());
}

// The reader stops at the first bad key; whether the undecodable settings text was reached (and so
// reported) shows which keys come first.
TEST(StartExportReader, KeysAreReadInRecordOrder)
{
    // The last two bits patterns matter in base64: AB== encodes one byte but leaves non-zero bits
    // over, and the reader refuses it. Such text passes as a string and fails only when decoded,
    // which is what produces a report.
    const boost::any badSettings = With(kEmptyLists, "inStartExportData.mVideoCodecPrefsData", S("AB=="));
    // A single character before the padding holds 6 bits, too few for a byte, so this caption
    // cannot be decoded either.
    const boost::any badCaption = With(kEmptyLists, "inStartExportData.mExportCaptions",
                                       Arr({Obj({{"ExportCaptionData.mData", S("A===")}})}));
    const struct
    {
        const char* what;
        boost::any tree;
        // Expected number of reports: 1 when the undecodable text was reached, 0 when the other
        // bad key stopped the reader first. For example, mUse8BitGrayscale is read before the
        // settings and gives 0, while mRenderAsDeepColor comes after them and gives 1. The
        // exception is the same in every row, so this count is what reveals the order.
        size_t reports;
    } cases[] = {
        {"settings alone", badSettings, 1},
        {"a bad key before the settings", With(badSettings, "inStartExportData.mUse8BitGrayscale", I(1)), 0},
        {"a bad key after the settings", With(badSettings, "inStartExportData.mRenderAsDeepColor", I(1)), 1},
        {"a bad key before the lists", With(badCaption, "inStartExportData.mAudioBitrate", D(1.0)), 0},
        {"a bad key after the lists", With(badCaption, "inStartExportData.mLegacyQTCodecsAndGamma", I(1)), 1},
        {"a bad marker before the captions",
         With(badCaption, "inStartExportData.mExportMarkers",
              Arr({Obj({{"ExportMarkerData.mNameStr", I(1)}})})),
         0},
    };
    for (const auto& c : cases)
    {
        // A new manager for each row starts the count at zero. It is not passed to the reader, so
        // it has to exist before the call below.
        RecordingErrorManager manager;
        EXPECT_THROW(QTStartExportDataFromAny(c.tree), boost::bad_any_cast) << c.what;
        EXPECT_EQ(manager.reports.size(), c.reports) << c.what;
    }
}
