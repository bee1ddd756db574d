// Native samples: written as they are, once; with 24p compile, 24p DV25 frames put through the 2:3 cadence,
// every written frame stamped with its pulldown pack, the extra frame of each cadence a repeat or
// (split-frame encode) a field merge of its two neighbours.
#include "export/KestrelExport.h"

#include "Pixmill/Pixmill.h"
#include "import/CDVFrame.h"

namespace KestrelServer::Export
{
namespace
{
constexpr int32_t kIgnoredSampleResult = -9461;
constexpr int kCadenceLength = 5;
constexpr int32_t kMergeThreads = 4;

void StampCadence(uint8_t* frame, int32_t index)
{
    CDVFrame dv(frame, kDVFrameBytes);
    dv.WritePulldownPack(index, true);
}
} // namespace

int32_t KestrelExport::WriteDVFrame(uint8_t* data, uint32_t size, TimeValue64 displayOffset,
                                    TimeValue64 decodeDuration, ImageDescriptionHandle description,
                                    short flags)
{
    if (!mParams.m24pCompile)
    {
        const int32_t r = AddVideoSample(data, size, decodeDuration, displayOffset, description, 1, flags);
        return (r == kExportOK || r == kIgnoredSampleResult) ? kExportOK : kExportDiskError;
    }

    // Every 24p sample is one whole 525-line DV25 frame; a shorter buffer is not one.
    if (data == nullptr || size < kDVFrameBytes)
        return kExportDiskError;
    const auto write = [&](uint8_t* frame)
    {
        return AddVideoSample(frame, kDVFrameBytes, decodeDuration, displayOffset, description, 1, flags) ==
                       kExportOK
                   ? kExportOK
                   : kExportDiskError;
    };

    const int32_t n = mDVFrameCounter;
    const int32_t position = n % kCadenceLength;
    int32_t result = kExportOK;
    if (position == 2)
    {
        mDVFrameCounter = n + 2;
        if (mParams.mDo24pSplitFrameEncode)
        {
            mDVMergedFrame.resize(kDVFrameBytes);
            mDVFrameCopy.resize(kDVFrameBytes);
            if (PM_MergeDV(mDVFrameCopy.data(), data, mDVMergedFrame.data(), kDVFrameBytes, kMergeThreads) ==
                nullptr)
                return kExportDiskError;
            StampCadence(mDVMergedFrame.data(), n);
            result = write(mDVMergedFrame.data());
        }
        else
        {
            StampCadence(data, n);
            result = write(data);
        }
        if (result == kExportOK)
        {
            StampCadence(data, n + 1);
            result = write(data);
        }
        return result;
    }

    if (position == 1 && mParams.mDo24pSplitFrameEncode)
    {
        mDVFrameCopy.resize(kDVFrameBytes);
        PM_CopyMemory(mDVFrameCopy.data(), data, kDVFrameBytes); // kept unstamped for the merge that follows
    }
    mDVFrameCounter = n + 1;
    StampCadence(data, n);
    return write(data);
}
} // namespace KestrelServer::Export
