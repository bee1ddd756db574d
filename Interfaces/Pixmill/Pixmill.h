#pragma once
// The image-conversion library. Conversions arrive with the frame work; start-up is here.

using PM_Result = int;

PM_Result PM_Initialize();
void PM_Terminate();
bool PM_IsInitialized();
