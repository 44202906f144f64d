// A pause that lasts what it is asked for: the engine's high-rate capture pauses 66 ms thirteen
// times a second, and the Windows scheduler tick (15.6 ms) would stretch each to about 78 ms.
#pragma once

namespace corvane_skyloom::platform {

// Blocks the calling thread for `seconds` (nothing for zero or less).
void precise_sleep(double seconds);

}  // namespace corvane_skyloom::platform
