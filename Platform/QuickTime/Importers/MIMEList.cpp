/*
 * Turns a table of MIME entries into a callable that builds, on each call, a new atom container
 * listing them, which the caller then owns.
 */
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/Movies.h"

namespace QTLayer
{
// The closure holds its own copy of the entries, so it can outlive the caller's table and be
// called repeatedly.
std::function<OSErr(QTAtomContainer*)> MIMEListOf(std::vector<MIMEEntry> entries)
{
    return [entries = std::move(entries)](QTAtomContainer* outList) -> OSErr
    {
        QTAtomContainer list = nullptr;
        OSErr err = QTNewAtomContainer(&list);
        if (err != noErr)
            return err;
        // Ids start at 1 and advance once per entry, not per atom: the second AVI entry,
        // video/msvideo, has id 2 on all three of its atoms.
        QTAtomID id = 1;
        for (const MIMEEntry& entry : entries)
        {
            // The n-th atom of each kind belongs to the n-th entry; texts carry no terminating zero.
            const std::pair<OSType, const std::string*> atoms[] = {
                {kMimeInfoFileExtensionTag, &entry.extensions},
                {kMimeInfoMimeTypeTag, &entry.mimeType},
                {kMimeInfoDescriptionTag, &entry.description}};
            for (const auto& [type, text] : atoms)
            {
                err = QTInsertChild(list, kParentAtomIsContainer, QTAtomType(type), id, 0, long(text->size()),
                                    text->data(), nullptr);
                if (err != noErr)
                {
                    // The half-built list is freed here and outList is left unwritten, since it is
                    // set only after every insert succeeds.
                    QTDisposeAtomContainer(list);
                    return err;
                }
            }
            ++id;
        }
        *outList = list;
        return noErr;
    };
}
} // namespace QTLayer
