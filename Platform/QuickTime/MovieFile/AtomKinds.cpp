/*
 * Reads and dumps atoms through one table keyed by parent and type. ReadChildren walks a parent's
 * atoms and hands known ones to their kind's read function, stopping at the first error. DumpAtom
 * prints an atom's line and then calls the kind's children function, which can come back through
 * DumpChildren for the next level. Dump errors are printed in place and the first is kept in
 * DumpScope, so one bad atom does not hide its siblings. The helpers before the table load
 * payloads, build errors and format field values.
 */
#include "AtomKinds.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace QTFile::detail
{

MovieFileError LoadPayload(const AtomRef& atom, std::vector<uint8_t>& out)
{
    uint64_t size = atom.header.PayloadSize();
    // Checked before the resize, so a false size in the file cannot ask for a huge allocation. The
    // limit itself, 268435456 bytes, is still accepted.
    if (size > kMaxLoadedAtomBytes)
        return Bad(atom, MovieFileErrorKind::AtomTooLarge,
                   std::to_string(size) + " bytes, at most " + std::to_string(kMaxLoadedAtomBytes) +
                       " are read");
    out.resize(size_t(size));
    // An empty payload succeeds without a read; data() of an empty vector may be null.
    if (size != 0 && !atom.source->Read(atom.header.PayloadOffset(), out.data(), size_t(size)))
        return Bad(atom, MovieFileErrorKind::ReadFailed, "payload of " + std::to_string(size) + " bytes");
    return {};
}

MovieFileError Truncated(const AtomRef& atom, const char* what)
{
    return MovieFileError::Make(MovieFileErrorKind::FieldTruncated, atom.header.type, atom.header.offset,
                                std::string(what) + ", payload of " +
                                    std::to_string(atom.header.PayloadSize()) + " bytes");
}

MovieFileError Bad(const AtomRef& atom, MovieFileErrorKind kind, std::string detail)
{
    return MovieFileError::Make(kind, atom.header.type, atom.header.offset, std::move(detail));
}

MovieFileError VersionedHeaderEnd(bool complete, const AtomRef& atom, const char* what, uint8_t version)
{
    // Truncation comes first: a ByteCursor that ran out yields zeros, so the version may not have
    // come from the file at all.
    if (!complete)
        return Truncated(atom, what);
    if (version > 1)
        return Bad(atom, MovieFileErrorKind::BadValue, "version " + std::to_string(version));
    return {};
}

// ---- field text ----

namespace
{
std::string Escaped(const std::string& value)
{
    std::string out = "\"";
    for (unsigned char c : value)
    {
        // Quotes and backslashes are escaped, and bytes outside printable ASCII become hex, so a
        // newline prints as \x0a and the value stays on its one line.
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += char(c);
        }
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
        {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out + "\"";
}

std::string FixedText(int64_t value, int fractionBits)
{
    char buffer[48];
    // With 16 fraction bits, 0x00018000 is 98304 / 65536, printed as 1.5000 and trimmed to 1.5
    // below.
    std::snprintf(buffer, sizeof buffer, "%.4f", double(value) / double(int64_t(1) << fractionBits));
    std::string text = buffer;
    // The decimal point stops this loop, so 100.0000 loses its decimals but keeps the zeros of
    // 100.
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // A tiny negative such as -1 / 65536 rounds to -0.0000 and is trimmed to -0.
    if (text == "-0")
        text = "0";
    return text;
}
} // namespace

void FieldText::Unsigned(const char* name, uint64_t value)
{
    mText += std::string(" ") + name + "=" + std::to_string(value);
}

void FieldText::Signed(const char* name, int64_t value)
{
    mText += std::string(" ") + name + "=" + std::to_string(value);
}

void FieldText::Hex(const char* name, uint64_t value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    mText += std::string(" ") + name + "=" + buffer;
}

void FieldText::Fixed16(const char* name, int32_t value)
{
    mText += std::string(" ") + name + "=" + FixedText(value, 16);
}

void FieldText::UFixed16(const char* name, uint32_t value)
{
    // Widened before formatting so that the top bit is not taken for a sign: 48000 is stored as
    // 0xBB800000, which would be negative as an int32_t.
    mText += std::string(" ") + name + "=" + FixedText(int64_t(value), 16);
}

void FieldText::Real(const char* name, double value)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    mText += std::string(" ") + name + "=" + buffer;
}

void FieldText::Fixed8(const char* name, int16_t value)
{
    mText += std::string(" ") + name + "=" + FixedText(value, 8);
}

void FieldText::Code(const char* name, FourCC value)
{
    mText += std::string(" ") + name + "='" + FourCCText(value) + "'";
}

void FieldText::Text(const char* name, const std::string& value)
{
    mText += std::string(" ") + name + "=" + Escaped(value);
}

void FieldText::Matrix(const char* name, const QTFile::Matrix& value)
{
    std::string text;
    for (size_t i = 0; i < value.values.size(); ++i)
    {
        // u, v and w (the third column) are 2.30; the rest 16.16.
        int bits = (i % 3 == 2) ? 30 : 16;
        text += (i == 0 ? "" : " ") + FixedText(value.values[i], bits);
    }
    // An identity matrix prints as [1 0 0 0 1 0 0 0 1]; its last 1 is stored as 0x40000000, the
    // others as 0x00010000.
    mText += std::string(" ") + name + "=[" + text + "]";
}

void FieldText::Raw(const std::string& text)
{
    // Added as it is, so the caller supplies any leading space.
    mText += text;
}

// ---- dump lines ----

void DumpScope::Line(int depth, const std::string& text)
{
    *out << std::string(size_t(depth) * 2, ' ') << text << '\n';
}

void DumpScope::AtomLine(int depth, const AtomHeader& header, const FieldText& fields)
{
    std::string text = "'" + FourCCText(header.type) + "' @" + std::to_string(header.offset) +
                       " size=" + std::to_string(header.size);
    if (header.extendedSize)
        text += " (64-bit size)";
    if (header.toEndOfFile)
        text += " (to end of file)";
    Line(depth, text + fields.Str());
}

void DumpScope::ErrorLine(int depth, const MovieFileError& error)
{
    Line(depth, "error: " + error.Message());
    // Later errors are printed but do not replace the first, which DumpAtoms returns.
    if (firstError.Ok())
        firstError = error;
}

// ---- the table ----

const AtomKind* FindAtomKind(FourCC parent, FourCC type)
{
    // Built once, on first use. It holds pointers into the areas' vectors, so those must outlive
    // it and must not be resized afterwards. If two kinds share a key, emplace keeps the earlier
    // one.
    static const std::map<std::pair<FourCC, FourCC>, const AtomKind*> table = []
    {
        std::map<std::pair<FourCC, FourCC>, const AtomKind*> byKey;
        for (const std::vector<AtomKind>* area : {&MovieAtomKinds(), &TrackAtomKinds(), &MediaAtomKinds(),
                                                  &SampleTableAtomKinds(), &FragmentAtomKinds()})
            for (const AtomKind& kind : *area)
                byKey.emplace(std::make_pair(kind.parent, kind.type), &kind);
        return byKey;
    }();
    // The parent is part of the key, so one type can have different kinds in different containers;
    // parent 0 is the top level.
    auto found = table.find({parent, type});
    return found == table.end() ? nullptr : found->second;
}

// ---- walking ----

namespace
{
MovieFileError ChildRegion(const AtomRef& parent, uint64_t skip, uint64_t& begin)
{
    // Without this check, begin would lie past the parent's end, and the walk would find no
    // children instead of reporting the cut. A payload of 6 bytes with skip 8 fails here.
    if (skip > parent.header.PayloadSize())
        return Truncated(parent, "header before its children");
    // Walks recurse once per level, so this bounds the stack that a deeply nested file can use.
    if (parent.depth + 1 > kMaxAtomDepth)
        return Bad(parent, MovieFileErrorKind::NestingTooDeep,
                   "deeper than " + std::to_string(kMaxAtomDepth));
    begin = parent.header.PayloadOffset() + skip;
    return {};
}
} // namespace

MovieFileError ReadChildren(ReadScope& scope, const AtomRef& parent, uint64_t skip, std::vector<FourCC>* seen)
{
    uint64_t begin = 0;
    MovieFileError region = ChildRegion(parent, skip, begin);
    if (!region.Ok())
        return region;
    std::vector<FourCC> local;
    // Duplicates are tracked even when the caller passes null for seen. Types already in a list
    // passed in count as met.
    std::vector<FourCC>& met = seen ? *seen : local;
    return ForEachAtom(*scope.source, begin, parent.header.End(), false, parent.header.type,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           AtomRef child{scope.source, header, parent.header.type, parent.depth + 1};
                           const AtomKind* kind = FindAtomKind(parent.header.type, header.type);
                           if (!kind)
                               return {};
                           // Only known kinds are remembered, so a run of unknown atoms costs no more
                           // than stepping over them.
                           bool again = std::find(met.begin(), met.end(), header.type) != met.end();
                           if (!again)
                               met.push_back(header.type);
                           // Tested before the read, so a second atom cannot overwrite what the
                           // first put into the model.
                           if (kind->once && again)
                               return Bad(child, MovieFileErrorKind::DuplicateAtom,
                                          "second one in '" + FourCCText(parent.header.type) + "'");
                           return kind->read ? kind->read(scope, child) : MovieFileError{};
                       });
}

MovieFileError RequireChildren(const AtomRef& parent, const std::vector<FourCC>& seen,
                               std::initializer_list<FourCC> required)
{
    // Only the first missing type, in the order of the list, is reported.
    for (FourCC type : required)
        if (std::find(seen.begin(), seen.end(), type) == seen.end())
            return Bad(parent, MovieFileErrorKind::MissingAtom, "no '" + FourCCText(type) + "' inside");
    return {};
}

void DumpAtom(DumpScope& scope, const AtomRef& atom)
{
    const AtomKind* kind = FindAtomKind(atom.parent, atom.header.type);
    FieldText fields;
    MovieFileError fieldError;
    if (kind && kind->fields)
        fieldError = kind->fields(scope, atom, fields);
    // Printed even when the fields failed, so the error line below follows the atom it belongs to,
    // along with any fields already collected.
    scope.AtomLine(atom.depth, atom.header, fields);
    if (!fieldError.Ok())
    {
        scope.ErrorLine(atom.depth + 1, fieldError);
        // What the atom holds is not walked once its own fields are in doubt.
        return;
    }
    if (kind && kind->children)
    {
        MovieFileError childError = kind->children(scope, atom);
        // Printed rather than returned, so the caller goes on with the next sibling.
        if (!childError.Ok())
            scope.ErrorLine(atom.depth + 1, childError);
    }
}

MovieFileError DumpChildren(DumpScope& scope, const AtomRef& parent, uint64_t skip)
{
    uint64_t begin = 0;
    MovieFileError region = ChildRegion(parent, skip, begin);
    if (!region.Ok())
        return region;
    // The callback always succeeds, so only a bad child header ends this walk: without a valid
    // size, the next atom cannot be located. Unlike ReadChildren, it prints unknown and repeated
    // atoms too.
    return ForEachAtom(
        *scope.source, begin, parent.header.End(), false, parent.header.type,
        [&](const AtomHeader& header) -> MovieFileError
        {
            DumpAtom(scope, AtomRef{scope.source, header, parent.header.type, parent.depth + 1});
            return {};
        });
}

} // namespace QTFile::detail
