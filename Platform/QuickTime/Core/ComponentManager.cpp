// The Component Manager over one registry. The machine's registry is built once, on first use, from the
// codecs this machine's libavcodec has: a decompressor ('imdc') for each code with a decoder, a compressor
// ('imco') for each code with an encoder, and the graphics exporter ('grex'). Movie importers ('eat ')
// are added by the layers that can open their files.
#include "Core/ImageCodecs.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "QuickTime/QuickTimeComponents.h"
#include "Core/Registry.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace QTLayer
{
namespace
{
// Our components' manufacturer code.
constexpr OSType kLayerManufacturer = FOUR_CHAR_CODE("Kstl");

using RecordList = std::vector<std::unique_ptr<ComponentRecord>>;

// All state of the Component Manager, guarded by one mutex. It is recursive because
// OpenADefaultComponent holds it while calling FindNextComponent and OpenAComponent, which lock it
// again.
struct Registry
{
    std::recursive_mutex mutex;
    bool machineBuilt = false;
    // Callers hold the bare address of a record as their Component, so records are allocated one
    // by one: the vector can grow without moving them.
    RecordList machine;
    RecordList fake;
    bool useFake = false;
    // Records of replaced tables stay allocated so a stale pointer never reaches freed memory.
    std::vector<RecordList> retired;
    // The open instances, whichever table their component came from. A handle from a caller is
    // looked up here by address before it is read.
    std::unordered_set<ComponentInstanceRecord*> instances;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

long CodecVersion()
{
    // libavcodec packs its version as major, minor and micro, one byte for the last two: 60.31.102
    // is 0x3C1F66. The mask keeps three bytes, so the result is never negative and cannot be taken
    // for an error code.
    return long(avcodec_version() & 0xffffff);
}

// The entry must be a row of CodecTable, because the record keeps its address. The name shown is
// libavcodec's long name, or the short one where the library was built without long names, and not
// the row's typeName.
std::unique_ptr<ComponentRecord> MakeCodecComponent(OSType type, const CodecTableEntry& entry,
                                                    const AVCodec& codec)
{
    auto record = std::make_unique<ComponentRecord>();
    record->spec.description.componentType = type;
    record->spec.description.componentSubType = entry.code;
    record->spec.description.componentManufacturer = kLayerManufacturer;
    record->spec.name = codec.long_name ? codec.long_name : codec.name;
    record->spec.info =
        std::string(type == decompressorComponentType ? "Decompresses " : "Compresses ") + record->spec.name;
    record->spec.version = CodecVersion();
    // The settings dialog is headless: no compressor offers it. Settings themselves work for every one.
    record->spec.canDo = {kImageCodecGetCodecInfoSelect};
    // A decompressor thus answers for one selector of its own, a compressor for three.
    if (type == compressorComponentType)
        record->spec.canDo.insert(record->spec.canDo.end(),
                                  {kImageCodecGetSettingsSelect, kImageCodecSetSettingsSelect});
    record->codec = &entry;
    return record;
}

// An encoder that takes only palette pictures cannot be fed: the layer's buffers are RGB or Y'CbCr.
bool CanBeFed(const AVCodec& encoder)
{
    // No list means the encoder does not state its formats, so it gets the benefit of the doubt.
    if (!encoder.pix_fmts)
        return true;
    // One format without a palette is enough: a list of PAL8 alone fails, PAL8 with RGB24 passes.
    // Formats without a descriptor are passed over.
    for (const AVPixelFormat* f = encoder.pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f); d && !(d->flags & AV_PIX_FMT_FLAG_PAL))
            return true;
    return false;
}

// Fills the machine's list once; the caller holds the registry's mutex. The order is what a search
// sees: decompressors in table order, then compressors, the two settings components and the
// exporter last.
void BuildMachineRegistry(Registry& registry)
{
    if (registry.machineBuilt)
        return;
    registry.machineBuilt = true;
    for (const CodecTableEntry& entry : CodecTable())
        if (entry.kind == MediaKind::Video)
            if (const AVCodec* decoder = FindDecoder(entry))
                registry.machine.push_back(MakeCodecComponent(decompressorComponentType, entry, *decoder));
    // A second pass instead of one joint loop keeps all decompressors ahead of the compressors.
    for (const CodecTableEntry& entry : CodecTable())
        if (entry.kind == MediaKind::Video)
            if (const AVCodec* encoder = FindEncoder(entry); encoder && CanBeFed(*encoder))
                registry.machine.push_back(MakeCodecComponent(compressorComponentType, entry, *encoder));
    for (OSType subType : {StandardCompressionSubType, StandardCompressionSubTypeAudio})
    {
        auto standard = std::make_unique<ComponentRecord>();
        standard->spec.description = {StandardCompressionType, subType, kLayerManufacturer, 0, 0};
        standard->spec.name = subType == StandardCompressionSubType ? "Standard Image Compression"
                                                                    : "Standard Audio Compression";
        standard->spec.info = "Compression settings";
        standard->spec.version = CodecVersion();
        registry.machine.push_back(std::move(standard));
    }
    auto exporter = std::make_unique<ComponentRecord>();
    exporter->spec.description = {GraphicsExporterComponentType, FOUR_CHAR_CODE("PNGf"), kLayerManufacturer,
                                  0, 0};
    exporter->spec.name = "PNG";
    exporter->spec.info = "Writes still images";
    exporter->spec.version = CodecVersion();
    registry.machine.push_back(std::move(exporter));
}

// The list that searches and opening go by. The reference is good only while the caller holds the
// mutex, and the machine's list is not built as long as a replacement is in use.
RecordList& ActiveList(Registry& registry)
{
    if (registry.useFake)
        return registry.fake;
    BuildMachineRegistry(registry);
    return registry.machine;
}

// Zero in the wanted field stands for any value; a zero in the component's own field gets no such
// treatment.
bool FieldMatches(OSType wanted, OSType actual)
{
    return wanted == 0 || wanted == actual;
}

// Flags are compared only in the bits the mask selects. With mask 6 and flags 2, a component with
// flags 10 matches, since 10 & 6 is 2, but one with flags 6 does not. A null description matches
// everything.
bool Matches(const ComponentDescription& component, const ComponentDescription* looking)
{
    if (!looking)
        return true;
    return FieldMatches(looking->componentType, component.componentType) &&
           FieldMatches(looking->componentSubType, component.componentSubType) &&
           FieldMatches(looking->componentManufacturer, component.componentManufacturer) &&
           (component.componentFlags & looking->componentFlagsMask) ==
               (looking->componentFlags & looking->componentFlagsMask);
}

// Index of the component in the active list, or -1.
long IndexOf(RecordList& list, Component component)
{
    // Only addresses are compared, so a null or outdated component is not read and simply gives
    // -1.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == component)
            return long(i);
    return -1;
}

// Writes a length byte followed by the text, cut to 255 bytes: a 300-byte text makes a 256-byte
// handle, an empty one a single zero byte. A null handle is skipped, and a failed resize is not
// reported.
void SetPascalString(Handle h, const std::string& text)
{
    if (!h)
        return;
    size_t length = std::min<size_t>(text.size(), 255);
    SetHandleSize(h, Size(length + 1));
    if (MemError() != noErr)
        return;
    (*h)[0] = char(length);
    // The handle is dereferenced only after the resize, which may have moved its block.
    std::memcpy(*h + 1, text.data(), length);
}

std::unique_ptr<ComponentRecord> RecordFromSpec(const ComponentSpec& spec)
{
    auto record = std::make_unique<ComponentRecord>();
    record->spec = spec;
    // The mask has a meaning only in a search, so a stored description carries none.
    record->spec.description.componentFlagsMask = 0;
    // Only these two types are tied to a codec row, and the link is null when the table has no
    // video row for the subtype.
    if (spec.description.componentType == decompressorComponentType ||
        spec.description.componentType == compressorComponentType)
        record->codec = FindCodecEntry(MediaKind::Video, spec.description.componentSubType);
    return record;
}
} // namespace

// Returns the instance if it is open, else null, without reading through the pointer. The lock
// ends with the call, so the caller must see to it that the instance is not closed while in use.
ComponentInstanceRecord* LiveInstance(ComponentInstance ci)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    return registry.instances.count(ci) ? ci : nullptr;
}

ComponentInstanceRecord* LiveInstanceOf(ComponentInstance ci, OSType type, OSType subType)
{
    ComponentInstanceRecord* instance = LiveInstance(ci);
    if (!instance)
        return nullptr;
    // Readable even after the component's table was replaced, because retired records are kept.
    const ComponentDescription& description = instance->component->spec.description;
    // Only the subtype may be zero for any; the type must be equal.
    if (description.componentType != type || (subType != 0 && description.componentSubType != subType))
        return nullptr;
    return instance;
}

void RegisterComponent(const ComponentSpec& spec)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // Built first, so that added components come after the built-in ones in a search. They go to
    // the machine's list even while a replacement table is active, and show up once it is
    // restored.
    BuildMachineRegistry(registry);
    registry.machine.push_back(RecordFromSpec(spec));
}

// Makes copies of the given specs the whole registry; an empty table means that no component is
// found. Instances already open stay open.
void ReplaceComponentRegistry(const std::vector<ComponentSpec>& table)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.retired.push_back(std::move(registry.fake));
    registry.fake.clear();
    for (const ComponentSpec& spec : table)
        registry.fake.push_back(RecordFromSpec(spec));
    registry.useFake = true;
}

// The machine's records were not touched in the meantime, so components found before the
// replacement are valid again.
void RestoreComponentRegistry()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.retired.push_back(std::move(registry.fake));
    registry.fake.clear();
    registry.useFake = false;
}
} // namespace QTLayer

using namespace QTLayer;

// Walks the active list: start with null, then pass in the last result until null comes back. The
// description can change between steps, as only the position is taken from the component.
Component FindNextComponent(Component aComponent, const ComponentDescription* looking)
{
    RecordCall("FindNextComponent");
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    RecordList& list = ActiveList(registry);
    long start = 0;
    if (aComponent)
    {
        long index = IndexOf(list, aComponent);
        // A component that is not in the active list, for instance one found before the table was
        // replaced, ends the walk and does not restart it.
        if (index < 0)
            return nullptr;
        start = index + 1;
    }
    for (size_t i = size_t(start); i < list.size(); ++i)
        if (Matches(list[i]->spec.description, looking))
            return list[i].get();
    return nullptr;
}

// Gives the number of components that a full walk with FindNextComponent would return for the same
// description.
long CountComponents(const ComponentDescription* looking)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    long count = 0;
    for (const auto& record : ActiveList(registry))
        if (Matches(record->spec.description, looking))
            ++count;
    return count;
}

OSErr GetComponentInfo(Component aComponent, ComponentDescription* cd, Handle componentName,
                       Handle componentInfo, Handle componentIcon)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // Membership is tested before the component is read, which makes an unknown pointer an error
    // and not a bad access.
    if (IndexOf(ActiveList(registry), aComponent) < 0)
        return invalidComponentID;
    if (cd)
        *cd = aComponent->spec.description;
    SetPascalString(componentName, aComponent->spec.name);
    SetPascalString(componentInfo, aComponent->spec.info);
    // There are no icons here; the handle is emptied so that it does not keep older content.
    if (componentIcon)
        SetHandleSize(componentIcon, 0);
    return noErr;
}

// Each success makes a separate instance, which lasts until CloseComponent. On failure *ci is
// null, provided ci itself was given.
OSErr OpenAComponent(Component aComponent, ComponentInstance* ci)
{
    if (!ci)
        return paramErr;
    *ci = nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (IndexOf(ActiveList(registry), aComponent) < 0)
        return invalidComponentID;
    if (aComponent->spec.failsToOpen)
        return cantOpenHandler;
    auto* instance = new ComponentInstanceRecord();
    instance->component = aComponent;
    // Until it is in this set, the other calls would reject the instance as not open.
    registry.instances.insert(instance);
    *ci = instance;
    return noErr;
}

// Drops the error code; a null instance is the only sign of failure.
ComponentInstance OpenComponent(Component aComponent)
{
    ComponentInstance ci = nullptr;
    OpenAComponent(aComponent, &ci);
    return ci;
}

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci)
{
    if (!ci)
        return paramErr;
    *ci = nullptr;
    // Flags 0 under the mask cmpIsMissing pass over components that are marked as missing.
    ComponentDescription looking{componentType, componentSubType, 0, 0, cmpIsMissing};
    Registry& registry = TheRegistry();
    // Held across both steps, so the table cannot be replaced between finding the component and
    // opening it.
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    Component component = FindNextComponent(nullptr, &looking);
    if (!component)
        return invalidComponentID;
    // Only the first match is tried; if it fails to open, its error is returned and no later match
    // is considered.
    return OpenAComponent(component, ci);
}

ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType)
{
    ComponentInstance ci = nullptr;
    OpenADefaultComponent(componentType, componentSubType, &ci);
    return ci;
}

OSErr CloseComponent(ComponentInstance aComponentInstance)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    // Erasing by address makes a second close, or a null, an error before anything is deleted. The
    // error is wider than an OSErr, so its low 16 bits are returned.
    if (!registry.instances.erase(aComponentInstance))
        return OSErr(badComponentInstance & 0xffff);
    delete aComponentInstance;
    return noErr;
}

Component GetComponentFromInstance(ComponentInstance ci)
{
    ComponentInstanceRecord* instance = LiveInstance(ci);
    return instance ? instance->component : nullptr;
}

// The version and the error share one return value; versions of the components built here are not
// negative.
ComponentResult CallComponentVersion(ComponentInstance ci)
{
    ComponentInstanceRecord* instance = LiveInstance(ci);
    return instance ? instance->component->spec.version : badComponentInstance;
}

ComponentResult CallComponentCanDo(ComponentInstance ci, long ftnNumber)
{
    ComponentInstanceRecord* instance = LiveInstance(ci);
    if (!instance)
        return badComponentInstance;
    // The standard selectors are negative and run from version (-4) up to open (-1); every open
    // component answers for them without listing them.
    if (ftnNumber >= kComponentVersionSelect && ftnNumber <= kComponentOpenSelect)
        return 1;
    const std::vector<long>& canDo = instance->component->spec.canDo;
    return std::find(canDo.begin(), canDo.end(), ftnNumber) != canDo.end() ? 1 : 0;
}

// *theResource is null after every failure, and on success holds a new handle for the caller.
OSErr GetComponentPublicResource(Component aComponent, OSType resourceType, short resourceID,
                                 Handle* theResource)
{
    constexpr OSErr resNotFound = -192;
    if (theResource)
        *theResource = nullptr;
    if (!theResource)
        return paramErr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (IndexOf(ActiveList(registry), aComponent) < 0)
        return invalidComponentID;
    // The one resource this layer publishes: a compressor's source pixel formats.
    if (resourceType != kCodecPixelFormatListResourceType || resourceID != 1 ||
        aComponent->spec.description.componentType != compressorComponentType)
        return resNotFound;
    // No value means that the list is not available and gives resNotFound; an empty list is a
    // success with a handle of size 0.
    std::optional<std::vector<OSType>> formats = CompressorPixelFormats(*aComponent);
    if (!formats)
        return resNotFound;
    // Four bytes for each format in native byte order, so three formats make a 12-byte handle.
    Handle list = NewHandle(Size(formats->size() * 4));
    if (!list)
        return MemError();
    if (!formats->empty())
        std::memcpy(*list, formats->data(), formats->size() * 4);
    *theResource = list;
    return noErr;
}

// Searches by codec type alone; the component passed as second argument is ignored.
OSErr FindCodec(CodecType cType, CodecComponent, CodecComponent* compressor, CodecComponent* decompressor)
{
    ComponentDescription lookingCompressor{compressorComponentType, cType, 0, 0, cmpIsMissing};
    ComponentDescription lookingDecompressor{decompressorComponentType, cType, 0, 0, cmpIsMissing};
    Component foundCompressor = FindNextComponent(nullptr, &lookingCompressor);
    Component foundDecompressor = FindNextComponent(nullptr, &lookingDecompressor);
    if (compressor)
        *compressor = foundCompressor;
    if (decompressor)
        *decompressor = foundDecompressor;
    // What the caller asked for must exist. For a code with only a decompressor, asking for both
    // gives noCodecErr although *decompressor is set, while asking for the decompressor alone
    // succeeds. With neither pointer given, either one is enough.
    if ((compressor && !foundCompressor) || (decompressor && !foundDecompressor) ||
        (!foundCompressor && !foundDecompressor))
        return noCodecErr;
    return noErr;
}

ComponentResult MovieImportGetMIMETypeList(ComponentInstance ci, QTAtomContainer* mimeInfo)
{
    if (mimeInfo)
        *mimeInfo = nullptr;
    ComponentInstanceRecord* instance = LiveInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (!mimeInfo)
        return paramErr;
    const ComponentSpec& spec = instance->component->spec;
    // Only a movie importer whose spec supplies a list function can answer; other open components
    // report an unsupported selector.
    if (spec.description.componentType != MovieImportType || !spec.mimeTypeList)
        return badComponentSelector;
    return spec.mimeTypeList(mimeInfo);
}
