#pragma once
// The video-frame library: frames in shared blocks. Frame creation and publishing arrive with the frame
// work; the process-wide setting is here.

namespace FW
{
// Frames made from now on can be published to other processes.
void SetCreatePublishableVideoFrames(bool publishable);
bool GetCreatePublishableVideoFrames();
} // namespace FW
