#include "Pixmill/Pixmill.h"

#include <atomic>

namespace
{
std::atomic<int> gInitCount{0};
}

PM_Result PM_Initialize()
{
    ++gInitCount;
    return 0;
}

void PM_Terminate()
{
    if (gInitCount > 0)
        --gInitCount;
}

bool PM_IsInitialized() { return gInitCount > 0; }
