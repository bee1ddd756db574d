/*
 * Gives the argument decoders one place to look up, by C++ type, how a loosely typed boost::any
 * becomes a handler parameter. GetArgument in MessageHandlers.h calls Decode and, when that
 * throws, puts kName into the -10004 answer; notification handlers use Decode alone, since they
 * have nobody to answer. The specialisations hold no state and leave the conversion itself to the
 * FromAny functions.
 */
#pragma once
// How each argument type is decoded from its value, and the name its bad-argument text gives it.
#include "protocol/Records.h"
#include "protocol/ValueTreeIO.h"

namespace KestrelServer
{
// Declared without a body, so a handler whose parameter type has no specialisation fails to
// compile instead of failing when a message arrives. A new parameter type needs its own
// specialisation here.
template <class T> struct ArgumentTraits;

// GetQuicktimeCodecName sent without arguments shows how kName is used: "Argument 1 expected
// convertible to int found void".
template <> struct ArgumentTraits<int32_t>
{
    static constexpr const char* kName = "int";
    static int32_t Decode(const boost::any& v) { return Int32FromAny(v); }
};
template <> struct ArgumentTraits<uint32_t>
{
    static constexpr const char* kName = "unsigned int";
    static uint32_t Decode(const boost::any& v) { return UInt32FromAny(v); }
};
template <> struct ArgumentTraits<uint64_t>
{
    // Spelled as ValueKindName spells the same type, so the expected and found halves of a text
    // can be compared.
    static constexpr const char* kName = "unsigned __int64";
    static uint64_t Decode(const boost::any& v) { return UInt64FromAny(v); }
};
template <> struct ArgumentTraits<bool>
{
    static constexpr const char* kName = "bool";
    static bool Decode(const boost::any& v) { return BoolFromAny(v); }
};
template <> struct ArgumentTraits<tarncore::utility::Guid>
{
    static constexpr const char* kName = "class tarncore::utility::Guid";
    static tarncore::utility::Guid Decode(const boost::any& v) { return GuidFromAny(v); }
};
template <> struct ArgumentTraits<tarncore::utility::UTF16String>
{
    // The pieces join into one string, so the space that ends the first piece is part of the name.
    static constexpr const char* kName =
        "class std::basic_string<unsigned short,struct std::char_traits<unsigned short>,class "
        "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned short> >";
    static tarncore::utility::UTF16String Decode(const boost::any& v) { return UTF16StringFromAny(v); }
};
template <> struct ArgumentTraits<tarnmediatypes::PixelFormat>
{
    static constexpr const char* kName = "struct tarnmediatypes::PixelFormat";
    static tarnmediatypes::PixelFormat Decode(const boost::any& v) { return PixelFormatFromAny(v); }
};
// For this and the other record types a failure anywhere inside the record is reported against the
// whole argument: the text carries the record's name, not the field that failed to decode.
template <> struct ArgumentTraits<QTCodecChunkingInfoRequest>
{
    static constexpr const char* kName = "struct KestrelServer::QTCodecChunkingInfoRequest";
    static QTCodecChunkingInfoRequest Decode(const boost::any& v) { return QTCodecChunkingInfoRequestFromAny(v); }
};
template <> struct ArgumentTraits<QTStartExportData>
{
    static constexpr const char* kName = "struct KestrelServer::QTStartExportData";
    static QTStartExportData Decode(const boost::any& v) { return QTStartExportDataFromAny(v); }
};
template <> struct ArgumentTraits<TrimMovieParams>
{
    static constexpr const char* kName = "struct KestrelServer::TrimMovieParams";
    static TrimMovieParams Decode(const boost::any& v) { return TrimMovieParamsFromAny(v); }
};
template <> struct ArgumentTraits<KestrelConvertCodecSettingsData>
{
    static constexpr const char* kName = "struct KestrelServer::KestrelConvertCodecSettingsData";
    static KestrelConvertCodecSettingsData Decode(const boost::any& v)
    {
        return KestrelConvertCodecSettingsDataFromAny(v);
    }
};
template <> struct ArgumentTraits<KestrelVideoCodecDialogData>
{
    static constexpr const char* kName = "struct KestrelServer::KestrelVideoCodecDialogData";
    static KestrelVideoCodecDialogData Decode(const boost::any& v) { return KestrelVideoCodecDialogDataFromAny(v); }
};

// The name of the kind of value an argument holds ("void" for no value).
const char* ValueKindName(const boost::any& value);
} // namespace KestrelServer
