#pragma once
// Video frames read out of an MPEG program stream, for the muxed MPEG media's decoder and for flattening
// such a media into an elementary-stream track.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieToolbox.h"

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace QTLayer
{
// A muxed MPEG track's samples are program-stream byte ranges: the packs in which each frame begins.
// This reads the stream on from a sample, keeps the PES payloads of one video stream (0xE0..0xEF) and
// cuts them into the frames the decoder wants. The payload before the first sequence, group or picture
// header belongs to the frame before the starting one and is left out.
class ProgramStreamVideo
{
public:
    ~ProgramStreamVideo()
    {
        av_parser_close(mParser);
        avcodec_free_context(&mParserContext);
    }

    // Reads from `offset` of `source` on; the frames that begin before the wanted one in the same pack
    // (`framesBefore`) are passed over.
    OSErr Start(std::shared_ptr<const QTFile::ByteSource> source, uint64_t offset, uint32_t framesBefore)
    {
        mSource = std::move(source);
        mReadAt = offset;
        mBuffer.clear();
        mUsed = 0;
        mEnded = false;
        mFlushed = false;
        mLeading = true;
        mLead.clear();
        mFrames.clear();
        mSkip = framesBefore;
        mStreamId = -1;
        av_parser_close(mParser);
        mParser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
        if (!mParserContext)
            mParserContext = avcodec_alloc_context3(nullptr);
        if (!mParser || !mParserContext)
            return memFullErr;
        return noErr;
    }

    // The next frame's elementary-stream bytes; false at the end of the stream or when it cannot be read.
    bool Next(std::vector<uint8_t>& frame, OSErr& error)
    {
        error = noErr;
        for (;;)
        {
            while (!mFrames.empty() && mSkip > 0)
            {
                mFrames.pop_front();
                --mSkip;
            }
            if (!mFrames.empty())
            {
                frame = std::move(mFrames.front());
                mFrames.pop_front();
                return true;
            }
            if (mFlushed)
                return false;
            error = Pump();
            if (error != noErr)
                return false;
        }
    }

private:
    static constexpr size_t kReadSize = 256 * 1024;

    // Makes at least `count` unread bytes available when the source has them.
    OSErr Fill(size_t count)
    {
        while (mBuffer.size() - mUsed < count && !mEnded)
        {
            mBuffer.erase(mBuffer.begin(), mBuffer.begin() + ptrdiff_t(mUsed));
            mUsed = 0;
            const uint64_t size = mSource->Size();
            const size_t n = mReadAt >= size ? 0 : size_t(std::min<uint64_t>(kReadSize, size - mReadAt));
            if (n == 0)
            {
                mEnded = true;
                break;
            }
            const size_t had = mBuffer.size();
            mBuffer.resize(had + n);
            if (!mSource->Read(mReadAt, mBuffer.data() + had, n))
                return eofErr;
            mReadAt += n;
        }
        return noErr;
    }

    // Demuxes one pack-level item: a pack header, a PES packet or a byte passed over to find one.
    OSErr Pump()
    {
        OSErr err = Fill(14);
        if (err != noErr)
            return err;
        const size_t left = mBuffer.size() - mUsed;
        const uint8_t* p = mBuffer.data() + mUsed;
        if (left < 4)
        {
            mUsed = mBuffer.size();
            return Finish();
        }
        if (p[0] != 0 || p[1] != 0 || p[2] != 1)
        {
            ++mUsed;
            return noErr;
        }
        const uint8_t code = p[3];
        if (code == 0xBA)
        {
            size_t length = 4;
            if (left >= 14 && (p[4] & 0xC0) == 0x40)
                length = 14 + (p[13] & 7);
            else if (left >= 12 && (p[4] & 0xF0) == 0x20)
                length = 12;
            mUsed += std::min(length, left);
            return noErr;
        }
        if (code < 0xBB)
        {
            mUsed += 4; // an end code or a stray start code
            return noErr;
        }
        if (left < 6)
        {
            mUsed = mBuffer.size();
            return Finish();
        }
        const size_t total = 6 + ((size_t(p[4]) << 8) | p[5]);
        if ((err = Fill(total)) != noErr)
            return err;
        p = mBuffer.data() + mUsed;
        const size_t have = std::min(total, mBuffer.size() - mUsed);
        if (code >= 0xE0 && code <= 0xEF && (mStreamId < 0 || mStreamId == code))
        {
            mStreamId = code;
            const size_t start = PayloadStart(p, have);
            if (start < have)
                Feed(p + start, have - start);
        }
        mUsed += have;
        return noErr;
    }

    // Where a PES packet's payload begins, in the MPEG-2 or the MPEG-1 form of its header.
    static size_t PayloadStart(const uint8_t* p, size_t size)
    {
        if (size > 8 && (p[6] & 0xC0) == 0x80)
            return 9 + size_t(p[8]);
        size_t i = 6;
        while (i < size && p[i] == 0xFF)
            ++i;
        if (i < size && (p[i] & 0xC0) == 0x40)
            i += 2;
        if (i >= size)
            return size;
        if ((p[i] & 0xF0) == 0x20)
            return i + 5;
        if ((p[i] & 0xF0) == 0x30)
            return i + 10;
        return i + 1;
    }

    void Feed(const uint8_t* data, size_t size)
    {
        if (mLeading)
        {
            mLead.insert(mLead.end(), data, data + size);
            for (size_t i = 0; i + 3 < mLead.size(); ++i)
                if (mLead[i] == 0 && mLead[i + 1] == 0 && mLead[i + 2] == 1 &&
                    (mLead[i + 3] == 0xB3 || mLead[i + 3] == 0xB8 || mLead[i + 3] == 0x00))
                {
                    mLeading = false;
                    Parse(mLead.data() + i, mLead.size() - i);
                    mLead.clear();
                    return;
                }
            if (mLead.size() > 3)
                mLead.erase(mLead.begin(), mLead.end() - 3);
            return;
        }
        Parse(data, size);
    }

    void Parse(const uint8_t* data, size_t size)
    {
        while (size > 0 || !data)
        {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int chunk = int(std::min<size_t>(size, INT32_MAX / 2));
            const int used = av_parser_parse2(mParser, mParserContext, &out, &outSize, data, chunk,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize > 0)
                mFrames.emplace_back(out, out + outSize);
            if (!data)
                return;
            if (used <= 0 && outSize <= 0)
                return;
            data += used;
            size -= size_t(used);
        }
    }

    OSErr Finish()
    {
        if (!mLeading)
            Parse(nullptr, 0);
        mFlushed = true;
        return noErr;
    }

    std::shared_ptr<const QTFile::ByteSource> mSource;
    uint64_t mReadAt = 0;
    std::vector<uint8_t> mBuffer;
    size_t mUsed = 0;
    bool mEnded = false;
    bool mFlushed = false;
    bool mLeading = true;
    std::vector<uint8_t> mLead;
    std::deque<std::vector<uint8_t>> mFrames;
    uint32_t mSkip = 0;
    int mStreamId = -1;
    AVCodecParserContext* mParser = nullptr;
    AVCodecContext* mParserContext = nullptr;
};
} // namespace QTLayer
