#pragma once

namespace kelm::platform {

// Runs the one-time set-up of the media framework that the web engine brings
// with it (on Linux, finding and registering its plug-ins), so that the
// engine's own call, made when the first page gets its script world, finds
// it done. Safe from any thread; the framework runs its set-up once. The
// engine's call does not wait for a set-up still running on another thread,
// so a caller off the GUI thread must be done before that first script world
// is made. It reads the environment without Qt's lock (the framework's own
// reads and its message catalogue's), so nothing may write the environment
// while it runs. False when the engine carries no such framework or its set-up
// failed; it loads nothing the process has not loaded already.
bool prepareWebMedia();

} // namespace kelm::platform
