#pragma once
// The Component Manager: the registry of installed components (codecs, importers, the graphics
// exporter) and their instances.
#include "QuickTime/MacTypes.h"

struct ComponentRecord;
struct ComponentInstanceRecord;
using Component = ComponentRecord*;
using ComponentInstance = ComponentInstanceRecord*;
using ComponentResult = long;

struct ComponentDescription
{
    OSType componentType = 0;
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
};

enum : uint32_t
{
    // Set on a registered component whose code cannot be reached; searches usually mask it out.
    cmpIsMissing = 1u << 29,
};

enum : long
{
    kComponentOpenSelect = -1,
    kComponentCloseSelect = -2,
    kComponentCanDoSelect = -3,
    kComponentVersionSelect = -4,
};

constexpr ComponentResult badComponentInstance = ComponentResult(0x80008001);
constexpr ComponentResult badComponentSelector = ComponentResult(0x80008002);

// A field of `looking` matches when it is 0 or equal; flags are compared under componentFlagsMask.
// Components come in registration order; aComponent 0 starts from the first.
Component FindNextComponent(Component aComponent, const ComponentDescription* looking);
long CountComponents(const ComponentDescription* looking);
// Any of the out arguments may be null. A name or info handle receives a Pascal string.
OSErr GetComponentInfo(Component aComponent, ComponentDescription* cd, Handle componentName,
                       Handle componentInfo, Handle componentIcon);
ComponentInstance OpenComponent(Component aComponent);
OSErr OpenAComponent(Component aComponent, ComponentInstance* ci);
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType);
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci);
OSErr CloseComponent(ComponentInstance aComponentInstance);
Component GetComponentFromInstance(ComponentInstance ci);
// The instance's component version (high word major, low word minor), or badComponentInstance.
ComponentResult CallComponentVersion(ComponentInstance ci);
// 1 when the instance implements the selector, 0 when not, badComponentInstance for a bad instance.
ComponentResult CallComponentCanDo(ComponentInstance ci, long ftnNumber);
// A resource the component publishes, as a new handle the caller disposes.
OSErr GetComponentPublicResource(Component aComponent, OSType resourceType, short resourceID,
                                 Handle* theResource);

// Component properties: a class and an id name one property of an instance.
using ComponentPropertyClass = OSType;
using ComponentPropertyID = OSType;
using ComponentValuePtr = void*;
using ConstComponentValuePtr = const void*;
using ByteCount = unsigned long;
using UInt32 = uint32_t;

enum : UInt32
{
    kComponentPropertyFlagCanSetLater = 1u << 0,
    kComponentPropertyFlagCanGetLater = 1u << 3,
    kComponentPropertyFlagCanSetNow = 1u << 1,
    kComponentPropertyFlagCanGetNow = 1u << 2,
};

enum : OSErr
{
    kQTPropertyNotSupportedErr = -2195,
    kQTPropertyBadValueSizeErr = -2196,
    kQTPropertyAskLaterErr = -2197,
    kQTPropertyReadOnlyErr = -2191,
};

// The type, byte size and access flags of a property; any out argument may be null.
ComponentResult QTGetComponentPropertyInfo(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                           ComponentPropertyID inPropID, OSType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags);
// Copies at most inPropValueSize bytes; a buffer smaller than the value is kQTPropertyBadValueSizeErr.
ComponentResult QTGetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ComponentValuePtr outPropValueAddress,
                                       ByteCount* outPropValueSizeUsed);
ComponentResult QTSetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstComponentValuePtr inPropValueAddress);
