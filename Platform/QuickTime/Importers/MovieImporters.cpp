// The movie importers of this layer's own file reader. QuickTime movies need none (the Movie Toolbox reads
// them by content); MPEG-4 and 3GPP files are ISO movies the same reader opens, announced as an importer so
// that their extensions are listed as importable.
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/Movies.h"

#include <mutex>

namespace QTLayer
{
void RegisterMovieFileImporters()
{
    static std::once_flag registered;
    std::call_once(registered,
                   []
                   {
                       ComponentSpec spec;
                       spec.description.componentType = MovieImportType;
                       spec.description.componentSubType = FOUR_CHAR_CODE("mpg4");
                       spec.description.componentManufacturer = FOUR_CHAR_CODE("Kstl");
                       spec.description.componentFlags = canMovieImportFiles | hasMovieImportMIMEList;
                       spec.name = "MPEG-4 and 3GPP movies";
                       spec.info = "Opens MPEG-4 and 3GPP video files with the movie file reader";
                       spec.version = 0x00010000;
                       spec.mimeTypeList = MIMEListOf({{"mp4", "video/mp4", "MPEG-4 movie"},
                                                       {"m4v", "video/x-m4v", "MPEG-4 video"},
                                                       {"3gp", "video/3gpp", "3GPP movie"}});
                       RegisterComponent(spec);
                   });
}
} // namespace QTLayer
