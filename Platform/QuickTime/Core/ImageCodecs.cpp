// The image codec calls: the codec name list, each codec's information and source pixel formats, its
// settings (a versioned blob of the layer's own holding encoder options), the headless settings dialog,
// the compressed-size bound and a decompressor's preferred chunk size. What a codec reports is read from
// the libavcodec codec behind it; fake codecs of a test registry answer from their spec.
#include "Core/ImageCodecs.h"

#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "Windows/HeadlessWindows.h"

// Calls on a component instance first resolve it to a live record and then branch on its
// component: a fake codec answers from its spec, a real one from its table entry and the encoder
// or decoder found for it. SourceFormats supplies the pixel formats from which depth flags, format
// codes and minimum sizes are derived. Encoder options live in the instance; they leave it as a
// checksummed blob, and a blob coming in is decoded and tried on the encoder before it replaces
// them. Separate mutexes guard the dialog script and the set of name lists handed out.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

// ImageCodecGetPreferredChunkSizeAndAlignment compares a handle's size with
// kImageDescriptionStoredSize before it reads the fields, so the struct layout has to match that
// number. The end is measured from clutID and its two bytes, because sizeof may include padding.
static_assert(offsetof(ImageDescription, clutID) + 2 == kImageDescriptionStoredSize,
              "the fixed fields of an image description end at byte 86");

namespace QTLayer
{
namespace
{
constexpr OSType kSettingsMagic = FOUR_CHAR_CODE("KqtS");
constexpr uint16_t kSettingsVersion = 1;
// This limit and the next are checked both when a blob is read and in EncoderAcceptsOptions. They
// must stay below 65536, since the blob stores counts and lengths in 16 bits.
constexpr size_t kMaxOptions = 256;
constexpr size_t kMaxOptionText = 4096;
// A preferred chunk holds about a second of frames, but no more than this (and at least one frame).
constexpr long long kMaxPreferredChunk = 32LL * 1024 * 1024;

constexpr OSType k24RGBPixelFormat = 0x00000018;
constexpr OSType k32ARGBPixelFormat = 0x00000020;
constexpr OSType k8IndexedPixelFormat = 0x00000008;
constexpr OSType k8IndexedGrayPixelFormat = 0x00000028;

// Guards gDialogScript, which one thread may replace while another opens a dialog.
std::mutex gDialogMutex;
std::function<SettingsDialogOutcome(const SettingsDialogRequest&)> gDialogScript;

std::mutex gListMutex;
// Lists handed out and not yet disposed of; DisposeCodecNameList uses it to tell them from foreign
// pointers.
std::unordered_set<CodecNameSpecList*> gNameLists;

const AVCodec* EncoderOf(const ComponentRecord& component)
{
    return component.codec ? FindEncoder(*component.codec) : nullptr;
}

// Looks up the encoder for a compressor and the decoder for any other component, then takes the
// descriptor of its codec id. Null when there is no table entry or no such codec is found.
const AVCodecDescriptor* DescriptorOf(const ComponentRecord& component)
{
    if (!component.codec)
        return nullptr;
    const AVCodec* codec = component.spec.description.componentType == compressorComponentType
                               ? FindEncoder(*component.codec)
                               : FindDecoder(*component.codec);
    return codec ? avcodec_descriptor_get(codec->id) : nullptr;
}

// Recognises the family by the first decoder of the entry, so entries of different profiles all
// match.
bool ProResEntry(const CodecTableEntry& entry)
{
    return entry.decoders[0] && std::strcmp(entry.decoders[0], "prores") == 0;
}

// The pixel formats a codec's encoder takes, in its order of preference.
std::vector<AVPixelFormat> SourceFormats(const ComponentRecord& component)
{
    std::vector<AVPixelFormat> formats;
    if (!component.codec)
        return formats;
    // Palette pictures are never made here (the buffers are RGB or Y'CbCr), so an encoder's palette
    // formats are not among the ones it can be fed.
    if (const AVCodec* encoder = EncoderOf(component); encoder && encoder->pix_fmts)
        for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f); d && !(d->flags & AV_PIX_FMT_FLAG_PAL))
                formats.push_back(*f);
    // One ProRes encoder serves every profile: the 4:2:2 ones take 4:2:2 only, the 4444 ones the rest.
    if (ProResEntry(*component.codec))
    {
        bool full = component.codec->profile >= 4;
        // Removes the formats for which the comparison equals full. With full false, everything
        // but yuv422p10le goes; with full true, that one goes and the rest stay.
        formats.erase(std::remove_if(formats.begin(), formats.end(),
                                     [full](AVPixelFormat f)
                                     { return (f == AV_PIX_FMT_YUV422P10LE) == full; }),
                      formats.end());
    }
    // Without a usable list from an encoder, the raw format named in the table stands in. A name
    // libavutil does not know adds nothing.
    if (formats.empty() && component.codec->rawFormat)
    {
        AVPixelFormat raw = av_get_pix_fmt(component.codec->rawFormat);
        if (raw != AV_PIX_FMT_NONE)
            formats.push_back(raw);
    }
    return formats;
}

bool IsPalette(const AVPixFmtDescriptor& d)
{
    return (d.flags & AV_PIX_FMT_FLAG_PAL) != 0;
}
// Allows two components, so gray with alpha counts as gray. One-bit formats are left out, as they
// have a depth flag of their own.
bool IsGray(const AVPixFmtDescriptor& d)
{
    return !IsPalette(d) && !(d.flags & AV_PIX_FMT_FLAG_RGB) && d.nb_components <= 2 && d.comp[0].depth > 1;
}
// Asks for four components, so gray with alpha is not reported as 32-bit colour.
bool HasAlpha(const AVPixFmtDescriptor& d)
{
    return (d.flags & AV_PIX_FMT_FLAG_ALPHA) != 0 && d.nb_components >= 4;
}

// The source depths a compressor accepts: 24-bit colour for any colour format (the layer converts), 32
// when the encoder keeps alpha, 16 and 8 for the formats of those depths, grayscale for gray ones.
long FormatFlagsOf(const std::vector<AVPixelFormat>& formats)
{
    // The flags of all formats are combined: rgb565 adds depth 16 by its five-bit red, yuv420p
    // adds 24, and rgba adds 24 and 32. An empty list gives 0.
    long flags = 0;
    for (AVPixelFormat format : formats)
    {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        if (!d)
            continue;
        if (IsPalette(*d))
            flags |= codecInfoDepth8;
        else if (d->comp[0].depth == 1)
            flags |= codecInfoDepth1;
        else if (IsGray(*d))
            flags |= codecInfoDepth40;
        else if ((d->flags & AV_PIX_FMT_FLAG_RGB) && d->comp[0].depth == 5)
            flags |= codecInfoDepth16;
        else
        {
            flags |= codecInfoDepth24;
            if (HasAlpha(*d))
                flags |= codecInfoDepth32;
        }
    }
    return flags;
}

bool HasOption(const AVCodec* codec, const char* name)
{
    if (!codec || !codec->priv_class)
        return false;
    const AVClass* cls = codec->priv_class;
    // AV_OPT_SEARCH_FAKE_OBJ lets av_opt_find work on a pointer to the class pointer instead of a
    // real object, so no encoder context has to be allocated just to ask.
    return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

long CompressFlagsOf(const ComponentRecord& component)
{
    long flags = 0;
    if (const AVCodecDescriptor* d = DescriptorOf(component))
    {
        // Still-image formats code every frame on its own even where the descriptor does not say so.
        bool image = false;
        // The list ends with a null entry and may itself be null. One type that starts with image/
        // is enough.
        for (const char* const* mime = d->mime_types; mime && *mime; ++mime)
            image = image || std::strncmp(*mime, "image/", 6) == 0;
        if (!(d->props & AV_CODEC_PROP_INTRA_ONLY) && !image)
            flags |= codecInfoDoesTemporal;
        if (d->props & AV_CODEC_PROP_REORDER)
            flags |= codecInfoDoesReorder;
    }
    // Rate control: the mpegvideo family's rate-control equation, or the x26x encoders' rate factor.
    const AVCodec* encoder = EncoderOf(component);
    if (HasOption(encoder, "rc_eq") || HasOption(encoder, "crf"))
        flags |= codecInfoDoesRateConstrain;
    return flags;
}

// Encoders whose smallest frame is larger than one chroma block: what their libavcodec encoders open at
// (Tests/Platform/QuickTime/Core/ImageCodecTests.cpp encodes at these sizes and one below each).
struct EncoderMinimum
{
    AVCodecID id;
    short width;
    short height;
};
// Matched by codec id in MinimumSizeOf, which takes the larger of the entry and the chroma block
// in each dimension. Codecs without an entry keep the chroma block.
constexpr EncoderMinimum kEncoderMinimums[] = {
    {AV_CODEC_ID_DNXHD, 256, 120}, // DNxHR's smallest picture
    {AV_CODEC_ID_CFHD, 48, 32},    // FFmpeg's decoder reads no narrower picture (nor the encoder a lower one)
    {AV_CODEC_ID_HEVC, 16, 16},    // x265's smallest coding tree
    {AV_CODEC_ID_CINEPAK, 4, 4},   // its vector blocks
    {AV_CODEC_ID_HAP, 4, 4},       // its texture blocks
};

// The smallest frame: one chroma block of the encoder's first format, or the encoder's own minimum.
void MinimumSizeOf(const ComponentRecord& component, const std::vector<AVPixelFormat>& formats, short& width,
                   short& height)
{
    width = height = 1;
    if (!formats.empty())
        if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(formats.front()))
        {
            // The descriptor stores chroma subsampling as powers of two: yuv420p has 1 and 1,
            // giving 2 by 2, and yuv422p has 1 and 0, giving 2 by 1.
            width = short(1 << d->log2_chroma_w);
            height = short(1 << d->log2_chroma_h);
        }
    if (const AVCodec* encoder = EncoderOf(component))
        for (const EncoderMinimum& minimum : kEncoderMinimums)
            if (minimum.id == encoder->id)
            {
                width = std::max(width, minimum.width);
                height = std::max(height, minimum.height);
            }
}

// Keeps a code at its first position, so the list stays in order of preference although several
// pixel formats map to the same codes.
void AppendOnce(std::vector<OSType>& codes, std::initializer_list<OSType> more)
{
    for (OSType code : more)
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
}

// Writes a length byte and then the text, with no terminator. The capacity includes the length
// byte, so a field of 32 bytes holds at most 31 characters and longer text is cut. It must lie
// between 1 and 256, or the length would wrap.
void SetPascal(unsigned char* out, size_t capacity, const std::string& text)
{
    size_t length = std::min(text.size(), capacity - 1);
    out[0] = static_cast<unsigned char>(length);
    std::memcpy(out + 1, text.data(), length);
}

// A real codec uses its table's type name; a fake one, or an entry without a type name, falls back
// on the component's own name.
std::string TypeNameOf(const ComponentRecord& component)
{
    if (!component.spec.imageCodec && component.codec && component.codec->typeName)
        return component.codec->typeName;
    return component.spec.name;
}

// Settings bytes: magic, version, codec, option count, then each option as two length-prefixed texts,
// then an FNV-1a checksum of everything before it. Big-endian throughout.
void PutU16(std::vector<char>& out, uint16_t v)
{
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
void PutU32(std::vector<char>& out, uint32_t v)
{
    PutU16(out, uint16_t(v >> 16));
    PutU16(out, uint16_t(v));
}
uint32_t Checksum(const char* bytes, size_t size)
{
    uint32_t hash = 2166136261u;
    // The byte is made unsigned before the XOR; where char is signed, a byte from 0x80 up would
    // otherwise change the upper 24 bits as well. The product wraps modulo 2^32, which is part of
    // the hash.
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ uint8_t(bytes[i])) * 16777619u;
    return hash;
}

// A cursor over borrowed bytes, which must outlive it. Each read first compares its need with what
// is left, and mAt never passes mSize, so the subtraction cannot wrap. A failed read may already
// have moved the cursor, for example when U32 got just its first half, so decoding must stop at
// the first false.
class Reader
{
public:
    Reader(const char* bytes, size_t size) : mBytes(bytes), mSize(size) {}
    bool U16(uint16_t& v)
    {
        if (mSize - mAt < 2)
            return false;
        v = uint16_t((uint8_t(mBytes[mAt]) << 8) | uint8_t(mBytes[mAt + 1]));
        mAt += 2;
        return true;
    }
    bool U32(uint32_t& v)
    {
        uint16_t high, low;
        if (!U16(high) || !U16(low))
            return false;
        v = (uint32_t(high) << 16) | low;
        return true;
    }
    bool Text(std::string& text)
    {
        uint16_t length;
        // The length comes from the data, so it is held against both the limit and the bytes left
        // before it is used.
        if (!U16(length) || length > kMaxOptionText || mSize - mAt < length)
            return false;
        text.assign(mBytes + mAt, length);
        mAt += length;
        return true;
    }
    size_t At() const { return mAt; }

private:
    const char* mBytes;
    size_t mSize;
    size_t mAt = 0;
};

bool ValidOptionName(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c)
                                        {
                                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                   (c >= '0' && c <= '9') || c == '_' || c == '-';
                                        });
}
bool ValidOptionValue(const std::string& value)
{
    // Empty values pass. Bytes from 0x80 up fail whether char is signed, where they are negative,
    // or unsigned, where they are above 0x7e.
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Puts bytes into an existing handle.
OSErr FillHandle(Handle h, const std::vector<char>& bytes)
{
    // Resizing may move the block, so *h is read only afterwards. MemError reports on the latest
    // Memory Manager call and has to be asked before another one is made.
    SetHandleSize(h, Size(bytes.size()));
    if (MemError() != noErr)
        return MemError();
    if (!bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return noErr;
}

// For calls that serve compressors and decompressors alike; null when the instance is neither.
ComponentInstanceRecord* CodecInstance(ComponentInstance ci)
{
    if (ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType))
        return instance;
    return LiveInstanceOf(ci, decompressorComponentType);
}
} // namespace

// For a fake codec the answer is whatever its spec holds, which may be nothing. A component
// without a table entry, or one whose formats map to no code, gives nullopt and not an empty list.
std::optional<std::vector<OSType>> CompressorPixelFormats(const ComponentRecord& component)
{
    if (component.spec.imageCodec || !component.codec)
        return component.spec.imageCodec ? component.spec.imageCodec->pixelFormats : std::nullopt;
    std::vector<OSType> codes;
    for (AVPixelFormat format : SourceFormats(component))
    {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        if (!d)
            continue;
        if (IsPalette(*d))
            AppendOnce(codes, {k8IndexedPixelFormat});
        else if (IsGray(*d))
            AppendOnce(codes, {k8IndexedGrayPixelFormat});
        else if (d->flags & AV_PIX_FMT_FLAG_RGB)
        {
            // Deep codes come first, then those with alpha, then plain RGB: rgba64 yields b64a,
            // 32-bit ARGB, BGRA and 24-bit RGB in that order.
            if (d->comp[0].depth > 8)
                AppendOnce(codes, {FOUR_CHAR_CODE("b64a")});
            if (HasAlpha(*d))
                AppendOnce(codes, {k32ARGBPixelFormat, FOUR_CHAR_CODE("BGRA")});
            AppendOnce(codes, {k24RGBPixelFormat});
        }
        else if (d->comp[0].depth > 8)
            AppendOnce(codes, {FOUR_CHAR_CODE("v210"), FOUR_CHAR_CODE("2vuy"), FOUR_CHAR_CODE("yuvs")});
        else if (d->comp[0].depth > 1)
            AppendOnce(codes, {FOUR_CHAR_CODE("2vuy"), FOUR_CHAR_CODE("yuvs")});
    }
    if (codes.empty())
        return std::nullopt;
    return codes;
}

// Gives the most bytes one frame can take, or 0 when no bound is known. A compressed codec other
// than ProRes matches none of the branches and ends with 0.
long FrameSizeBound(const ComponentRecord& component, long width, long height)
{
    if (width <= 0 || height <= 0)
        return 0;
    if (component.spec.imageCodec)
        return component.spec.imageCodec->maxCompressionSize;
    if (!component.codec)
        return 0;
    long long bound = 0;
    if (ProResEntry(*component.codec))
    {
        // Every coefficient of a macroblock at the finest quantiser costs at most 48 bits (code and run),
        // so an 8x8 block takes at most 384 bytes: 8 blocks per macroblock at 4:2:2, 12 at 4:4:4, plus up
        // to 3 bytes per pixel of run-coded alpha and the slice overhead; then the frame and picture
        // headers.
        long long macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
        // At 1920 by 1080 there are 120 * 68 = 8160 macroblocks. A 4:2:2 profile counts 8 * 384 +
        // 16 = 3088 bytes for each, so the bound is 25,202,176; a 4444 profile counts 12 * 384 +
        // 768 + 16 = 5392, which makes 44,002,816.
        bool full = component.codec->profile >= 4;
        bound = 4096 + macroblocks * ((full ? 12 : 8) * 384 + (full ? 768 : 0) + 16);
    }
    else if (component.codec->code == FOUR_CHAR_CODE("v210"))
        bound = (static_cast<long long>(width) + 47) / 48 * 128 * height;
    else if (component.codec->rawFormat)
    {
        AVPixelFormat raw = av_get_pix_fmt(component.codec->rawFormat);
        // The final 1 asks for rows without padding. An unknown format or a size libavutil refuses
        // gives a negative number, which becomes 0 below.
        int size = raw == AV_PIX_FMT_NONE ? -1 : av_image_get_buffer_size(raw, int(width), int(height), 1);
        bound = size > 0 ? size : 0;
    }
    // A result over 2^31 - 1 is reported as unknown and not clipped, since a clipped number would
    // no longer be a bound.
    return bound > std::numeric_limits<int32_t>::max() ? 0 : long(bound);
}

// Without options the blob has 4 + 2 + 4 + 2 + 4 = 16 bytes; an option crf with the value 20 adds
// 2 + 3 + 2 + 2 = 9. The count and lengths are cut to 16 bits, so the options must already keep
// the limits that EncoderAcceptsOptions checks.
std::vector<char> EncodeCodecSettings(const ComponentRecord& component, const CodecOptions& options)
{
    std::vector<char> out;
    PutU32(out, kSettingsMagic);
    PutU16(out, kSettingsVersion);
    PutU32(out, component.spec.description.componentSubType);
    PutU16(out, uint16_t(options.size()));
    for (const auto& [name, value] : options)
    {
        PutU16(out, uint16_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        PutU16(out, uint16_t(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    // The argument is worked out before PutU32 appends to the buffer, so the checksum covers all
    // the bytes except its own.
    PutU32(out, Checksum(out.data(), out.size()));
    return out;
}

std::optional<CodecOptions> DecodeCodecSettings(const ComponentRecord& component, const char* bytes,
                                                size_t size)
{
    // 16 bytes is the size of a blob without options, the smallest EncodeCodecSettings makes.
    if (!bytes || size < 16)
        return std::nullopt;
    Reader reader(bytes, size);
    uint32_t magic, codec, checksum;
    uint16_t version, count;
    // The stored codec must equal the component's subtype, so settings saved for one codec are
    // refused by another.
    if (!reader.U32(magic) || magic != kSettingsMagic || !reader.U16(version) ||
        version != kSettingsVersion || !reader.U32(codec) ||
        codec != component.spec.description.componentSubType || !reader.U16(count) || count > kMaxOptions)
        return std::nullopt;
    CodecOptions options;
    for (uint16_t i = 0; i < count; ++i)
    {
        std::string name, value;
        if (!reader.Text(name) || !reader.Text(value) || !ValidOptionName(name) || !ValidOptionValue(value))
            return std::nullopt;
        options.emplace_back(std::move(name), std::move(value));
    }
    // Noted before the checksum is read, because the checksum covers just the bytes ahead of it.
    size_t body = reader.At();
    // The cursor must now stand exactly at the end, so trailing bytes make the blob invalid.
    if (!reader.U32(checksum) || reader.At() != size || checksum != Checksum(bytes, body))
        return std::nullopt;
    // A well-formed blob can still name an option or a value that this encoder does not take.
    if (!EncoderAcceptsOptions(component, options))
        return std::nullopt;
    return options;
}

bool EncoderAcceptsOptions(const ComponentRecord& component, const CodecOptions& options)
{
    if (options.size() > kMaxOptions)
        return false;
    for (const auto& [name, value] : options)
        if (!ValidOptionName(name) || name.size() > kMaxOptionText || !ValidOptionValue(value) ||
            value.size() > kMaxOptionText)
            return false;
    const AVCodec* encoder = EncoderOf(component);
    // A component without a table entry takes the options too. A table codec whose encoder cannot
    // be found refuses them, even an empty list.
    if (!encoder)
        return component.spec.imageCodec.has_value() || !component.codec; // a fake codec takes any option
    // Allocated for this encoder so that its private options exist; AV_OPT_SEARCH_CHILDREN then
    // reaches them as well as the general ones.
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    if (!context)
        return false;
    bool accepted = true;
    // Setting them on an unopened context checks each name and value without starting the encoder.
    for (const auto& [name, value] : options)
        if (av_opt_set(context, name.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN) < 0)
        {
            accepted = false;
            // Leaves the loop and not the function, so the context is still freed below.
            break;
        }
    avcodec_free_context(&context);
    return accepted;
}

// Affects later dialogs; one that is already being answered runs on its own copy of the script.
void SetSettingsDialogScript(std::function<SettingsDialogOutcome(const SettingsDialogRequest&)> script)
{
    std::lock_guard<std::mutex> lock(gDialogMutex);
    gDialogScript = std::move(script);
}

// Installs an empty function, for which ImageCodecRequestSettings uses a default
// SettingsDialogOutcome.
void ClearSettingsDialogScript()
{
    SetSettingsDialogScript(nullptr);
}

// Returns a copy. It is empty for a compressor without options and also for anything that is not a
// live compressor instance.
CodecOptions CompressorOptions(ComponentInstance ci)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType);
    return instance ? instance->options : CodecOptions();
}
} // namespace QTLayer

using namespace QTLayer;

// Builds the list in a vector first, then copies it into arrays that the caller gives back through
// DisposeCodecNameList.
OSErr GetCodecNameList(CodecNameSpecListPtr* list, short showAll)
{
    if (!list)
        return paramErr;
    *list = nullptr;
    std::vector<CodecNameSpec> entries;
    ComponentDescription looking{compressorComponentType, 0, 0, 0, cmpIsMissing};
    for (Component component = FindNextComponent(nullptr, &looking); component;
         component = FindNextComponent(component, &looking))
    {
        OSType type = component->spec.description.componentSubType;
        // With showAll at 0, the first component found for a type stands for the others of that
        // type.
        if (!showAll && std::any_of(entries.begin(), entries.end(),
                                    [type](const CodecNameSpec& entry) { return entry.cType == type; }))
            continue;
        CodecNameSpec entry;
        entry.codec = component;
        entry.cType = type;
        SetPascal(entry.typeName, sizeof(entry.typeName), TypeNameOf(*component));
        entries.push_back(entry);
    }
    auto* result = new CodecNameSpecList;
    // The count field is a short, so entries past 32767 are dropped.
    result->count = short(std::min<size_t>(entries.size(), size_t(std::numeric_limits<short>::max())));
    // One slot more than is counted, so the array has an element even when no compressor was
    // found.
    result->list = new CodecNameSpec[size_t(result->count) + 1];
    std::copy(entries.begin(), entries.begin() + result->count, result->list);
    std::lock_guard<std::mutex> lock(gListMutex);
    gNameLists.insert(result);
    *list = result;
    return noErr;
}

OSErr DisposeCodecNameList(CodecNameSpecListPtr list)
{
    {
        std::lock_guard<std::mutex> lock(gListMutex);
        // Erasing settles who frees the list: of two calls with the same pointer just one gets
        // past this. The other gets paramErr, as a null or foreign pointer does, and the pointer
        // is not read.
        if (!gNameLists.erase(list))
            return paramErr;
    }
    delete[] list->list;
    delete list;
    return noErr;
}

ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info)
{
    ComponentInstanceRecord* instance = CodecInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (!info)
        return paramErr;
    const ComponentRecord& component = *instance->component;
    *info = CodecInfo();
    SetPascal(info->typeName, sizeof(info->typeName), TypeNameOf(component));
    // The upper 16 bits hold the version and the lower ones the revision: 0x00020001 gives 2 and
    // 1.
    info->version = short(component.spec.version >> 16);
    info->revisionLevel = short(component.spec.version & 0xffff);
    if (const std::optional<ImageCodecSpec>& fake = component.spec.imageCodec)
    {
        info->vendor = long(fake->vendor);
        info->compressFlags = fake->compressFlags;
        info->formatFlags = fake->formatFlags;
        info->minimumWidth = fake->minimumWidth;
        info->minimumHeight = fake->minimumHeight;
        return noErr;
    }
    info->vendor = long(component.spec.description.componentManufacturer);
    // Without a table entry the flags and minimum sizes keep the values a new CodecInfo has.
    if (!component.codec)
        return noErr;
    std::vector<AVPixelFormat> formats = SourceFormats(component);
    info->compressFlags = CompressFlagsOf(component);
    info->formatFlags = FormatFlagsOf(formats);
    // 'Hap1' is Hap's texture format without alpha (alpha has a code of its own), whatever the encoder takes.
    if (const AVCodec* encoder = EncoderOf(component); encoder && encoder->id == AV_CODEC_ID_HAP)
        info->formatFlags &= ~long(codecInfoDepth32);
    MinimumSizeOf(component, formats, info->minimumWidth, info->minimumHeight);
    return noErr;
}

ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType);
    if (!instance)
        return badComponentInstance;
    // Called for the error it leaves in MemError; the size itself is not needed.
    GetHandleSize(settings);
    if (MemError() != noErr)
        return nilHandleErr;
    return FillHandle(settings, EncodeCodecSettings(*instance->component, instance->options));
}

ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType);
    if (!instance)
        return badComponentInstance;
    Size size = GetHandleSize(settings);
    if (MemError() != noErr)
        return nilHandleErr;
    // Decoded into an object of its own, so a rejected blob leaves the instance's options as they
    // were.
    std::optional<CodecOptions> options = DecodeCodecSettings(*instance->component, *settings, size_t(size));
    if (!options)
        return codecBadDataErr;
    instance->options = std::move(*options);
    return noErr;
}

// Confirming writes the settings into the handle, even when nothing changed. Cancelling, failing
// or giving options the encoder refuses leaves both the handle and the instance's options as they
// were.
ComponentResult ImageCodecRequestSettings(ComponentInstance ci, Handle settings, Rect* rp,
                                          ModalFilterUPP filterProc)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType);
    if (!instance)
        return badComponentInstance;
    GetHandleSize(settings);
    if (MemError() != noErr)
        return nilHandleErr;

    SettingsDialogRequest request;
    request.codec = instance->component->spec.description.componentSubType;
    request.options = instance->options;
    if (rp)
        request.where = *rp;

    // The dialog stands open (as a window of this thread) while its first event is filtered and the
    // answer is given; then it closes.
    HWND window = WinLayer::OpenHeadlessWindow(GetCurrentThreadId());
    if (filterProc)
    {
        EventRecord event;
        short itemHit = 0;
        // Called once, with no dialog pointer; its return value and itemHit are not looked at.
        filterProc(nullptr, &event, &itemHit);
    }
    std::function<SettingsDialogOutcome(const SettingsDialogRequest&)> script;
    {
        // The script is copied under the lock and run outside it, so it may itself install or
        // clear a script. gDialogMutex is not recursive and would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(gDialogMutex);
        script = gDialogScript;
    }
    SettingsDialogOutcome outcome = script ? script(request) : SettingsDialogOutcome();
    // Closed before the answer is examined, so the returns below do not leave the window open.
    WinLayer::CloseHeadlessWindow(window);

    switch (outcome.answer)
    {
    case SettingsDialogAnswer::Cancel:
        return userCanceledErr;
    case SettingsDialogAnswer::Fail:
        // A failure that brings no code of its own still needs an error, since noErr would read as
        // success.
        return outcome.error != noErr ? outcome.error : OSErr(codecConditionErr);
    case SettingsDialogAnswer::ConfirmUnchanged:
        break;
    case SettingsDialogAnswer::ConfirmWith:
        if (!EncoderAcceptsOptions(*instance->component, outcome.options))
            return paramErr;
        instance->options = outcome.options;
        break;
    }
    return FillHandle(settings, EncodeCodecSettings(*instance->component, instance->options));
}

ComponentResult ImageCodecGetMaxCompressionSize(ComponentInstance ci, PixMapHandle, const Rect* srcRect,
                                                short, CodecQ, long* size)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, compressorComponentType);
    if (!instance)
        return badComponentInstance;
    if (!srcRect || !size)
        return paramErr;
    *size = 0;
    if (!instance->sizeBoundEnabled)
        return codecConditionErr;
    long bound = FrameSizeBound(*instance->component, long(srcRect->right) - srcRect->left,
                                long(srcRect->bottom) - srcRect->top);
    // An empty or inverted rectangle ends here too, because FrameSizeBound gives 0 for a width or
    // height that is not positive. *size is then still 0.
    if (bound <= 0)
        return codecConditionErr;
    *size = bound;
    return noErr;
}

ComponentResult ImageCodecGetPreferredChunkSizeAndAlignment(ComponentInstance ci, ImageDescriptionHandle desc,
                                                            Fixed frameRate, UInt32, long* chunkBytes,
                                                            long* alignment)
{
    ComponentInstanceRecord* instance = LiveInstanceOf(ci, decompressorComponentType);
    if (!instance)
        return badComponentInstance;
    if (!chunkBytes || !alignment)
        return paramErr;
    Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
    // The description has to be present up to its last fixed field before width and height are
    // read through the handle.
    if (MemError() != noErr || size < kImageDescriptionStoredSize)
        return paramErr;
    const ComponentRecord& component = *instance->component;
    // For a fake codec this is already the chunk size and is returned as it stands; for a real one
    // it is the bound of a single frame, to be scaled by the frame rate.
    long frameBound;
    if (component.spec.imageCodec)
        frameBound = component.spec.imageCodec->preferredChunkSize;
    else
        frameBound = FrameSizeBound(component, (**desc).width, (**desc).height);
    // Codecs whose frames have no known bound (long-GOP ones) leave chunking to the caller.
    if (frameBound <= 0)
        return badComponentSelector;
    if (component.spec.imageCodec)
    {
        *chunkBytes = frameBound;
        *alignment = 1;
        return noErr;
    }
    // The rate is a 16.16 fixed-point number, so the division keeps whole frames: 1964114, about
    // 29.97, gives 29. Rates below one frame a second give 0 and are raised to 1 in the next step.
    long long framesPerSecond = frameRate > 0 ? frameRate / 65536 : 0;
    // Raw 24-bit pictures of 320 by 240 take 230,400 bytes, so 30 a second make a chunk of
    // 6,912,000. A bound of 25,202,176 at 24 a second passes the cap and gives 33,554,432. When
    // one frame alone is larger than the cap, the maximum below raises the chunk to that frame.
    long long chunk =
        std::min<long long>(frameBound * std::max<long long>(framesPerSecond, 1), kMaxPreferredChunk);
    *chunkBytes = long(std::max<long long>(chunk, frameBound));
    *alignment = 1;
    return noErr;
}
