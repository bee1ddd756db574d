/*
 * Opens a movie from a path and works out what the importer needs to know about its tracks.
 * OpenMovieFromPath normalises the path, wraps it in a data reference and makes the movie from
 * that. ScanMovieTracks walks an open movie's tracks to pick the video track, collect the audible
 * sound tracks, switch off certain others and derive a time scale. ProbeV210Support needs no movie
 * and keeps its first answer. Some outputs are only set to true or appended to, so callers must
 * initialise them.
 */
#include "import/MovieOpening.h"

#include "Plinth/PathUtils.h"
#include "QuickTime/QDOffscreen.h"

#include <algorithm>

namespace QTSpecific
{
using tarncore::utility::UTF16String;

namespace
{
constexpr int32_t kMinimumMovieTimeScale = 600;

// Unpaired surrogates cannot become a path.
bool WellFormed(const UTF16String& text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF)
        {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
        else if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
    }
    return true;
}

struct V210Probe
{
    bool probed = false;
    bool supported = false;
};
V210Probe gV210;
} // namespace

// Matches anywhere in the extension, so "3gp2" counts as well as "3gp". Only ASCII capitals are
// lowered first, which is enough for these names.
bool IsMpeg4FamilyPath(const UTF16String& path)
{
    UTF16String extension = Plinth::PathUtils::GetExtensionPart(path);
    for (char16_t& c : extension)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    for (const char16_t* family : {u"mp4", u"3gp", u"3g2"})
        if (extension.find(family) != UTF16String::npos)
            return true;
    return false;
}

OSErr OpenMovieFromPath(const UTF16String& path, Movie& outMovie, bool& notMpeg4Family, Handle* outDataRef,
                        OSType* outDataRefType)
{
    UTF16String p = Plinth::PathUtils::ToNormalizedPath(path);
    if (Plinth::PathUtils::IsNormalizedPath(p))
        p = Plinth::PathUtils::Win::StripUNC(p);
    if (!WellFormed(p))
        return -1;

    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    OSErr err = QTNewDataReferenceFromFullPath(tarncore::utility::UTF16to8(p).c_str(),
                                               kQTNativeDefaultPathStyle, 0, &dataRef, &dataRefType);
    if (err == noErr)
    {
        Movie movie = nullptr;
        // The flag keeps QuickTime from asking the user to locate media files it cannot find.
        err = NewMovieFromDataRef(&movie, short(newMovieDontAskUnresolvedDataRefs), nullptr, dataRef,
                                  dataRefType);
        if (err == noErr)
        {
            // Set but never cleared here, so the caller's starting value stands for MPEG-4 family
            // files and for failed opens.
            if (!IsMpeg4FamilyPath(p))
                notMpeg4Family = true;
            outMovie = movie;
            if (outDataRef && outDataRefType)
            {
                *outDataRef = dataRef;
                *outDataRefType = dataRefType;
                // The caller now owns the handle; clearing the local keeps the disposal below from
                // freeing it. Unless both output pointers are given, the handle is disposed of
                // here.
                dataRef = nullptr;
            }
        }
        else if (movie)
            DisposeMovie(movie);
        if (dataRef)
            DisposeHandle(dataRef);
    }
    // Paths are POSIX paths here, so there is no second way in through a file-system record.
    return err;
}

// Doubling keeps every tick of the original scale a whole number of new ticks: 24 becomes 768, 25
// becomes 800, and 2997 stays as it is. Zero, meaning no video scale was found, stays zero.
int32_t ChooseMovieTimeScale(int32_t largestVideoScale)
{
    int32_t scale = largestVideoScale;
    while (scale > 0 && scale < kMinimumMovieTimeScale)
        scale *= 2;
    return scale;
}

void ScanMovieTracks(Movie movie, int32_t& outWidth, int32_t& outHeight, int32_t& outVideoTrackIndex,
                     std::vector<int32_t>& inOutSoundTracks, int32_t& outMovieTimeScale, bool& hasMPEG,
                     std::vector<int32_t>& outSwitchedOff)
{
    StopMovie(movie);
    outWidth = 0;
    outHeight = 0;
    outVideoTrackIndex = 0;
    outMovieTimeScale = 0;
    outSwitchedOff.clear();
    int32_t largestVideoScale = 0;

    long count = GetMovieTrackCount(movie);
    // QuickTime numbers tracks from 1, which leaves 0 free to mean that no video track was found.
    for (long i = 1; i <= count; ++i)
    {
        Track track = GetMovieIndTrack(movie, i);
        Media media = GetTrackMedia(track);
        OSType type = 0;
        GetMediaHandlerDescription(media, &type, nullptr, nullptr);
        switch (type)
        {
        // Recorded by index, so the caller can tell which tracks were disabled by this scan.
        case SpriteMediaType:
            SetTrackEnabled(track, false);
            outSwitchedOff.push_back(int32_t(i));
            break;
        case MPEGMediaType:
            // A program stream's pictures; its sound comes in sound tracks of their own, which are heard.
            if (outVideoTrackIndex == 0)
                outVideoTrackIndex = int32_t(i);
            hasMPEG = true;
            break;
        case SoundMediaType:
            if (GetTrackEnabled(track) && GetTrackVolume(track) != 0)
                inOutSoundTracks.push_back(int32_t(i));
            break;
        case TextMediaType:
        {
            // Chapter lists are switched off only when the video track comes before them.
            Track video = outVideoTrackIndex ? GetMovieIndTrack(movie, outVideoTrackIndex) : nullptr;
            if (video && GetTrackReference(video, kTrackReferenceChapterList, 1))
            {
                SetTrackEnabled(track, false);
                outSwitchedOff.push_back(int32_t(i));
            }
            break;
        }
        case VideoMediaType:
            if (GetTrackEnabled(track) && outVideoTrackIndex == 0)
                outVideoTrackIndex = int32_t(i);
            // Disabled video tracks count towards the scale too, although they cannot become the
            // video track.
            largestVideoScale = std::max<int32_t>(largestVideoScale, GetMediaTimeScale(media));
            break;
        default:
            break;
        }
    }
    outMovieTimeScale = ChooseMovieTimeScale(largestVideoScale);

    Rect box;
    GetMovieBox(movie, &box);
    outWidth = int32_t(box.right) - box.left;
    outHeight = int32_t(box.bottom) - box.top;
}

bool ProbeV210Support()
{
    if (!gV210.probed)
    {
        GWorldPtr world = nullptr;
        Rect bounds;
        bounds.top = 0;
        bounds.left = 0;
        bounds.bottom = 10;
        bounds.right = 10;
        OSErr err = QTNewGWorld(&world, k10BitYUV422PixelFormat, &bounds, nullptr, nullptr, 0);
        if (world)
        {
            gV210.supported = err == noErr;
            DisposeGWorld(world);
        }
        // Set after a failure as well, so the trial 10 by 10 world is requested only once.
        gV210.probed = true;
    }
    return gV210.supported;
}
} // namespace QTSpecific
