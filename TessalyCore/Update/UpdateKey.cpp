#include "TessalyCore/Update/UpdateKey.h"

#ifndef TESSALY_UPDATE_PUBLIC_KEY
#define TESSALY_UPDATE_PUBLIC_KEY ""
#endif

namespace tessaly {

const char* const UpdateKey::publicKeyBase64 = TESSALY_UPDATE_PUBLIC_KEY;

}  // namespace tessaly
