#pragma once
// How many heaps glibc's allocator keeps for the process's threads.

namespace tessaly {

// Every short-lived streaming thread of a viewer's connection would
// otherwise get an arena of its own (up to eight per core), and what those
// threads freed stays in them, scattered so that it cannot be handed back:
// the process grew by about half a megabyte per viewer that came and went.
// Two arenas keep the memory of ended sessions reusable, at no cost seen in
// the host path benchmark. Call it first thing in main, before any thread.
void limitAllocatorArenas();

}  // namespace tessaly
