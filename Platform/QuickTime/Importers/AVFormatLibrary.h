#pragma once
// libavformat, loaded the first time a file needs its probe or one of its demuxers. A QuickTime movie
// needs neither, and the library with the hundred-odd libraries it brings costs every server process
// milliseconds to load and start; so the server does not link it and the importers call it through here.
extern "C"
{
#include <libavformat/avformat.h>
}

#include <string>

namespace QTLayer::importers::avformat
{
// True once the library is loaded; false, with why in `error`, when it cannot be. Safe on any thread.
bool Load(std::string& error);

// libavformat's calls of the same names. Those on a context need no check: a context was opened, so the
// library is there. The two that come first answer null when it cannot be loaded.
const AVInputFormat* ProbeInputFormat3(const AVProbeData* probe, int isOpened, int* score);
const AVInputFormat* FindInputFormat(const char* name);
int OpenInput(AVFormatContext** context, const char* url, const AVInputFormat* format,
              AVDictionary** options);
int FindStreamInfo(AVFormatContext* context, AVDictionary** options);
void CloseInput(AVFormatContext** context);
int ReadFrame(AVFormatContext* context, AVPacket* packet);
int64_t IOSize(AVIOContext* io);
int IndexEntriesCount(const AVStream* stream);
const AVIndexEntry* IndexEntry(AVStream* stream, int index);
} // namespace QTLayer::importers::avformat
