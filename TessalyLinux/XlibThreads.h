#pragma once
// Xlib keeps records for the whole process: the extension records that
// every XOpenDisplay and XCloseDisplay adds and removes (libXext's among
// them), the error handlers, the connection list. It guards them with a
// lock only once XInitThreads() ran, and it must run before any other Xlib
// call. The X backends each open a connection of their own on a thread of
// their own (capture, input, covers, overlay, clipboard, display power), so
// every program that uses X calls this first thing in main, before anything
// else opens a display (Qt's connection included).

namespace tessaly::x11 {

// Makes Xlib safe for connections on several threads. Once per process;
// later calls do nothing. False where Xlib could not set up its locks.
bool initThreads();

}  // namespace tessaly::x11
