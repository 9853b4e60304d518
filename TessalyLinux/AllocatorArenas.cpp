#include "TessalyLinux/AllocatorArenas.h"

#include <malloc.h>

namespace tessaly {

void limitAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace tessaly
