/*
 * Prints a source's atoms as indented text, from the top level down, and returns the first error
 * printed.
 */
#include "QuickTime/MovieFile/AtomDump.h"

#include "AtomKinds.h"

namespace QTFile
{

using namespace detail;

MovieFileError DumpAtoms(const ByteSource& source, std::ostream& out)
{
    DumpScope scope;
    scope.source = &source;
    scope.out = &out;
    MovieFileError error = ForEachAtom(source, 0, source.Size(), true, 0,
                                       [&](const AtomHeader& header)
                                       {
                                           DumpAtom(scope, AtomRef{&source, header, 0, 0});
                                           return MovieFileError{};
                                       });
    // DumpAtom has already printed errors found inside atoms; only a top-level header that cannot
    // be read arrives here.
    if (!error.Ok())
        scope.ErrorLine(0, error);
    return scope.firstError;
}

} // namespace QTFile
