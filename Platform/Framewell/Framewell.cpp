#include "Framewell/Framewell.h"

#include <atomic>

namespace FW
{
namespace
{
std::atomic<bool> gPublishable{false};
}
void SetCreatePublishableVideoFrames(bool publishable) { gPublishable = publishable; }
bool GetCreatePublishableVideoFrames() { return gPublishable; }
} // namespace FW
