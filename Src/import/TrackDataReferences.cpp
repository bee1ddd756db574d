/*
 * Looks up a track, takes its media's first data reference and converts that to a full path in the
 * platform's native style, leaving the output empty on any failure.
 */
#include "import/TrackDataReferences.h"

#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"

#include <vector>

namespace QTSpecific
{
int32_t TrackDataReferencePath(Movie movie, long trackIndex, tarncore::utility::UTF16String& outPath)
{
    outPath.clear();
    // QuickTime counts tracks from 1, so index 0 asks for track 1.
    Track track = GetMovieIndTrack(movie, trackIndex + 1);
    if (!track)
        return -1;
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    OSErr err = GetMediaDataRef(GetTrackMedia(track), 1, &dataRef, &dataRefType, nullptr);
    if (err != noErr)
        return err;
    CFStringRef path = nullptr;
    err = QTGetDataReferenceFullPathCFString(dataRef, dataRefType, kQTNativeDefaultPathStyle, &path);
    // The handle belongs to this function and is released before the error check, so both outcomes
    // free it.
    DisposeHandle(dataRef);
    if (err != noErr)
        return err;
    std::vector<UniChar> units(size_t(CFStringGetLength(path)));
    if (!units.empty())
        CFStringGetCharacters(path, CFRange{0, CFIndex(units.size())}, units.data());
    outPath.assign(units.begin(), units.end());
    CFRelease(path);
    return 0;
}
} // namespace QTSpecific
