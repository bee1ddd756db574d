#pragma once
// The encoding side of the standard audio compression component: its properties beyond the format lists,
// and the encoder behind SCAudioFillBuffer. StandardCompression.cpp routes the 'scda' properties here.
#include "QuickTime/Components.h"
#include "QuickTime/MovieAudioExtraction.h"

struct ComponentInstanceRecord;

namespace QTLayer
{
// Per instance, created on first use and freed with the instance.
struct AudioCompressionState;

// True for the properties this file answers (class 'scda' of an 'scdi'/'audi' instance, other than the
// format lists and 'opn?').
bool IsAudioCompressionProperty(const ComponentInstanceRecord& instance, ComponentPropertyClass propClass,
                                ComponentPropertyID id);
ComponentResult AudioCompressionPropertyInfo(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                             OSType* outType, ByteCount* outSize, UInt32* outFlags);
ComponentResult AudioCompressionGetProperty(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                            ByteCount size, void* value, ByteCount* outSizeUsed);
ComponentResult AudioCompressionSetProperty(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                            ByteCount size, const void* value);
// 'osbd' as the encoder for the current settings produces it (frames and bytes per packet filled in), or
// as set while the encoder cannot be opened yet.
AudioStreamBasicDescription AudioCompressionOutputFormat(ComponentInstanceRecord& instance);
// After 'osbd' was set: the encoder is opened afresh for the new format.
void AudioCompressionOutputFormatChanged(ComponentInstanceRecord& instance);
} // namespace QTLayer
