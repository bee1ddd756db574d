// Image descriptions of the export: the built-in ones of the native formats (program resources of type
// 10000), the hand-made DNxHD pass-through one, the extension writers and the comparison that decides
// whether a passed-through sample fits the track. Extension data is big-endian, as movies store it.
#include "export/ImageDescriptions.h"

#include "QuickTime/ICMCompression.h"
#include "Windows/Windows.h"
#include "export/KestrelExport.h"
#include "import/FrameRendering.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace KestrelServer::Export
{
namespace
{
// The parameter type takes exactly four characters and the terminator, so a literal of another
// length does not compile. Codes such as "dvc " therefore need their trailing space.
constexpr OSType Code(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

bool IsOneOf(OSType codec, std::initializer_list<OSType> codes)
{
    for (OSType code : codes)
        if (code == codec)
            return true;
    return false;
}

bool IsIMXCodec(OSType codec)
{
    return IsOneOf(codec,
                   {Code("mx3n"), Code("mx3p"), Code("mx4n"), Code("mx4p"), Code("mx5n"), Code("mx5p")});
}

// Most significant byte first, whatever the host's order: 0x00023333 is appended as 00 02 33 33.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// A data handle of the bytes; null when it cannot be made.
Handle DataHandle(const std::vector<uint8_t>& bytes)
{
    Handle data = NewHandle(Size(bytes.size()));
    if (!data)
        return nullptr;
    // The caller owns the handle and has to dispose it.
    std::memcpy(*data, bytes.data(), bytes.size());
    return data;
}

// Adds the extension beside any others of its type; 0 when the data handle cannot be made.
OSErr AddExtension(ImageDescriptionHandle description, OSType type, const std::vector<uint8_t>& bytes)
{
    Handle data = DataHandle(bytes);
    if (!data)
        return noErr;
    OSErr result = AddImageDescriptionExtension(description, data, long(type));
    DisposeHandle(data);
    return result;
}

// Replaces every extension of the type with this one.
OSErr ReplaceExtension(ImageDescriptionHandle description, OSType type, const std::vector<uint8_t>& bytes)
{
    // Made before the old extensions are removed, so that a lack of memory leaves the description
    // as it was.
    Handle data = DataHandle(bytes);
    if (!data)
        return noErr;
    RemoveImageDescriptionExtensions(description, type);
    OSErr result = AddImageDescriptionExtension(description, data, long(type));
    DisposeHandle(data);
    return result;
}

// Adds the extension only when the description has none of its type.
void AddExtensionIfAbsent(ImageDescriptionHandle description, OSType type, const std::vector<uint8_t>& bytes)
{
    // Index 1 is the first extension of the type. A successful lookup hands over a handle that
    // belongs to this function, so it is disposed even though only its existence matters.
    Handle existing = nullptr;
    if (GetImageDescriptionExtension(description, &existing, long(type), 1) == noErr)
    {
        DisposeHandle(existing);
        return;
    }
    AddExtension(description, type, bytes);
}

// Copies the four characters without the terminator.
std::vector<uint8_t> TextBytes(const char (&text)[5])
{
    return std::vector<uint8_t>(text, text + 4);
}

// Sixteen bytes: the type, the version text "0001", then the numbers 1 and 0.
std::vector<uint8_t> AvidAtom(const char (&type)[5])
{
    std::vector<uint8_t> bytes = TextBytes(type);
    std::vector<uint8_t> version = TextBytes("0001");
    bytes.insert(bytes.end(), version.begin(), version.end());
    Put32(bytes, 1);
    Put32(bytes, 0);
    return bytes;
}

// One row for each native codec: the resource that holds its fixed fields and what to change in
// them. With frameSize false and a width of 0, the size stored in the resource stands.
struct NativeDescription
{
    OSType codec;
    int32_t resourceId;
    bool frameSize; // width and height from the export settings
    int32_t width, height;
    int32_t clapWidthN, clapWidthD, clapHeightN, clapHeightD; // no 'clap' when clapWidthD is 0
};
// Codecs may share a resource, as "dvcp" and "dvpp" do. A codec without a row, other than the
// DNxHD case, gets no description, and PrepareVideo then fails.
const NativeDescription kNativeDescriptions[] = {
    {Code("dvc "), 100, false, 720, 480, 0, 0, 0, 0},    {Code("dvcp"), 101, false, 720, 576, 0, 0, 0, 0},
    {Code("dvpp"), 101, false, 720, 576, 0, 0, 0, 0},    {Code("v210"), 102, true, 0, 0, 0, 0, 0, 0},
    {Code("2vuy"), 103, true, 0, 0, 0, 0, 0, 0},         {Code("dvh2"), 104, false, 0, 0, 1416, 1, 1062, 1},
    {Code("dvh3"), 105, false, 0, 0, 3776, 3, 1062, 1},  {Code("dvh5"), 106, false, 0, 0, 1416, 1, 1062, 1},
    {Code("dvh6"), 107, false, 0, 0, 3776, 3, 1062, 1},  {Code("dvhq"), 108, false, 0, 0, 936, 1, 702, 1},
    {Code("dvhp"), 109, false, 0, 0, 936, 1, 702, 1},    {Code("dv5n"), 110, false, 0, 0, 704, 1, 480, 1},
    {Code("dv5p"), 111, false, 0, 0, 41472, 59, 576, 1},
};

struct SpacingReduction
{
    int32_t h, v, toH, toV;
};
// The left pair is matched exactly, so it has to be what the spacing calculation gives after its
// cut to an integer: 10:11 at width 720 comes out as 654, not 655.
const SpacingReduction kSpacingReductions[] = {
    {654, 720, 10, 11}, {872, 720, 40, 33}, {787, 720, 59, 54}, {1050, 720, 118, 81}, {1920, 1280, 3, 2},
    {1280, 960, 4, 3},  {1920, 1440, 4, 3}, {1280, 1280, 1, 1}, {1920, 1920, 1, 1},
};
} // namespace

bool IsProResCodec(OSType codec)
{
    // One list of the ProRes family for import and export.
    return QTSpecific::IsProResCodec(codec);
}

bool IsDVCodec(OSType codec)
{
    return IsOneOf(codec, {Code("dvc "), Code("dvcp"), Code("dvpp"), Code("dv5n"), Code("dv5p"), Code("dvh2"),
                           Code("dvh3"), Code("dvh5"), Code("dvh6"), Code("dvhp"), Code("dvhq")});
}

bool IsNativeYCbCrCodec(OSType codec)
{
    return IsOneOf(codec, {Code("2vuy"), Code("v210")});
}

// Gives a new handle that the caller owns, or null if the resource is not found, is too short or
// there is no memory for it.
void LoadImageDescriptionResource(ImageDescriptionHandle& out, int32_t resourceId)
{
    out = nullptr;
    // The resources are compiled into the program; its module handle is the one to search.
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(uintptr_t(resourceId)),
                                   MAKEINTRESOURCEW(kImageDescriptionResourceType));
    if (!resource)
        return;
    HGLOBAL loaded = LoadResource(module, resource);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    // A resource shorter than the fixed fields would be read past its end.
    if (bytes && SizeofResource(module, resource) >= DWORD(kImageDescriptionStoredSize))
    {
        // Copies only the fixed fields, even from a longer resource, and sets idSize to match. The
        // result starts without extensions; callers add them afterwards.
        Handle h = NewHandle(kImageDescriptionStoredSize);
        if (h)
        {
            std::memcpy(*h, bytes, size_t(kImageDescriptionStoredSize));
            out = reinterpret_cast<ImageDescriptionHandle>(h);
            (*out)->idSize = int32_t(kImageDescriptionStoredSize);
        }
    }
    FreeResource(loaded);
}

// Looks the codec up in the table, loads its resource and adjusts size and clean aperture. An
// unknown codec also returns 0, but with out null, so callers must test both, as PrepareVideo
// does.
int32_t MakeNativeImageDescription(const KestrelExport& session, ImageDescriptionHandle& out)
{
    const QTStartExportData& params = session.Params();
    // Only this pixel format takes the hand-made description. "AVdn" with another one goes on to
    // the table, which has no row for it.
    if (params.mVideoCodecFourCC == Code("AVdn") && params.mPMPixelFormat == Code("AVd@"))
        return MakeDNxHDImageDescription(session, out);
    out = nullptr;
    for (const NativeDescription& native : kNativeDescriptions)
    {
        if (native.codec != params.mVideoCodecFourCC)
            continue;
        LoadImageDescriptionResource(out, native.resourceId);
        if (out)
        {
            // Three cases: v210 and 2vuy take the export's frame size, the first DV rows take the
            // size in the table, and rows with a width of 0 keep the size from the resource.
            if (native.frameSize)
            {
                (*out)->width = int16_t(params.mFramewellWidth);
                (*out)->height = int16_t(params.mFramewellHeight);
            }
            else if (native.width)
            {
                (*out)->width = int16_t(native.width);
                (*out)->height = int16_t(native.height);
            }
        }
        if (native.clapWidthD)
            return AddCleanApertureExtension(out, native.clapWidthN, native.clapWidthD, native.clapHeightN,
                                             native.clapHeightD, 0, 1, 0, 1);
        return 0;
    }
    return 0;
}

// Fills a zeroed description by hand and appends the ACLR, APRG and ARES extensions. On success
// the caller owns the handle.
int32_t MakeDNxHDImageDescription(const KestrelExport& session, ImageDescriptionHandle& out)
{
    const QTStartExportData& params = session.Params();
    out = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionStoredSize));
    if (!out)
        return memFullErr;
    // Refers to memory inside the handle, which may move when an extension makes it grow. All
    // fixed fields are therefore set before the first AddExtension, and d is not used after it.
    ImageDescription& d = **out;
    d.idSize = int32_t(kImageDescriptionStoredSize);
    d.cType = params.mVideoCodecFourCC;
    d.version = 1;
    d.revisionLevel = 1;
    d.vendor = int32_t(Code("AVID"));
    d.width = int16_t(params.mFramewellWidth);
    d.height = int16_t(params.mFramewellHeight);
    // 72 dots per inch as 16.16 fixed point: 0x48 is 72.
    d.hRes = d.vRes = 0x00480000;
    d.frameCount = 1;
    // Codes 3 and 5 are the 32-bit and 'b64a' depths in DepthForCode, both with an alpha channel;
    // the others are described as 24.
    d.depth = int16_t(params.mVideoBitDepth == 3 || params.mVideoBitDepth == 5 ? 32 : 24);
    // In QuickTime, -1 means that no colour table goes with the picture.
    d.clutID = -1;

    if (AddExtension(out, Code("ACLR"), AvidAtom("ACLR")) == noErr)
        AddExtension(out, Code("APRG"), AvidAtom("APRG"));

    bool interlaced = params.mFieldType != 0;
    // Interlaced frames are described by field. At a height of 1080, interlaced gives 540 lines, 2
    // fields and format 4; progressive gives 1080, 1 and 5. A progressive height other than 1080
    // gives format 6.
    int32_t codedHeight = interlaced ? params.mFramewellHeight / 2 : params.mFramewellHeight;
    int32_t fieldCount = interlaced ? 2 : 1;
    int32_t format = interlaced ? 4 : (params.mFramewellHeight == 1080 ? 5 : 6);
    std::vector<uint8_t> ares = TextBytes("ARES");
    std::vector<uint8_t> version = TextBytes("0001");
    ares.insert(ares.end(), version.begin(), version.end());
    for (int32_t value :
         {params.mAvidDNxHD_ProfileLevel, params.mFramewellWidth, codedHeight, fieldCount, 0, format})
        Put32(ares, uint32_t(value));
    // The two texts and six numbers take 32 bytes; zeros fill the rest up to 112.
    ares.resize(112, 0);
    return AddExtension(out, Code("ARES"), ares);
}

// Writes four fractions as eight 32-bit numbers: width, height, horizontal offset, vertical
// offset. A width of 41472/59 is about 702.9 pixels. Offsets are passed as 0 over 1, since a
// denominator of 0 would not be a valid fraction.
OSErr AddCleanApertureExtension(ImageDescriptionHandle description, int32_t widthN, int32_t widthD,
                                int32_t heightN, int32_t heightD, int32_t horizOffN, int32_t horizOffD,
                                int32_t vertOffN, int32_t vertOffD)
{
    std::vector<uint8_t> clap;
    for (int32_t value : {widthN, widthD, heightN, heightD, horizOffN, horizOffD, vertOffN, vertOffD})
        Put32(clap, uint32_t(value));
    return ReplaceExtension(description, Code("clap"), clap);
}

OSErr AddFieldInfoExtension(ImageDescriptionHandle description, int32_t fieldType)
{
    // Field count, then detail: 9 and 14 are the two interlaced field orders. A field type the export
    // does not know is written as progressive.
    std::vector<uint8_t> fiel = {1, 0};
    if (fieldType == 1)
        fiel = {2, 9};
    else if (fieldType == 2)
        fiel = {2, 14};
    return ReplaceExtension(description, Code("fiel"), fiel);
}

// The bytes are 0x00023333 in 16.16 fixed point: 2 plus 13107/65536, about 2.2. A gamma that is
// already there is kept.
OSErr AddGammaExtension(ImageDescriptionHandle description)
{
    AddExtensionIfAbsent(description, Code("gama"), {0x00, 0x02, 0x33, 0x33}); // 2.2
    return noErr;
}

// Writes primaries, transfer and matrix after "nclc": 1, 1, 1 for HD; 5, 1, 6 for PAL; 6, 1, 6
// otherwise. HD wins if both flags are set, and a colour extension that is already there is kept.
OSErr AddColorExtension(ImageDescriptionHandle description, bool hd, bool pal)
{
    uint16_t primaries = hd ? 1 : pal ? 5 : 6;
    uint16_t matrix = hd ? 1 : 6;
    std::vector<uint8_t> colr = TextBytes("nclc");
    Put16(colr, primaries);
    Put16(colr, 1);
    Put16(colr, matrix);
    AddExtensionIfAbsent(description, Code("colr"), colr);
    return noErr;
}

// Only the ratio counts, so callers may pass the aspect's own terms, as PrepareVideo does, or
// spacings based on the width, as ApplyCodecDescriptionExtensions does.
OSErr AddPixelAspectExtension(ImageDescriptionHandle description, int32_t hSpacing, int32_t vSpacing)
{
    std::vector<uint8_t> pasp;
    Put32(pasp, uint32_t(hSpacing));
    Put32(pasp, uint32_t(vSpacing));
    return ReplaceExtension(description, Code("pasp"), pasp);
}

void RemoveImageDescriptionExtensions(ImageDescriptionHandle description, OSType type)
{
    long count = 0;
    // Removes the first extension each time, because the remaining ones move down and the count is
    // read again. A failed removal must end the loop, or the count would stay above 0 forever.
    while (CountImageDescriptionExtensionType(description, long(type), &count) == noErr && count != 0)
        if (RemoveImageDescriptionExtension(description, long(type), 1) != noErr)
            break;
}

// Adds what a compressed frame's description needs for its codec: colour, clean aperture, field
// order, pixel aspect and depth. The size tests use the width and height in the description, which
// may differ from the export's frame size.
void ApplyCodecDescriptionExtensions(OSType codec, int32_t videoDepth, bool yuv, PM_PixelFormat pmFormat,
                                     int32_t pixelAspectNum, int32_t pixelAspectDen, int32_t pictureWidth,
                                     int32_t fieldType, ImageDescriptionHandle description)
{
    if (!description || !*description)
        return;
    const int16_t width = (*description)->width;
    const int16_t height = (*description)->height;
    const bool proRes = IsProResCodec(codec);
    if (yuv || proRes)
    {
        // "jpeg" never counts as HD. For the others the pixel format or a height over 576 decides,
        // so 576 lines without the format bits are SD and 720x576 gets the PAL primaries.
        bool hd = codec == Code("jpeg") ? false : ((pmFormat & 0x601) == 0x201 || height > 576);
        bool pal = width == 720 && height == 576;
        AddColorExtension(description, hd, pal);
    }
    const tarnmediatypes::PixelAspectRatio aspect{uint32_t(pixelAspectNum), uint32_t(pixelAspectDen)};
    // Scales the picture's width but divides by the coded width, so that a codec storing fewer
    // columns still shows the right shape. A square-pixel 1920 picture coded at 1440 gives
    // 1920:1440, which is 4:3. Without a picture width the coded width serves for both.
    int32_t h = int32_t(aspect.AsDouble() * double(pictureWidth > 0 ? pictureWidth : width));
    int32_t v = width;
    // IMX at 720x576 with a spacing of 1050:720 gets the exact 118:81 and a matching clean
    // aperture. This codec family does not pass through ReducePixelSpacing.
    if (IsIMXCodec(codec) && width == 720 && height == 576 && h == 1050 && v == 720)
    {
        AddCleanApertureExtension(description, 41472, 59, 576, 1, 0, 1, 0, 1);
        h = 118;
        v = 81;
    }
    if (proRes)
    {
        if (width == 720 && height == 480)
            AddCleanApertureExtension(description, 704, 1, 480, 1, 0, 1, 0, 1);
        else if (width == 720 && height == 576)
            AddCleanApertureExtension(description, 41472, 59, 576, 1, 0, 1, 0, 1);
        // Must come before the pixel aspect is written below, which stores h and v as they are at
        // that point.
        ReducePixelSpacing(h, v);
        AddFieldInfoExtension(description, fieldType);
    }
    // A pixel aspect that is not known (a zero term) leaves the pictures untagged.
    if (h > 0 && v > 0)
        AddPixelAspectExtension(description, h, v);
    if (codec == Code("ap4h") || codec == Code("ap4x"))
        (*description)->depth = int16_t(videoDepth == 3 || videoDepth == 5 ? 32 : 24);
}

// Replaces only the pairs in the table and leaves others unchanged; it is no general reduction, so
// 1000:720 stays 1000:720.
void ReducePixelSpacing(int32_t& hSpacing, int32_t& vSpacing)
{
    for (const SpacingReduction& r : kSpacingReductions)
        if (r.h == hSpacing && r.v == vSpacing)
        {
            hSpacing = r.toH;
            vSpacing = r.toV;
            return;
        }
}

// Copies the extensions into a map keyed by type and position within that type. The map owns the
// handles until DisposeDescriptionExtensions is called.
void CollectDescriptionExtensions(ImageDescriptionHandle description, DescriptionExtensionMap& out)
{
    long type = 0;
    // Starting from type 0 asks for the first type; each result is passed back in to get the next,
    // until 0 comes back.
    while (GetNextImageDescriptionExtensionType(description, &type) == noErr && type != 0)
    {
        // Clean aperture, field order and pixel aspect are left out, so a difference in these
        // alone does not make SameImageDescription return false.
        if (OSType(type) == Code("clap") || OSType(type) == Code("fiel") || OSType(type) == Code("pasp"))
            continue;
        long count = 0;
        if (CountImageDescriptionExtensionType(description, type, &count) != noErr)
            continue;
        for (long i = 0; i < count; ++i)
        {
            // QuickTime counts extensions from 1 while the map's keys count from 0, hence the i +
            // 1 in the call.
            Handle data = nullptr;
            if (GetImageDescriptionExtension(description, &data, type, i + 1) != noErr || !data)
                continue;
            // If the map passed in already has this key, the old handle is disposed before the new
            // one takes its place.
            Handle& slot = out[{OSType(type), i}];
            DisposeHandle(slot);
            slot = data;
        }
    }
}

// Clears the map after disposing, so that no entry is left pointing to a freed handle.
void DisposeDescriptionExtensions(DescriptionExtensionMap& map)
{
    for (auto& entry : map)
        DisposeHandle(entry.second);
    map.clear();
}

// DecodeAndReencode uses this to decide whether its decoder still fits. It compares codec,
// version, revision, depth, colour table and the collected extensions byte for byte; picture size
// is not among them. A null description equals nothing, not even another null.
bool SameImageDescription(ImageDescriptionHandle a, ImageDescriptionHandle b)
{
    if (!a || !b || !*a || !*b)
        return false;
    const ImageDescription& x = **a;
    const ImageDescription& y = **b;
    if (x.cType != y.cType || x.version != y.version || x.revisionLevel != y.revisionLevel ||
        x.depth != y.depth || x.clutID != y.clutID)
        return false;
    DescriptionExtensionMap mapA, mapB;
    CollectDescriptionExtensions(a, mapA);
    CollectDescriptionExtensions(b, mapB);
    // With equal counts it is enough to find each key of the first map in the second; neither can
    // then hold an extra one.
    bool same = mapA.size() == mapB.size();
    for (auto it = mapA.begin(); same && it != mapA.end(); ++it)
    {
        auto other = mapB.find(it->first);
        if (other == mapB.end())
        {
            same = false;
            break;
        }
        Size sizeA = GetHandleSize(it->second);
        Size sizeB = GetHandleSize(other->second);
        // Sizes are compared first, so memcmp does not read past the shorter handle, and empty
        // data counts as equal without being read.
        same = sizeA == sizeB && (sizeA == 0 || std::memcmp(*it->second, *other->second, size_t(sizeA)) == 0);
    }
    // Both maps hold handles from here back to their collection, so a return added in between
    // would leak them; the loop above leaves through same and break instead.
    DisposeDescriptionExtensions(mapA);
    DisposeDescriptionExtensions(mapB);
    return same;
}
} // namespace KestrelServer::Export
