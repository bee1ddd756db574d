#include "quicktime/CodecSettings.h"

#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/QTAtoms.h"
#include "QuickTime/QuickDraw.h"
#include "QuickTime/QuickTimeComponents.h"
#include "Windows/Windows.h"
#include "protocol/ValueTreeIO.h"
#include "tarncore/Threads.h"

#include <vector>

namespace KestrelServer
{
namespace
{
// Touched only on the main thread.
uint32_t gDialogThreadId = 0;
bool gBringToFrontPending = false;

LC::BinaryData HandleBytes(Handle h)
{
    Size size = GetHandleSize(h);
    if (MemError() != noErr || size <= 0)
        return LC::BinaryData();
    return LC::BinaryData(*h, size_t(size));
}

BOOL CollectWindow(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return 1;
}
} // namespace

void DisplayVideoCodecPrefsDialogBody(tarnmarshal::Responder responder, KestrelVideoCodecDialogData data)
{
    gDialogThreadId = tarncore::threads::GetCurrentThreadID();
    KestrelVideoCodecDialogData reply;
    LC::BinaryData settings = data.mVideoCodecPrivateData;
    bool changed = RunVideoCodecSettingsDialog(OSType(data.mVideoCodecFourCC), settings);
    reply.mWasCancelled = !changed;
    reply.mVideoCodecPrivateData = changed ? settings : data.mVideoCodecPrivateData;
    SendReplyValue(responder, reply);
}

bool RunVideoCodecSettingsDialog(OSType codec, LC::BinaryData& settings)
{
    Handle handle = NewHandle(0);
    if (!handle)
        return false;
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, codec);
    if (!compressor)
    {
        DisposeHandle(handle);
        return false;
    }
    bool result = true;
    LC::BinaryData starting;
    if (settings.IsEmpty())
    {
        ComponentResult got = ImageCodecGetSettings(compressor, handle);
        starting = HandleBytes(handle);
        if (got == noErr)
            ImageCodecSetSettings(compressor, handle);
    }
    else
    {
        starting = settings;
        SetHandleSize(handle, Size(settings.GetSize()));
        if (MemError() == noErr)
        {
            BlockMove(settings.GetData(), *handle, Size(settings.GetSize()));
            ImageCodecSetSettings(compressor, handle);
        }
    }

    gBringToFrontPending = true;
    Rect where;
    GetCodecDialogRect(where);
    if (ImageCodecRequestSettings(compressor, handle, &where, CodecDialogFilter) != noErr)
        result = false;
    else
    {
        LC::BinaryData chosen = HandleBytes(handle);
        if (!chosen.IsEmpty())
        {
            if (chosen == starting)
                result = false; // confirming what was there counts as cancelling
            else
                settings = chosen;
        }
    }
    CloseComponent(compressor);
    DisposeHandle(handle);
    return result;
}

void GetCodecDialogRect(Rect& outRect)
{
    GrafPtr port = nullptr;
    GetPort(&port);
    if (!port)
    {
        SetRect(&outRect, 100, 100, 300, 300);
        return;
    }
    GetPortBounds(port, &outRect);
    Point topLeft{outRect.top, outRect.left};
    Point bottomRight{outRect.bottom, outRect.right};
    LocalToGlobal(&topLeft);
    LocalToGlobal(&bottomRight);
    SetRect(&outRect, topLeft.h, topLeft.v, bottomRight.h, bottomRight.v);
}

Boolean CodecDialogFilter(DialogRef, EventRecord*, short*)
{
    if (gBringToFrontPending)
    {
        gBringToFrontPending = false;
        BringDialogThreadWindowsToFront();
    }
    return false;
}

void BringVideoCodecDialogToForegroundBody()
{
    BringDialogThreadWindowsToFront();
}

void BringDialogThreadWindowsToFront()
{
    std::vector<HWND> windows;
    if (!EnumThreadWindows(gDialogThreadId, CollectWindow, reinterpret_cast<LPARAM>(&windows)) ||
        windows.empty())
        return;
    if (!SetForegroundWindow(windows.front()))
        (void)GetLastError(); // nothing to tell the client
}

void ConvertQTAtomContainerSettingsToCodecSettingsBody(tarnmarshal::Responder responder,
                                                       KestrelConvertCodecSettingsData data)
{
    KestrelConvertCodecSettingsData reply = data;
    if (!data.mInIsVideoCodec)
    {
        reply.mOutConvertSettingsResultCode = kConvertSettingsNotVideo;
        SendReplyValue(responder, reply);
        return;
    }
    // Every failure from here on answers "failed", whatever code the request carried.
    reply.mOutConvertSettingsResultCode = kConvertSettingsFailed;
    if (data.mInQTAtomContainer.IsEmpty())
    {
        SendReplyValue(responder, reply);
        return;
    }
    ComponentInstance standard = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    if (!standard)
    {
        reply.mOutConvertSettingsResultCode = kConvertSettingsNotVideo;
        SendReplyValue(responder, reply);
        return;
    }
    Handle container = nullptr;
    if (PtrToHand(data.mInQTAtomContainer.GetData(), &container, Size(data.mInQTAtomContainer.GetSize())) ==
            noErr &&
        container)
    {
        if (SCSetSettingsFromAtomContainer(standard, container) == noErr)
        {
            Handle codecSettings = NewHandle(0);
            if (codecSettings)
            {
                if (SCGetInfo(standard, scCodecSettingsType, &codecSettings) == noErr)
                {
                    LC::BinaryData bytes = HandleBytes(codecSettings);
                    if (!bytes.IsEmpty())
                    {
                        reply.mOutCodecSettings = bytes;
                        reply.mOutConvertSettingsResultCode = kConvertSettingsConverted;
                    }
                }
                DisposeHandle(codecSettings);
            }
        }
        QTDisposeAtomContainer(container);
    }
    CloseComponent(standard);
    SendReplyValue(responder, reply);
}
} // namespace KestrelServer
