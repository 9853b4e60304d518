#pragma once
// The host's thread map: which queue runs what. The headers of the
// controller's parts refer here instead of each telling its own story.
//
// Main queue (the dispatcher's main queue; Qt's GUI thread in the
// applications):
//   - HostController and every part of it, the viewer's session state, the
//     watchers' table, the signalling clients and their callbacks;
//   - every PeerSession event but the frames (candidates, ICE and connection
//     states, the opening of "control", offers, answers and statistics);
//   - the viewer commands that need the controller: "login", "pair", the
//     display, screen, focus, quality, pointer-choice and whiteboard
//     commands, "power", "unlock", "blackscreen", the hand-over commands,
//     "recv-stats", the session features and the frames of "file";
//   - a watcher's "ctl-ask" and "pointer-local";
//   - the answers of the work below that leaves it, which do nothing once
//     their session ended.
//
// The receiving thread (the peer connection's own thread that delivered
// the frame; sessions are made with PeerSession::Options::framesWhereReceived):
//   - every frame of "control", "pointer" and "file", of the primary viewer
//     and of each watcher: decoded and filtered there (sign-in, guest and
//     kind checks) against the viewer's InputGate, a lock-guarded holder the
//     main queue writes;
//   - input ("move", "btn", "wheel", "key", "release", and kinds nobody
//     knows) goes from there straight to the injector's queue, and "audio"
//     switches the sound there; everything else is posted to the main queue
//     in arrival order. Input never passes through the main queue.
//   - frames of a session that ended (its peer may stay open a while
//     after) reach nothing: each session's handlers hold its own ended flag,
//     which the main queue sets at its end.
//
// "tessaly.input" (InputInjector): maps and posts every input event, one at
//   a time in arrival order; reads the shown display through lock-guarded
//   holders. Whether the viewer of an event may still act is asked again
//   there, right before it runs: the main queue stores a new holder of
//   control, or ends a session, before it queues the release of what is
//   held, so nothing of the old holder lands after that release.
// The audio thread (the capturer's sound): reads the gate and the session's
//   ended flag, never the session, which only the main queue lets go.
// "tessaly.peer", "tessaly.feeder" (each PeerSession): its sender tuning and
//   bandwidth estimate; its pictures and repeats.
// "tessaly.capture", "tessaly.capture-control", "tessaly.extra-screens":
//   capture; its callbacks hop to the main queue before they touch the
//   controller.
// "tessaly.unlock" (LockScreenControl): lock-screen typing, one attempt at a
//   time.
// X (the Linux backends): the capture, the injector, the black screen's
//   covers, the whiteboard's overlay, the clipboard and display power each
//   open an X connection of their own and use it on their own thread. Xlib's
//   process-wide records are guarded only when XInitThreads() ran before any
//   other Xlib call, so every program that uses X calls x11::initThreads()
//   (TessalyLinux/XlibThreads.h) first thing in main: the support program,
//   the test binaries' main and the benchmarks.
// Global queue: blocking work of a session (handshake verification,
//   password hashing, the printer list and printing, display power, lock
//   state polls), over copies of what it needs; it answers on the main queue.
