/*
 * Holds a fixed list that ties a media kind and a four-character code to libavcodec codec names,
 * and turns a row into a codec the linked library really has. A caller first gets a row, by
 * walking CodecTable or through FindCodecEntry, and then passes it to FindDecoder or FindEncoder,
 * which try the row's names in order. The list itself says nothing about availability: a row can
 * name codecs that this build of libavcodec lacks, and the result is then null.
 */
#include "Core/CodecTable.h"

// FFmpeg's headers do not declare C linkage themselves; without this wrapper the linker would look
// for C++-mangled names.
extern "C"
{
#include <libavcodec/avcodec.h>
}

namespace QTLayer
{
namespace
{
// Takes exactly four characters plus the terminating zero, so a code of another length does not
// compile. Padding spaces must be written out, as in "rle ". An octal escape counts as one
// character: "ms\001a" is m, s, the byte 1 and a, because such an escape ends after three digits.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}
// One-letter names for the two kinds, to keep the table's rows short.
constexpr MediaKind V = MediaKind::Video;
constexpr MediaKind S = MediaKind::Sound;

// Returns the first name in the list that libavcodec knows in the wanted direction. The direction
// has to be given because one name can stand for both a decoder and an encoder, as "prores" does
// in the table. The codec returned belongs to libavcodec and must not be freed.
const AVCodec* FirstOf(const char* const (&names)[3], bool encoder)
{
    for (const char* name : names)
    {
        // Names left out of a row's braces are null, so {} stops here at once and gives no codec.
        // A row with all three names filled, such as the decoders of av01, has no null and ends
        // with the array instead.
        if (!name)
            break;
        // The lookup is by name, not by codec ID, so that the row's preference decides which
        // implementation is used: for av01, libdav1d is tried before libaom-av1 and av1.
        const AVCodec* codec =
            encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
        if (codec)
            return codec;
    }
    // Either the row lists no codec for this direction or the linked library was built without the
    // ones it lists.
    return nullptr;
}
} // namespace

// Built once, on the first call, and constant from then on, so a pointer to a row stays valid for
// later use; component records keep such pointers. A new row needs its place chosen with care,
// since lookups and the component registry both go from top to bottom.
const std::vector<CodecTableEntry>& CodecTable()
{
    // Order is registration order: it decides which component a search finds first.
    static const std::vector<CodecTableEntry> table = {
        // ProRes: one decoder, one encoder family told apart by profile.
        {V, C("apco"), {"prores"}, {"prores_ks", "prores"}, nullptr, 0, "ProRes 422 Proxy"},
        {V, C("apcs"), {"prores"}, {"prores_ks", "prores"}, nullptr, 1, "ProRes 422 LT"},
        {V, C("apcn"), {"prores"}, {"prores_ks", "prores"}, nullptr, 2, "ProRes 422"},
        {V, C("apch"), {"prores"}, {"prores_ks", "prores"}, nullptr, 3, "ProRes 422 HQ"},
        {V, C("ap4h"), {"prores"}, {"prores_ks", "prores"}, nullptr, 4, "ProRes 4444"},
        {V, C("ap4x"), {"prores"}, {"prores_ks"}, nullptr, 5, "ProRes 4444 XQ"},
        // The DV family.
        {V, C("dvc "), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DV - NTSC"},
        {V, C("dvcp"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DV - PAL"},
        {V, C("dvpp"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO - PAL"},
        {V, C("dv5n"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO50 - NTSC"},
        {V, C("dv5p"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO50 - PAL"},
        {V, C("dvh2"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 1080p25"},
        {V, C("dvh3"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 1080p30"},
        {V, C("dvh5"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 1080i50"},
        {V, C("dvh6"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 1080i60"},
        {V, C("dvhp"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 720p60"},
        {V, C("dvhq"), {"dvvideo"}, {"dvvideo"}, nullptr, -1, "DVCPRO HD 720p50"},
        {V, C("dvh1"), {"dvvideo"}, {}, nullptr, -1, "DVCPRO HD"},
        // Long-GOP and intra-frame codecs.
        {V, C("avc1"), {"h264"}, {"libx264"}, nullptr, -1, "H.264"},
        {V, C("hvc1"), {"hevc"}, {"libx265"}, nullptr, -1, "HEVC"},
        // The same streams with their parameter sets in band.
        {V, C("avc3"), {"h264"}, {}, nullptr, -1, "H.264"},
        {V, C("hev1"), {"hevc"}, {}, nullptr, -1, "HEVC"},
        {V, C("mp4v"), {"mpeg4"}, {"mpeg4"}, nullptr, -1, "MPEG-4 Video"},
        // What MPEG-4 files from the web and from screen recorders hold, and MPEG-2 as ffmpeg writes it.
        {V, C("vp09"), {"vp9", "libvpx-vp9"}, {}, nullptr, -1, "VP9"},
        {V, C("av01"), {"libdav1d", "libaom-av1", "av1"}, {}, nullptr, -1, "AV1"},
        {V, C("m2v1"), {"mpeg2video"}, {}, nullptr, -1, "MPEG-2 Video"},
        {V, C("xd5b"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD422 1080i60"},
        {V, C("xd5c"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD422 1080i50"},
        {V, C("xd5d"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD422 1080p24"},
        {V, C("xd5e"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD422 1080p25"},
        {V, C("xdv2"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD 1080i60"},
        {V, C("xdv3"), {"mpeg2video"}, {}, nullptr, -1, "XDCAM HD 1080i50"},
        {V, C("hdv2"), {"mpeg2video"}, {}, nullptr, -1, "HDV 1080i60"},
        {V, C("hdv3"), {"mpeg2video"}, {}, nullptr, -1, "HDV 1080i50"},
        {V, C("mx5n"), {"mpeg2video"}, {}, nullptr, -1, "IMX 50 NTSC"},
        {V, C("mx5p"), {"mpeg2video"}, {}, nullptr, -1, "IMX 50 PAL"},
        {V, C("jpeg"), {"mjpeg"}, {"mjpeg"}, nullptr, -1, "Photo - JPEG"},
        {V, C("mjpa"), {"mjpeg"}, {"mjpeg"}, nullptr, -1, "Motion JPEG A"},
        {V, C("mjpb"), {"mjpegb"}, {}, nullptr, -1, "Motion JPEG B"},
        {V, C("png "), {"png"}, {"png"}, nullptr, -1, "PNG"},
        {V, C("rle "), {"qtrle"}, {"qtrle"}, nullptr, -1, "Animation"},
        {V, C("AVdn"), {"dnxhd"}, {"dnxhd"}, nullptr, -1, "DNxHD"},
        // DNxHR (the resolution-independent profiles, as editors export them) under its own code.
        {V, C("AVdh"), {"dnxhd"}, {}, nullptr, -1, "DNxHR"},
        {V, C("CFHD"), {"cfhd"}, {"cfhd"}, nullptr, -1, "CineForm"},
        {V, C("icod"), {"aic"}, {}, nullptr, -1, "Intermediate Codec"},
        {V, C("SVQ1"), {"svq1"}, {"svq1"}, nullptr, -1, "Sorenson Video"},
        {V, C("SVQ3"), {"svq3"}, {}, nullptr, -1, "Sorenson Video 3"},
        {V, C("cvid"), {"cinepak"}, {"cinepak"}, nullptr, -1, "Cinepak"},
        {V, C("smc "), {"smc"}, {"smc"}, nullptr, -1, "Graphics"},
        {V, C("rpza"), {"rpza"}, {"rpza"}, nullptr, -1, "Video"},
        {V, C("8BPS"), {"8bps"}, {}, nullptr, -1, "Planar RGB"},
        {V, C("tiff"), {"tiff"}, {"tiff"}, nullptr, -1, "TIFF"},
        {V, C("tga "), {"targa"}, {"targa"}, nullptr, -1, "TGA"},
        {V, C("Hap1"), {"hap"}, {"hap"}, nullptr, -1, "Hap"},
        // Uncompressed pixel layouts.
        {V, C("raw "), {"rawvideo"}, {"rawvideo"}, "rgb24", -1, "None"},
        {V, C("2vuy"), {"rawvideo"}, {"rawvideo"}, "uyvy422", -1, "Component Video - CCIR-601 uyvy"},
        {V, C("yuvs"), {"rawvideo"}, {"rawvideo"}, "yuyv422", -1, "Component Video - yuvs"},
        {V, C("b64a"), {"rawvideo"}, {"rawvideo"}, "rgba64be", -1, "RGB 16-bit"},
        {V, C("v210"), {"v210"}, {"v210"}, "yuv422p10le", -1, "10-bit YUV 4:2:2"},
        {V, C("v308"), {"v308"}, {"v308"}, "yuv444p", -1, "8-bit YUV 4:4:4"},
        {V, C("v408"), {"v408"}, {"v408"}, "yuva444p", -1, "8-bit YUVA 4:4:4:4"},
        {V, C("v410"), {"v410"}, {"v410"}, "yuv444p10le", -1, "10-bit YUV 4:4:4"},
        {V, C("r210"), {"r210"}, {"r210"}, "gbrp10le", -1, "10-bit RGB"},
        {V, C("R10k"), {"r10k"}, {"r10k"}, "gbrp10le", -1, "10-bit RGB (R10k)"},
        // Foreign containers' video, decoded only (the importers describe their samples with these codes).
        {V, C("WMV1"), {"wmv1"}, {}, nullptr, -1, "Windows Media Video 7"},
        {V, C("WMV2"), {"wmv2"}, {}, nullptr, -1, "Windows Media Video 8"},
        {V, C("WMV3"), {"wmv3"}, {}, nullptr, -1, "Windows Media Video 9"},
        {V, C("m1s "), {"mpeg2video"}, {}, nullptr, -1, "MPEG-1/2 Muxed"},
        // A muxed MPEG media flattened into its video alone (MPEG-1 or MPEG-2 pictures).
        {V, C("m2v1"), {"mpeg2video"}, {}, nullptr, -1, "MPEG-1/2 Video"},
        // Sound formats.
        {S, C("lpcm"), {"pcm_s16le"}, {"pcm_s16le"}, "s16", -1, "Linear PCM"},
        {S, C("sowt"), {"pcm_s16le"}, {"pcm_s16le"}, "s16", -1, "16-bit Little Endian"},
        {S, C("twos"), {"pcm_s16be"}, {"pcm_s16be"}, "s16", -1, "16-bit Big Endian"},
        {S, C("in24"), {"pcm_s24be"}, {"pcm_s24be"}, "s32", -1, "24-bit Integer"},
        {S, C("in32"), {"pcm_s32be"}, {"pcm_s32be"}, "s32", -1, "32-bit Integer"},
        {S, C("fl32"), {"pcm_f32be"}, {"pcm_f32be"}, "flt", -1, "32-bit Floating Point"},
        {S, C("fl64"), {"pcm_f64be"}, {"pcm_f64be"}, "dbl", -1, "64-bit Floating Point"},
        {S, C("raw "), {"pcm_u8"}, {"pcm_u8"}, "u8", -1, "8-bit Unsigned"},
        {S, C("ulaw"), {"pcm_mulaw"}, {"pcm_mulaw"}, nullptr, -1, "\xC2\xB5Law 2:1"},
        {S, C("alaw"), {"pcm_alaw"}, {"pcm_alaw"}, nullptr, -1, "ALaw 2:1"},
        {S, C("ima4"), {"adpcm_ima_qt"}, {"adpcm_ima_qt"}, nullptr, -1, "IMA 4:1"},
        {S, C("aac "), {"aac"}, {"aac"}, nullptr, -1, "AAC"},
        {S, C("alac"), {"alac"}, {"alac"}, nullptr, -1, "Apple Lossless"},
        {S, C("ac-3"), {"ac3"}, {"ac3"}, nullptr, -1, "AC-3"},
        {S, C("ec-3"), {"eac3"}, {}, nullptr, -1, "E-AC-3"},
        {S, C(".mp3"), {"mp3float", "mp3"}, {"libmp3lame"}, nullptr, -1, "MP3"},
        {S, C(".mp2"), {"mp2", "mp2float"}, {}, nullptr, -1, "MPEG Layer 2"},
        {S, C("ms\001a"), {"wmav2"}, {}, nullptr, -1, "Windows Media Audio 2"},
        {S, C("ms\001`"), {"wmav1"}, {}, nullptr, -1, "Windows Media Audio 1"},
        {S, C("ilbc"), {"ilbc"}, {}, nullptr, -1, "iLBC"},
        {S, C("Qclp"), {"qcelp"}, {}, nullptr, -1, "QUALCOMM PureVoice"},
        {S, C("samr"), {"amrnb", "libopencore_amrnb"}, {}, nullptr, -1, "AMR Narrowband"},
        {S, C("Opus"), {"opus", "libopus"}, {}, nullptr, -1, "Opus"},
        {S, C("fLaC"), {"flac"}, {}, nullptr, -1, "FLAC"},
        {S, C("vorb"), {"vorbis", "libvorbis"}, {}, nullptr, -1, "Vorbis"},
    };
    return table;
}

// Compares kind and code exactly, letter case and trailing spaces included, from the top of the
// table; should a pair occur twice, the earlier row is the one found.
const CodecTableEntry* FindCodecEntry(MediaKind kind, OSType code)
{
    // The code alone is not enough: "raw " is both uncompressed video and 8-bit unsigned sound.
    // Asked for sound, the loop passes over the rawvideo row and returns the pcm_u8 one.
    for (const CodecTableEntry& entry : CodecTable())
        if (entry.kind == kind && entry.code == code)
            return &entry;
    return nullptr;
}

// Looked up anew on each call, nothing being cached here. Null means that no decoder named in the
// row is present, and the registry then offers no decompressor for it.
const AVCodec* FindDecoder(const CodecTableEntry& entry)
{
    return FirstOf(entry.decoders, false);
}
// Null is an ordinary answer here, since many rows are for decoding only and leave the encoder
// list empty. For avc1 it depends on the build: without libx264 the row has no encoder, whatever
// other H.264 encoders the library holds.
const AVCodec* FindEncoder(const CodecTableEntry& entry)
{
    return FirstOf(entry.encoders, true);
}
} // namespace QTLayer
