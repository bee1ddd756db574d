// Video frames: sizes and interfaces, publishing as video frame blocks taken back through process
// coordination (header bytes and pixels), refusals, published blocks seen as frames, and the two
// pixel-format vocabularies.
#include "Framewell/Framewell.h"

#include "Loomcraft/PixelFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

using tarncore::utility::Guid;
using namespace tarnmediatypes;

namespace
{
// Process coordination is started once for the whole suite and shared by its tests, so blocks of
// one test can still be there in the next. Fresh Guids keep the tests apart.
class Frames : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(processcoordination::InitializeClient());
        FW::SetCreatePublishableVideoFrames(true);
    }
    static void TearDownTestSuite() { processcoordination::UninitializeClient(); }

    // Takes a published block the way the client does.
    static processcoordination::BinaryReferencePtr Take(const Guid& guid)
    {
        processcoordination::BinaryReferencePtr block;
        // A block that is there comes back at once through the third argument; the empty callback
        // is only there because the call wants one.
        const int r = processcoordination::GetBinaryDataOrRegisterNotification(
            guid, [](const Guid&, processcoordination::BinaryReferencePtr, int) {}, block, {});
        // Without a block the call may have left a notification registered, which must not outlast
        // the test. Callers then see a null pointer and fail on it.
        if (r != processcoordination::kResultOK)
            processcoordination::CancelNotification(guid);
        return block;
    }
};

// Reads byte by byte, so neither the host's byte order nor the alignment of p matters: 30 31 32 76
// gives 0x76323130. The top byte is widened before the shift because a value from 0x80 up would
// otherwise be shifted into the sign bit of an int.
uint32_t LE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

TEST_F(Frames, EveryPixelFormatGetsRowsOfItsMinimumStrideAndBothInterfaces)
{
    // The width of 101 is odd on purpose: formats that pack pixels in groups then end each row
    // with a group that is only partly used.
    const PixelFormat formats[] = {
        kPixelFormat_BGRA_4444_8u,    kPixelFormat_ARGB_4444_8u,      kPixelFormat_ARGB_4444_15u,
        kPixelFormat_PRGB_4444_15u,   LC::kPixelFormat_ARGB_4444_16u, kPixelFormat_UYVY_422_8u,
        kPixelFormat_UYVY_422_8u_709, kPixelFormat_YUYV_422_8u,       kPixelFormat_V210_422_10u_709};
    for (const PixelFormat& format : formats)
    {
        FW::VideoFrameRef frame;
        ASSERT_EQ(FW::CreateVideoFrame(frame, format, 101, 7, kPixelAspectRatio_DVNTSC, true, false),
                  FW::kResultOK);
        ASSERT_TRUE(frame);
        const uint32_t row = GetMinimumRowBytes(format, 101);
        EXPECT_EQ(frame->GetPixelFormat(), format);
        const LC::FrameBounds b = frame->GetBounds();
        EXPECT_EQ(b.right - b.left, 101);
        EXPECT_EQ(b.bottom - b.top, 7);
        EXPECT_EQ(frame->GetPixelAspectRatio(), kPixelAspectRatio_DVNTSC);
        EXPECT_FALSE(frame->IsSharedBlock());
        // An InterfaceRef asks the frame for the interface and is null when the frame does not
        // offer it, which later tests rely on for frames without rows.
        Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
        Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(frame);
        ASSERT_TRUE(buffer);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->GetRowBytes(), row);
        // Rows follow each other without padding beyond the minimum stride, so the size is exactly
        // stride times height.
        EXPECT_EQ(buffer->GetBufferSize(), row * 7);
        EXPECT_NE(buffer->GetBuffer(), nullptr);
        // There and back through the other vocabulary has to end at the same format, so no two of
        // these formats may share a PM value.
        EXPECT_EQ(FW::PMPixelFormatToBEPixelFormat(frame->GetPMPixelFormat()), format);
    }
}

TEST_F(Frames, AFrameOffersNoOtherInterfaceAndItsCountStaysPut)
{
    FW::VideoFrameRef frame;
    ASSERT_EQ(
        FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, 4, 4, kPixelAspectRatio_Square, false, false),
        FW::kResultOK);
    auto* counted = dynamic_cast<Plinth::RefCounted*>(frame.Get());
    ASSERT_NE(counted, nullptr);
    // The frame reference is the sole owner at this point, which makes the counts below exact.
    EXPECT_EQ(counted->RefCount(), 1);
    // Starts as a non-null value so that the null check below proves the failed query cleared it.
    void* out = reinterpret_cast<void*>(1);
    const Plinth::InterfaceID other{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_LT(frame->QueryInterface(other, &out), 0);
    EXPECT_EQ(out, nullptr);
    {
        // The inner scope ends this reference: a count that stayed at 2 would be a leak, one below
        // 1 would free the frame under its owner.
        Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
        EXPECT_EQ(counted->RefCount(), 2);
    }
    EXPECT_EQ(counted->RefCount(), 1);
}

TEST_F(Frames, SizesAndFormatsThatMakeNoFrameAreRefused)
{
    FW::VideoFrameRef frame;
    EXPECT_EQ(
        FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, 0, 4, kPixelAspectRatio_Square, false, false),
        FW::kResultBadArgument);
    EXPECT_EQ(
        FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, 4, -1, kPixelAspectRatio_Square, false, false),
        FW::kResultBadArgument);
    // At four bytes a pixel this needs 6400000000 bytes, more than a 32-bit buffer size can hold.
    // Cut to 32 bits it would be 2105032704, a plausible but far too small buffer, so the size has
    // to be refused and not wrapped.
    EXPECT_EQ(FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, 40000, 40000, kPixelAspectRatio_Square,
                                   false, false),
              FW::kResultBadArgument);
    // The size of an encoded frame does not follow from width and height; CreateCustomVideoFrame
    // takes it from the caller instead.
    EXPECT_EQ(FW::CreateVideoFrame(
                  frame, PixelFormat{MakeFourCC('a', 'p', 'c', '@'), kPixelFormatProperties_Encoded}, 4, 4,
                  kPixelAspectRatio_Square, false, false),
              FW::kResultBadArgument);
    // Properties alone do not make a format: an unknown fourcc is refused too.
    EXPECT_EQ(FW::CreateVideoFrame(frame, PixelFormat{MakeFourCC('z', 'z', 'z', 'z'), 0x41088}, 4, 4,
                                   kPixelAspectRatio_Square, false, false),
              FW::kResultBadArgument);
    // None of the refused calls may leave a frame behind in the reference.
    EXPECT_FALSE(frame);
}

TEST_F(Frames, APublishedBlockIsTheHeaderThenThePixels)
{
    FW::VideoFrameRef frame;
    ASSERT_EQ(FW::CreateVideoFrame(frame, kPixelFormat_V210_422_10u_709, 50, 3, PixelAspectRatio{64, 45},
                                   false, false),
              FW::kResultOK);
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    const uint32_t size = buffer->GetBufferSize();
    // V210 rows come in units of 128 bytes for 48 pixels, so 50 pixels take two units, 256 bytes,
    // and three rows take 768.
    ASSERT_EQ(size, 256u * 3u);
    // 13 and 256 share no factor, so the pattern runs through all byte values before it repeats,
    // and pixels copied a few bytes off would not match.
    for (uint32_t i = 0; i < size; ++i)
        buffer->GetBuffer()[i] = uint8_t(i * 13 + 1);
    const Guid guid = Guid::CreateUnique();
    ASSERT_EQ(FW::PublishVideoFrame(frame, guid), FW::kResultOK);
    // Publishing also gives the frame the name it went out under.
    EXPECT_EQ(frame->GetGuid(), guid);

    processcoordination::BinaryReferencePtr block = Take(guid);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->GetSize(), 64u + size);
    // After the four magic bytes the header is a run of little-endian 32-bit words: header size,
    // fourcc, properties, width, height, row bytes and the two halves of the aspect ratio, then
    // from byte 40 the data size.
    const uint8_t* h = block->GetData();
    EXPECT_EQ(0, std::memcmp(h, "FWVF", 4));
    EXPECT_EQ(LE32(h + 4), 64u);
    EXPECT_EQ(LE32(h + 8), 0x76323130u);
    EXPECT_EQ(LE32(h + 12), 0x0008818Au);
    EXPECT_EQ(LE32(h + 16), 50u);
    EXPECT_EQ(LE32(h + 20), 3u);
    EXPECT_EQ(LE32(h + 24), 256u);
    // This 64 is the numerator of the aspect ratio passed above, not the header size again; the
    // ratio is stored as given.
    EXPECT_EQ(LE32(h + 28), 64u);
    EXPECT_EQ(LE32(h + 32), 45u);
    EXPECT_EQ(LE32(h + 36), 0u);
    EXPECT_EQ(LE32(h + 40), size);
    // The upper half of a 64-bit data size, zero for 768 bytes.
    EXPECT_EQ(LE32(h + 44), 0u);
    // The rest of the header must be zero, so leftovers of earlier memory cannot leak into a
    // block.
    for (int i = 48; i < 64; ++i)
        EXPECT_EQ(h[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(h + 64, buffer->GetBuffer(), size));
}

// A frame to be published is written into its block when published (later writes stay out of the block),
// and starts zeroed as a new block would, also when its memory was another frame's: small frames, large ones
// and one whose size shares the room of a larger one.
TEST_F(Frames, APublishedFrameIsACopyAndAFrameToPublishStartsZeroedWhateverItsMemoryHeld)
{
    struct Size
    {
        int32_t width, height;
    };
    // The last size needs 8217600 bytes and the one before it 8294400, so the memory of the larger
    // frame can serve the smaller one.
    for (const Size size : {Size{8, 8}, Size{640, 480}, Size{1920, 1080}, Size{1920, 1070}})
    {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        // The first round may well get new memory. The later ones can be given what the round
        // before filled with 0x11, as its frame and block references are gone by then.
        for (int round = 0; round < 3; ++round)
        {
            FW::VideoFrameRef frame;
            ASSERT_EQ(FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, size.width, size.height,
                                           kPixelAspectRatio_Square, false, false),
                      FW::kResultOK);
            Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
            const uint32_t bytes = buffer->GetBufferSize();
            const uint8_t* data = buffer->GetBuffer();
            // Both flags are false, yet each byte has to read as zero.
            EXPECT_EQ(std::count(data, data + bytes, 0), std::ptrdiff_t(bytes)) << "round " << round;
            std::memset(buffer->GetBuffer(), 0x11, bytes);
            const Guid guid = Guid::CreateUnique();
            ASSERT_EQ(FW::PublishVideoFrame(frame, guid), FW::kResultOK);
            // Written after publishing: if the block shared the frame's memory, its first pixel
            // byte would be 0x77 and the count of 0x11 below would be one short.
            buffer->GetBuffer()[0] = 0x77;
            processcoordination::BinaryReferencePtr block = Take(guid);
            ASSERT_TRUE(block);
            ASSERT_EQ(block->GetSize(), 64u + bytes);
            EXPECT_EQ(std::count(block->GetData() + 64, block->GetData() + 64 + bytes, 0x11),
                      std::ptrdiff_t(bytes));
        }
    }
}

// Frames handed over to be published in turn are all published, each under its own name with its own
// bytes, and their completions come in the order they were handed over, whatever their sizes; a refused
// one is reported as refused in its turn. Waiting for the publications returns once every one has completed.
TEST_F(Frames, FramesPublishedInTurnCompleteInTheOrderTheyWereHandedOver)
{
    // Occupied before the run starts, so that the entry handed over under this name later is
    // refused.
    const Guid taken = Guid::CreateUnique();
    {
        FW::VideoFrameRef first;
        ASSERT_EQ(FW::CreateVideoFrame(first, kPixelFormat_BGRA_4444_8u, 2, 2, kPixelAspectRatio_Square, true,
                                       false),
                  FW::kResultOK);
        // The frame goes at the end of this scope, but its block stays published, as the last
        // check of the test shows.
        ASSERT_EQ(FW::PublishVideoFrame(first, taken), FW::kResultOK);
    }
    struct Handed
    {
        Guid guid;
        uint32_t bytes;
        uint8_t fill;
    };
    std::vector<Handed> handed;
    std::mutex mutex;
    std::vector<std::pair<size_t, int>> completed;
    // Small frames follow large ones, such as 64 x 64 with 16384 bytes after 3840 x 540 with
    // 8294400, so a small one could overtake if the order were not kept.
    const int32_t sides[] = {1920, 16, 3840, 64, 720, 1920, 8, 2048};
    for (size_t i = 0; i < 40; ++i)
    {
        const int32_t side = sides[i % 8];
        FW::VideoFrameRef frame;
        // Sides from 720 up get a height of 540 to bound the memory, so 2048 becomes 2048 x 540;
        // smaller ones are square.
        ASSERT_EQ(FW::CreateVideoFrame(frame, kPixelFormat_BGRA_4444_8u, side, side >= 720 ? 540 : side,
                                       kPixelAspectRatio_Square, false, false),
                  FW::kResultOK);
        Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
        // Runs from 1 to 40: different for each frame and not zero, so mixed-up blocks and blocks
        // left unfilled both show.
        const uint8_t fill = uint8_t(i + 1);
        std::memset(buffer->GetBuffer(), fill, buffer->GetBufferSize());
        const Guid guid = i == 17 ? taken : Guid::CreateUnique();
        handed.push_back({guid, buffer->GetBufferSize(), fill});
        // The local references to the frame end with this pass of the loop, perhaps before its
        // turn comes, so the publication has to keep the frame alive itself. The index is captured
        // by value because i moves on; the mutex and the vector are captured by reference and must
        // outlive the wait below.
        FW::PublishVideoFrameInTurn(frame, guid,
                                    [&, i](int result)
                                    {
                                        // Completions may come on another thread than the one that
                                        // hands the frames over.
                                        std::lock_guard<std::mutex> lock(mutex);
                                        completed.emplace_back(i, result);
                                    });
    }
    // Has to come before completed is read: once it returns no completion is outstanding, so the
    // checks need no lock.
    FW::WaitForPublications();
    ASSERT_EQ(completed.size(), handed.size());
    for (size_t i = 0; i < completed.size(); ++i)
    {
        EXPECT_EQ(completed[i].first, i);
        // Entry 17 is refused under the name taken at the start, and the entries after it must
        // still succeed.
        EXPECT_EQ(completed[i].second, i == 17 ? FW::kResultNotPublished : FW::kResultOK) << i;
    }
    for (size_t i = 0; i < handed.size(); ++i)
    {
        if (i == 17)
            continue;
        processcoordination::BinaryReferencePtr block = Take(handed[i].guid);
        ASSERT_TRUE(block) << i;
        ASSERT_EQ(block->GetSize(), 64u + handed[i].bytes);
        EXPECT_EQ(std::count(block->GetData() + 64, block->GetData() + 64 + handed[i].bytes, handed[i].fill),
                  std::ptrdiff_t(handed[i].bytes))
            << i;
    }
    processcoordination::BinaryReferencePtr first = Take(taken);
    ASSERT_TRUE(first);
    // The refused entry 17 is 16 x 16, 1024 bytes of pixels, while the block published first has 2
    // x 2 x 4 = 16, so the size tells which of them is there.
    EXPECT_EQ(first->GetSize(), 64u + 16u); // the block already there was kept
}

TEST_F(Frames, PrivateAndRepublishedFramesAreCopiedIntoNewBlocks)
{
    FW::VideoFrameRef frame;
    ASSERT_EQ(
        FW::CreateVideoFrame(frame, kPixelFormat_UYVY_422_8u, 6, 2, kPixelAspectRatio_Square, true, true),
        FW::kResultOK);
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    EXPECT_EQ(buffer->GetBuffer()[0], 0); // cleared
    buffer->GetBuffer()[5] = 42;
    const Guid first = Guid::CreateUnique(), second = Guid::CreateUnique();
    ASSERT_EQ(FW::PublishVideoFrame(frame, first), FW::kResultOK);
    // The same frame goes out twice, so the first publication must leave its pixels in place for
    // the second copy.
    ASSERT_EQ(FW::PublishVideoFrame(frame, second), FW::kResultOK);
    for (const Guid& g : {first, second})
    {
        processcoordination::BinaryReferencePtr block = Take(g);
        ASSERT_TRUE(block);
        // UYVY takes two bytes a pixel: 6 x 2 x 2 = 24.
        ASSERT_EQ(block->GetSize(), 64u + 24u);
        EXPECT_EQ(block->GetData()[64 + 5], 42);
    }
}

TEST_F(Frames, PublishingUnderATakenNameOrNoNameIsReportedAsAFailure)
{
    FW::VideoFrameRef a, b;
    ASSERT_EQ(
        FW::CreateVideoFrame(a, kPixelFormat_BGRA_4444_8u, 2, 2, kPixelAspectRatio_Square, false, false),
        FW::kResultOK);
    ASSERT_EQ(
        FW::CreateVideoFrame(b, kPixelFormat_BGRA_4444_8u, 2, 2, kPixelAspectRatio_Square, false, false),
        FW::kResultOK);
    const Guid guid = Guid::CreateUnique();
    ASSERT_EQ(FW::PublishVideoFrame(a, guid), FW::kResultOK);
    // The two failures differ: a name already in use gives kResultNotPublished, while an empty
    // name or a null frame is a bad argument.
    EXPECT_EQ(FW::PublishVideoFrame(b, guid), FW::kResultNotPublished);
    EXPECT_EQ(FW::PublishVideoFrame(b, Guid()), FW::kResultBadArgument);
    EXPECT_EQ(FW::PublishVideoFrame(FW::VideoFrameRef(), Guid::CreateUnique()), FW::kResultBadArgument);
    // The refused frame can still go out under another name.
    const Guid other = Guid::CreateUnique();
    EXPECT_EQ(FW::PublishVideoFrame(b, other), FW::kResultOK);
    // The refusals left the first block in place, and the second frame has its own.
    EXPECT_TRUE(Take(guid));
    EXPECT_TRUE(Take(other));
}

TEST_F(Frames, APublishedBlockWrapsBackIntoTheSameFrameWithoutACopy)
{
    FW::VideoFrameRef frame;
    ASSERT_EQ(FW::CreateVideoFrame(frame, LC::kPixelFormat_ARGB_4444_16u, 5, 3, kPixelAspectRatio_DVPAL,
                                   false, false),
              FW::kResultOK);
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    // The frame has 120 bytes, so each one gets a value of its own.
    for (uint32_t i = 0; i < buffer->GetBufferSize(); ++i)
        buffer->GetBuffer()[i] = uint8_t(i);
    const Guid guid = Guid::CreateUnique();
    ASSERT_EQ(FW::PublishVideoFrame(frame, guid), FW::kResultOK);
    processcoordination::BinaryReferencePtr block = Take(guid);
    ASSERT_TRUE(block);

    FW::VideoFrameRef wrapped;
    ASSERT_EQ(FW::WrapVideoFrameAroundBinaryReference(block, guid, wrapped), FW::kResultOK);
    EXPECT_EQ(wrapped->GetPixelFormat(), LC::kPixelFormat_ARGB_4444_16u);
    EXPECT_EQ(wrapped->GetBounds().right, 5);
    EXPECT_EQ(wrapped->GetBounds().bottom, 3);
    EXPECT_EQ(wrapped->GetPixelAspectRatio(), kPixelAspectRatio_DVPAL);
    EXPECT_EQ(wrapped->GetGuid(), guid);
    // Tells a frame that lives in a published block from one made by CreateVideoFrame, for which
    // the first test expects false.
    EXPECT_TRUE(wrapped->IsSharedBlock());
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> data(wrapped);
    Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(wrapped);
    ASSERT_TRUE(data && rows);
    // The same address, not just equal bytes: the frame points into the block, right behind the
    // 64-byte header.
    EXPECT_EQ(data->GetBuffer(), block->GetData() + 64);
    // Four 16-bit channels make 8 bytes a pixel, so 5 pixels take 40 bytes and three rows the 120
    // compared below.
    EXPECT_EQ(rows->GetRowBytes(), 40u);
    EXPECT_EQ(0, std::memcmp(data->GetBuffer(), buffer->GetBuffer(), 120));
    // Writers may change a wrapped frame in place (the export converts deep frames where they are).
    data->GetBuffer()[0] = 0xAB;
    EXPECT_EQ(data->GetBuffer()[0], 0xAB);
}

// A block of our own making for the malformed cases.
processcoordination::BinaryReferencePtr Block(std::vector<uint8_t> bytes)
{
    // Owns its bytes, so a frame wrapped around it does not depend on the vector the caller passed
    // in.
    class Bytes : public processcoordination::BinaryReference
    {
    public:
        explicit Bytes(std::vector<uint8_t> b) : mBytes(std::move(b)) {}
        uint64_t GetSize() const override { return mBytes.size(); }
        const uint8_t* GetData() const override { return mBytes.empty() ? nullptr : mBytes.data(); }

    private:
        std::vector<uint8_t> mBytes;
    };
    return processcoordination::BinaryReferencePtr(new Bytes(std::move(bytes)));
}

// Writes the header that the publishing test reads back, with a 1:1 aspect ratio. The values are
// not checked against each other, so a test can describe data that is not there.
std::vector<uint8_t> Header(uint32_t fourcc, uint32_t properties, int32_t w, int32_t h, uint32_t row,
                            uint64_t size)
{
    std::vector<uint8_t> b(64, 0);
    auto put = [&](size_t at, uint32_t v)
    {
        // The counterpart of LE32, lowest byte first. A width of -2 goes in as 0xFFFFFFFE.
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    std::memcpy(b.data(), "FWVF", 4);
    put(4, 64), put(8, fourcc), put(12, properties), put(16, uint32_t(w)), put(20, uint32_t(h)), put(24, row);
    put(28, 1), put(32, 1), put(40, uint32_t(size)), put(44, uint32_t(size >> 32));
    return b;
}

TEST_F(Frames, MalformedBlocksAreNotSeenAsFrames)
{
    const uint32_t bgra = kPixelFormat_BGRA_4444_8u.fourcc, props = kPixelFormat_BGRA_4444_8u.properties;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Appends n zero bytes as the pixel data; n is independent of the size the header states.
    auto withData = [](std::vector<uint8_t> h, size_t n)
    {
        h.resize(h.size() + n);
        return h;
    };
    std::vector<uint8_t> badMagic = withData(Header(bgra, props, 2, 2, 8, 16), 16);
    badMagic[0] = 'X';
    std::vector<uint8_t> badHeaderSize = withData(Header(bgra, props, 2, 2, 8, 16), 16);
    // Changes the low byte of the header size from 64 to 32; its other bytes are zero already.
    badHeaderSize[4] = 32;
    // The starting point is a valid 2 x 2 BGRA block, 8 bytes a row and 16 in all, and the cases
    // depart from it to break a rule. Three rows of 8 need 24 bytes where 16 are present; three
    // pixels need 12 bytes where a row has 8, with enough data added that the row length is what
    // fails.
    const Case cases[] = {
        {"too short for a header", std::vector<uint8_t>(40, 0)},
        {"bad magic", badMagic},
        {"header size not 64", badHeaderSize},
        {"data size past the block", withData(Header(bgra, props, 2, 2, 8, 17), 16)},
        {"rows past the data", withData(Header(bgra, props, 2, 3, 8, 16), 16)},
        {"rows shorter than the pixels", withData(Header(bgra, props, 3, 2, 8, 24), 24)},
        {"pixels without a stride", withData(Header(bgra, props, 2, 2, 0, 16), 16)},
        {"negative width", withData(Header(bgra, props, -2, 2, 8, 16), 16)},
    };
    for (const auto& c : cases)
    {
        FW::VideoFrameRef frame;
        // Expectations and not assertions, so one wrong case does not hide the others; the name
        // says which it was.
        EXPECT_EQ(FW::WrapVideoFrameAroundBinaryReference(Block(c.bytes), Guid::CreateUnique(), frame),
                  FW::kResultBadBlock)
            << c.name;
        EXPECT_FALSE(frame) << c.name;
    }
    // A compressed frame has no rows and only the data interface.
    FW::VideoFrameRef encoded;
    // A row length of 0 is accepted here, though it was refused for BGRA above: an encoded frame
    // is just its 5 bytes of data.
    ASSERT_EQ(FW::WrapVideoFrameAroundBinaryReference(
                  Block(withData(
                      Header(MakeFourCC('a', 'p', 'c', '@'), kPixelFormatProperties_Encoded, 8, 8, 0, 5), 5)),
                  Guid::CreateUnique(), encoded),
              FW::kResultOK);
    // The extra parentheses are needed because the macro would take the comma between the template
    // arguments as the end of its own argument.
    EXPECT_TRUE((Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface>(encoded)));
    EXPECT_FALSE((Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface>(encoded)));
}

TEST_F(Frames, DVAndCustomFramesHoldTheirBytesWithoutRows)
{
    FW::VideoFrameRef dv, custom;
    ASSERT_EQ(FW::CreateVideoFrame(dv, kPixelFormat_PALDV25, 720, 576, kPixelAspectRatio_DVPAL, false, false),
              FW::kResultOK);
    // DV frames have a fixed size: 144000 bytes for PAL DV25, where plain 4:2:2 at two bytes a
    // pixel would take 829440.
    EXPECT_EQ((Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface>(dv))->GetBufferSize(),
              144000u);
    EXPECT_FALSE((Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface>(dv)));
    const PixelFormat pass{MakeFourCC('h', 'c', 'p', '@'), kPixelFormatProperties_Encoded};
    ASSERT_EQ(FW::CreateCustomVideoFrame(custom, pass, 1920, 1080, 12345, kPixelAspectRatio_Square),
              FW::kResultOK);
    // The size is exactly what the caller gave; it is not derived from 1920 x 1080.
    EXPECT_EQ((Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface>(custom))->GetBufferSize(),
              12345u);
    // An encoded format has no entry of its own among the PM formats here, its fourcc serves as
    // the PM value.
    EXPECT_EQ(custom->GetPMPixelFormat(), pass.fourcc);
}

TEST_F(Frames, PixelFormatsMapBetweenTheTwoVocabularies)
{
    struct Case
    {
        PM_PixelFormat pm;
        PixelFormat be;
    };
    // Each pair is checked in both directions, so it has to be one to one. The two BGRA entries
    // share a fourcc and differ in their properties alone, so a lookup by fourcc would confuse
    // them.
    const Case cases[] = {
        {kPMPixelFormat_BGRA_8u, kPixelFormat_BGRA_4444_8u},
        {kPMPixelFormat_BGRA_8u_BottomUp, PixelFormat{kPixelFormat_BGRA_4444_8u.fourcc, 0x41088}},
        {kPMPixelFormat_ARGB_8u, kPixelFormat_ARGB_4444_8u},
        {kPMPixelFormat_ARGB_15u, kPixelFormat_ARGB_4444_15u},
        {kPMPixelFormat_PRGB_15u, kPixelFormat_PRGB_4444_15u},
        {kPMPixelFormat_ARGB_16u, LC::kPixelFormat_ARGB_4444_16u},
        {kPMPixelFormat_UYVY_8u_601, kPixelFormat_UYVY_422_8u},
        {kPMPixelFormat_UYVY_8u_709, kPixelFormat_UYVY_422_8u_709},
        {kPMPixelFormat_YUYV_8u_601, kPixelFormat_YUYV_422_8u},
        {kPMPixelFormat_YUYV_8u_709, kPixelFormat_YUYV_422_8u_709},
        {kPMPixelFormat_V210_601, kPixelFormat_V210_422_10u},
        {kPMPixelFormat_V210_709, kPixelFormat_V210_422_10u_709},
        {MakeFourCC('d', 'v', 'c', ' '), kPixelFormat_NTSCDV25},
        {MakeFourCC('d', 'v', 'h', '6'), kPixelFormat_NTSC_DV100_1080i},
        {MakeFourCC('A', 'V', 'd', '@'),
         PixelFormat{MakeFourCC('A', 'V', 'd', '@'), kPixelFormatProperties_Encoded}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FW::PMPixelFormatToBEPixelFormat(c.pm), c.be) << std::hex << c.pm;
        EXPECT_EQ(FW::BEPixelFormatToPMPixelFormat(c.be), c.pm) << std::hex << c.pm;
    }
    // Checked in this direction only, since the table above already ties the way back from
    // kPixelFormat_UYVY_422_8u to kPMPixelFormat_UYVY_8u_601.
    EXPECT_EQ(FW::PMPixelFormatToBEPixelFormat(MakeFourCC('2', 'v', 'u', 'y')), kPixelFormat_UYVY_422_8u);
    // An unknown format that is not marked as encoded does not pass its fourcc through, it becomes
    // the invalid value.
    EXPECT_EQ(FW::BEPixelFormatToPMPixelFormat(PixelFormat{MakeFourCC('q', 'q', 'q', 'q'), 0x41088}),
              kPMPixelFormat_Invalid);
}
} // namespace
