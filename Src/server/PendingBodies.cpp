// Bodies whose subsystem is not part of the server yet. A guarded body that sends nothing is answered by the
// reply guard with "KestrelServer no response was sent for - NAME"; an unguarded request answers the same
// text itself so that it never hangs. Each subsystem, when it lands, removes its entries from this file.
#include "server/ReplyGuard.h"
#include "server/RequestBodies.h"
#include "server/ServerLibraries.h"

namespace KestrelServer
{
} // namespace KestrelServer
