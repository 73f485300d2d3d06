#pragma once

namespace Kestrum {

// True when the application object is the library's own and its event loop runs: only then does
// the library wait inside a local event loop.
bool mayWaitInEventLoop();

// Switches the SQLite log store on for "--logging-enabled".
void activateLogStore();

} // namespace Kestrum
