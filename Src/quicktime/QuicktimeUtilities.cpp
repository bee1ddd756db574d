/*
 * Starts and stops QuickTime, keeps its presence, version and flush interval in process-wide
 * variables, and answers queries about them. StartUpQuicktime has to succeed before the catalogue
 * queries can gather anything; until then they reply with empty lists. The extension list is drawn
 * from the MIME lists of the movie importers and cached, while the codec list is enumerated anew
 * for each request.
 */
#include "quicktime/QuicktimeUtilities.h"

#include "Plinth/Plinth.h"
#include "QuickTime/Components.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "QuickTime/QTAtoms.h"
#include "QuickTime/QTML.h"
#include "protocol/ValueTreeIO.h"
#include "quicktime/QTGammaRules.h"
#include "quicktime/StringTokenizer.h"
#include "tarncore/Debug.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>

namespace KestrelServer
{
namespace
{
using tarncore::utility::UTF16String;

// Touched only on the main thread.
bool gQuicktimePresent = false;
uint32_t gQuicktimeVersion = 0;
int32_t gFlushInterval = 0;

std::vector<ImportableFileExtensionItem>& ExtensionCache()
{
    static std::vector<ImportableFileExtensionItem> cache;
    return cache;
}

constexpr long kMinimumQuickTimeVersion = 0x0700;
constexpr OSType kXvidImporterManufacturer = FOUR_CHAR_CODE("Rafz");

OSErr LoadAndInitializeQTML()
{
    // There are no structured exceptions here; a C++ exception out of the loader counts as the failed
    // initialisation it stands for.
    try
    {
        QTLoadLibrary("QTCF.dll");
        return InitializeQTML(kInitializeQTMLUseGDIFlag);
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

// Leaves QTML initialised when it returns true, and StartUpQuicktime builds on that. Once
// initialisation has succeeded, each refusal undoes it with TerminateQTML, so the two calls stay
// paired.
bool IsQuicktimeInstalled()
{
    if (LoadAndInitializeQTML() != noErr)
        return false;

    ComponentDescription graphicsExporter{GraphicsExporterComponentType, 0, 0, 0, 1};
    if (!FindNextComponent(nullptr, &graphicsExporter))
    {
        TerminateQTML();
        return false;
    }

    // The part compared is the upper 16 bits: 0x07168000 shifts down to 0x0716, which passes the
    // minimum of 0x0700. Starting from 0 makes a failed query that writes nothing count as too
    // old.
    long version = 0;
    if (Gestalt(gestaltQuickTime, &version) == noErr)
        version >>= 16;
    if (int32_t(version) < kMinimumQuickTimeVersion)
    {
        TerminateQTML();
        return false;
    }
    return true;
}

// The atom's bytes as text; false when the copy fails or holds nothing.
bool CopyAtomText(QTAtomContainer container, QTAtom atom, UTF16String& outText)
{
    Handle data = NewHandle(0);
    if (!data)
        return false;
    bool ok = QTCopyAtomDataToHandle(container, atom, data) == noErr && GetHandleSize(data) > 0;
    if (ok)
    {
        // The length comes from the handle, as the atom's data need not end in a zero byte. Data
        // that begins with a zero byte still counts as success, with empty text.
        std::string bytes(*data, size_t(GetHandleSize(data)));
        // The text ends at its first zero byte, as a terminated string would.
        bytes = bytes.substr(0, bytes.find('\0'));
        outText = Plinth::MakeString(bytes);
    }
    DisposeHandle(data);
    return ok;
}

void AddImporterExtensions(QTAtomContainer mimeList, std::map<UTF16String, UTF16String>& seen,
                           std::vector<ImportableFileExtensionItem>& list)
{
    short count = QTCountChildrenOfType(mimeList, kParentAtomIsContainer, kMimeInfoFileExtensionTag);
    // Atom indexes start at 1. The extension, description and MIME type of the same index belong
    // together, so an index that lacks one of them is skipped whole.
    for (short i = 1; i <= count; ++i)
    {
        QTAtom extensionAtom =
            QTFindChildByIndex(mimeList, kParentAtomIsContainer, kMimeInfoFileExtensionTag, i, nullptr);
        QTAtom descriptionAtom =
            QTFindChildByIndex(mimeList, kParentAtomIsContainer, kMimeInfoDescriptionTag, i, nullptr);
        QTAtom mimeAtom =
            QTFindChildByIndex(mimeList, kParentAtomIsContainer, kMimeInfoMimeTypeTag, i, nullptr);
        if (!extensionAtom || !descriptionAtom || !mimeAtom)
            continue;
        UTF16String extensions, description, mimeType;
        if (!CopyAtomText(mimeList, extensionAtom, extensions) ||
            !CopyAtomText(mimeList, descriptionAtom, description) ||
            !CopyAtomText(mimeList, mimeAtom, mimeType))
            continue;

        StringTokenizer mimeTokens(mimeType, u"/");
        // Only the part before the slash counts: video/mp4 passes, audio/mpeg does not.
        if (mimeTokens.NextToken() != u"video")
            continue;

        StringTokenizer extensionTokens(extensions, u",");
        while (extensionTokens.HasMoreTokens())
        {
            UTF16String extension = extensionTokens.NextToken();
            // emplace refuses a key it already holds, and seen is shared by all importers of one
            // build, so the first to name an extension supplies its description. The comparison is
            // exact: AVI and avi become two entries.
            if (seen.emplace(extension, description).second)
                list.push_back(ImportableFileExtensionItem{extension, description});
        }
    }
}
} // namespace

bool StartUpQuicktime()
{
    if (!IsQuicktimeInstalled())
    {
        gQuicktimePresent = false;
        return false;
    }
    // The Movie Toolbox needs QTML running, so it is entered second; if that fails, QTML is taken
    // down again.
    if (EnterMovies() != noErr)
    {
        TerminateQTML();
        gQuicktimePresent = false;
        return false;
    }
    long version = 0;
    if (Gestalt(gestaltQuickTime, &version) != noErr)
    {
        TerminateQTML();
        gQuicktimePresent = false;
        return false;
    }
    gQuicktimeVersion = uint32_t(version) >> 16;
    gQuicktimePresent = true;
    // The importer's gamma rules are built now rather than at the first import, so the rules file is in
    // place and the console has qt.listgamma from the start.
    GetQTGammaRules();
    return true;
}

void ShutDownQuicktime()
{
    if (!gQuicktimePresent)
        return;
    // The reverse of the start-up order, because the Movie Toolbox runs on top of QTML.
    ExitMovies();
    TerminateQTML();
}

bool IsQuicktimePresent()
{
    return gQuicktimePresent;
}
uint32_t GetQuicktimeVersion()
{
    return gQuicktimeVersion;
}
int32_t GetQTFlushInterval()
{
    return gFlushInterval;
}

void IsQuicktimePresentBody(tarnmarshal::Responder responder)
{
    SendReplyValue(responder, gQuicktimePresent);
}

void SetQTFlushIntervalBody(int32_t interval)
{
    gFlushInterval = interval;
}

void GetQuicktimeImportCodecsBody(tarnmarshal::Responder responder)
{
    std::vector<uint32_t> codecs;
    if (gQuicktimePresent)
    {
        // Flags of 0 under the mask cmpIsMissing select components whose missing bit is clear.
        ComponentDescription looking{decompressorComponentType, 0, 0, 0, cmpIsMissing};
        for (Component component = FindNextComponent(nullptr, &looking); component;
             component = FindNextComponent(component, &looking))
        {
            ComponentDescription description{};
            if (GetComponentInfo(component, &description, nullptr, nullptr, nullptr) != noErr)
                continue;
            if (description.componentFlags & cmpIsMissing)
                continue;
            codecs.push_back(description.componentSubType);
        }
        codecs.erase(std::unique(codecs.begin(), codecs.end()), codecs.end());
    }
    SendReplyValue(responder, codecs);
}

void BuildImportableFileExtensionList(std::vector<ImportableFileExtensionItem>& list)
{
    static tarncore::debug::TraceCategory xvidTrace("!");
    // Covers this call only and knows nothing of entries already in list, so a second call with
    // the same list would append the extensions again.
    std::map<UTF16String, UTF16String> seen;
    // The same bits serve as flags and mask, so an importer must have both: it imports files and
    // offers the MIME list asked for below.
    ComponentDescription looking{MovieImportType, 0, 0, canMovieImportFiles | hasMovieImportMIMEList,
                                 canMovieImportFiles | hasMovieImportMIMEList};
    for (Component component = FindNextComponent(nullptr, &looking); component;
         component = FindNextComponent(component, &looking))
    {
        ComponentDescription description{};
        Handle name = NewHandle(0);
        OSErr err = GetComponentInfo(component, &description, name, nullptr, nullptr);
        DisposeHandle(name);
        if (err != noErr)
            continue;
        if (description.componentManufacturer == kXvidImporterManufacturer)
        {
            xvidTrace.Trace(
                "Xvid Importer component detected! This component causes a set of AVI files to fail "
                "to import on MacOS.");
            continue;
        }
        ComponentInstance importer = OpenComponent(component);
        if (!importer)
            continue;
        QTAtomContainer mimeList = nullptr;
        ComponentResult result = MovieImportGetMIMETypeList(importer, &mimeList);
        // The MIME list is a container of its own that this function must dispose of, so the
        // importer can be closed before the list is read.
        CloseComponent(importer);
        if (result != noErr || !mimeList)
        {
            if (mimeList)
                QTDisposeAtomContainer(mimeList);
            continue;
        }
        AddImporterExtensions(mimeList, seen, list);
        QTDisposeAtomContainer(mimeList);
    }
}

void GetImportableFileExtensionsBody(tarnmarshal::Responder responder)
{
    std::vector<ImportableFileExtensionItem>& cache = ExtensionCache();
    // An empty cache means not built yet, so a search that found nothing is repeated at the next
    // request. A filled cache is not refreshed, even if importers are installed later.
    if (gQuicktimePresent && cache.empty())
        BuildImportableFileExtensionList(cache);
    SendReplyValue(responder, cache);
}

void ResetQuicktimeStateForTesting()
{
    gQuicktimePresent = false;
    gQuicktimeVersion = 0;
    gFlushInterval = 0;
    // Without this, the next request would still reply with the old list, since the cache is sent
    // whether or not QuickTime is present.
    ExtensionCache().clear();
}
} // namespace KestrelServer
