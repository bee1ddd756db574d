#include "app/LibraryStartup.h"

#include "Framewell/Framewell.h"
#include "Loomcraft/TARNErrorManager.h"
#include "Pixmill/Pixmill.h"
#include "Plinth/Plinth.h"
#include "VTX/VTX.h"
#include "server/ServerLibraries.h"
#include "tarncore/Config.h"
#include "tarncore/Debug.h"
#include "tarncore/Strings.h"
#include "tarncore/Xml.h"
#include "tether/ProcessCoordination.h"

namespace KestrelServer
{
namespace
{
LC::TARNErrorManager gErrorManager;
} // namespace

bool StartUp() { return InitializeLibraries(); }

bool InitializeLibraries()
{
    using tarncore::utility::AsciiToUTF16;
    tarncore::config::SetCompanyName(AsciiToUTF16("Halvex"));
    tarncore::config::SetApplicationName(AsciiToUTF16("KestrelServer"));
    tarncore::config::SetClientName(AsciiToUTF16("TehterMediaServer"));
    tarncore::config::SetClientVersion(AsciiToUTF16("11.1"));
    tarncore::config::SetClientInternalVersion(AsciiToUTF16("11.1"));
    tarncore::config::ErrorManager::Set(&gErrorManager);
    tarncore::debug::SetDisableFileWrites(true);
    tarncore::debug::DebugDatabase::Instance().SetFileWritesDisabled(true);
    {
        tarncore::xml::ParserFactoryHolder holder = tarncore::xml::GetDefaultParserFactory();
        tarncore::xml::SetParserFactory(holder);
    }
    VTX::Initialize(5, "TehterMediaServer", "11.1", "11.1.0", true);
    Plinth::Foundation::Initialize();
    Plinth::Messaging::Initialize();
    PM_Initialize();
    processcoordination::InitializeClient();
    FW::SetCreatePublishableVideoFrames(true);
    // Without QuickTime the server still starts and answers every message.
    StartUpQuicktime();
    return true;
}

void ShutDown()
{
    CloseAllMovies();
    ShutDownQuicktime();
    processcoordination::UninitializeClient();
    PM_Terminate();
    Plinth::Messaging::Terminate();
    Plinth::Foundation::Terminate();
    tarncore::xml::ParserFactoryHolder holder;
    tarncore::xml::SetParserFactory(holder);
    tarncore::config::ErrorManager::Set(nullptr);
    holder.reset();
}
} // namespace KestrelServer
