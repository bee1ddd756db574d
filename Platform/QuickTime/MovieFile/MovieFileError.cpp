/*
 * Turns an error into text for a person. MovieFileErrorKindName maps an error kind to a fixed
 * phrase by searching a table, and MovieFileError::Message puts that phrase after the place of the
 * error and before the optional detail in brackets. Neither changes any state, and the phrases are
 * string literals, so the returned pointers stay valid for the whole run.
 */
#include "QuickTime/MovieFile/MovieFileError.h"

#include <iterator>

namespace QTFile
{

namespace
{
struct KindName
{
    MovieFileErrorKind kind;
    const char* name;
};

constexpr KindName kKindNames[] = {
    {MovieFileErrorKind::None, "no error"},
    {MovieFileErrorKind::FileNotOpened, "file not opened"},
    {MovieFileErrorKind::ReadFailed, "read failed"},
    {MovieFileErrorKind::HeaderTruncated, "atom header truncated"},
    {MovieFileErrorKind::AtomTooSmall, "atom size too small"},
    {MovieFileErrorKind::AtomPastParent, "atom runs past its parent"},
    {MovieFileErrorKind::AtomPastFile, "atom runs past the end of the file"},
    {MovieFileErrorKind::SizeZeroNested, "size 0 below the top level"},
    {MovieFileErrorKind::NestingTooDeep, "atoms nested too deep"},
    {MovieFileErrorKind::AtomTooLarge, "atom too large"},
    {MovieFileErrorKind::MissingAtom, "required atom missing"},
    {MovieFileErrorKind::DuplicateAtom, "atom appears twice"},
    {MovieFileErrorKind::FieldTruncated, "atom too short for its fields"},
    {MovieFileErrorKind::BadValue, "bad value"},
    {MovieFileErrorKind::CountTooLarge, "count larger than the atom holds"},
    {MovieFileErrorKind::CountsDisagree, "sample tables disagree"},
    {MovieFileErrorKind::SampleOutsideFile, "sample outside the file"},
    {MovieFileErrorKind::NoMovie, "no movie atom"},
    {MovieFileErrorKind::Unsupported, "unsupported"},
};
} // namespace

// A linear search is enough for a table this short. A kind added to the enum without a row in
// kKindNames comes out as "unknown error".
const char* MovieFileErrorKindName(MovieFileErrorKind kind)
{
    for (const KindName& entry : kKindNames)
        if (entry.kind == kind)
            return entry.name;
    return "unknown error";
}

std::string MovieFileError::Message() const
{
    if (Ok())
        return "no error";
    std::string text;
    // With no known offset the atom is named as a table, as in "'stsz' table: ", and no number is
    // printed.
    if (atom != 0 && !offsetKnown)
        text = "'" + FourCCText(atom) + "' table: ";
    else if (atom != 0)
        text = "'" + FourCCText(atom) + "' atom at offset " + std::to_string(offset) + ": ";
    else
        text = "at offset " + std::to_string(offset) + ": ";
    text += MovieFileErrorKindName(kind);
    if (!detail.empty())
        text += " (" + detail + ")";
    return text;
}

} // namespace QTFile
