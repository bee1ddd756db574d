#pragma once
// What the export knows about image descriptions: the built-in descriptions of the native formats, the
// hand-made DNxHD pass-through description, the extension writers, the codec-specific extensions every
// encoded description receives, the comparison that decides whether a passed-through sample fits the
// track, and the codec families.
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieToolbox.h"
#include "Pixmill/Pixmill.h"

#include <cstdint>
#include <map>
#include <utility>

namespace KestrelServer::Export
{
class KestrelExport;

constexpr uint32_t kImageDescriptionResourceType = 10000;

bool IsProResCodec(OSType codec);
bool IsDVCodec(OSType codec);
// The uncompressed Y'CbCr layouts written natively: '2vuy' and 'v210'.
bool IsNativeYCbCrCodec(OSType codec);

void LoadImageDescriptionResource(ImageDescriptionHandle& out, int32_t resourceId);
int32_t MakeNativeImageDescription(const KestrelExport& session, ImageDescriptionHandle& out);
int32_t MakeDNxHDImageDescription(const KestrelExport& session, ImageDescriptionHandle& out);

OSErr AddCleanApertureExtension(ImageDescriptionHandle description, int32_t widthN, int32_t widthD, int32_t heightN,
                                int32_t heightD, int32_t horizOffN, int32_t horizOffD, int32_t vertOffN,
                                int32_t vertOffD);
OSErr AddFieldInfoExtension(ImageDescriptionHandle description, int32_t fieldType);
OSErr AddGammaExtension(ImageDescriptionHandle description);
OSErr AddColorExtension(ImageDescriptionHandle description, bool hd, bool pal);
OSErr AddPixelAspectExtension(ImageDescriptionHandle description, int32_t hSpacing, int32_t vSpacing);
void RemoveImageDescriptionExtensions(ImageDescriptionHandle description, OSType type);
// `pictureWidth` is the width of the pictures the export is given, which the pixel aspect is of; a
// description coded narrower (DVCPRO HD) gets the spacing of its own, wider, pixels.
void ApplyCodecDescriptionExtensions(OSType codec, int32_t videoDepth, bool yuv, PM_PixelFormat pmFormat,
                                     int32_t pixelAspectNum, int32_t pixelAspectDen, int32_t pictureWidth,
                                     int32_t fieldType, ImageDescriptionHandle description);
void ReducePixelSpacing(int32_t& hSpacing, int32_t& vSpacing);

// (extension type, 0-based index among that type) -> a new handle with the extension's data; the caller
// disposes the handles (DisposeDescriptionExtensions).
using DescriptionExtensionMap = std::map<std::pair<OSType, long>, Handle>;
void CollectDescriptionExtensions(ImageDescriptionHandle description, DescriptionExtensionMap& out);
void DisposeDescriptionExtensions(DescriptionExtensionMap& map);
bool SameImageDescription(ImageDescriptionHandle a, ImageDescriptionHandle b);
} // namespace KestrelServer::Export
