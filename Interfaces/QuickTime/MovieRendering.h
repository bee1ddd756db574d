#pragma once
// (SetMovieActive and GetMovieActive are declared with the movie audio extraction: movies are always
// active here.)
// Drawing a movie into an offscreen world: the current graphics world, a movie's world, box, time and
// play hints, and the pixel map of a world. MoviesTask draws the picture at the movie's time into its
// world synchronously: every enabled video track with a sample at that time, each through its track and
// movie matrices (placement, scale, mirror images and quarter turns) with the movie box taken to the
// world's bounds, in layer order (lower layers in front, the earlier track in front among equal layers),
// with the quality the play hints ask for. Areas no track covers are black.
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/QDOffscreen.h"

// Play hints.
enum : long
{
    hintsHighQuality = 1L << 8,         // the better scaler
    hintsNoRenderingTimeOut = 1L << 21, // a frame is drawn completely, however long it takes
};

// The gamma level that asks for the pixels in the source's own gamma.
constexpr Fixed kQTUseSourceGammaLevel = -1;

// The current graphics world; null when none was set.
void GetGWorld(CGrafPtr* port, GDHandle* gdh);
void SetGWorld(CGrafPtr port, GDHandle gdh);
GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld);
PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld);

Boolean LockPixels(PixMapHandle pm);
void UnlockPixels(PixMapHandle pm);
// Null for a pixel map that is not a live world's.
Ptr GetPixBaseAddr(PixMapHandle pm);
long QTGetPixMapHandleRowBytes(PixMapHandle pm);
OSType QTGetPixMapHandlePixelFormat(PixMapHandle pm);
void GetPixBounds(PixMapHandle pm, Rect* bounds);
// The gamma level asked for, and the level the world's pixels have. The renderer does not transform
// gamma: the pixels keep the decoder's (the source's) gamma and the world reports the level asked for.
OSErr QTSetPixMapHandleRequestedGammaLevel(PixMapHandle pm, Fixed level);
Fixed QTGetPixMapHandleGammaLevel(PixMapHandle pm);

// The world the movie draws into (null: none). The movie keeps no reference: a world disposed while set
// is never drawn into.
void SetMovieGWorld(Movie theMovie, GWorldPtr world, GDHandle gdh);
void GetMovieGWorld(Movie theMovie, GWorldPtr* world, GDHandle* gdh);
Fixed GetMovieRate(Movie theMovie);
void SetMovieTimeValue(Movie theMovie, TimeValue newTime);
TimeValue GetMovieTimeValue(Movie theMovie);
void SetMoviePlayHints(Movie theMovie, long flags, long flagsMask);
long GetMoviePlayHints(Movie theMovie);
void SetTrackMatrix(Track theTrack, const MatrixRecord* matrix);
// Draws an active movie's picture at its time into its world; the movies error says why it could not.
void MoviesTask(Movie theMovie, long maxMilliSecToUse);
