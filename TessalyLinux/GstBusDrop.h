#pragma once
// The bus of a pipeline nobody reads messages from.

#include <gst/gst.h>

namespace tessaly {

// Drops every message `pipeline` posts as it is posted, logging errors as
// warnings after `prefix` (text that outlives the pipeline). A message left
// on the bus would hold its source, and with it the whole pipeline.
void dropBusMessages(GstElement* pipeline, const char* prefix);

}  // namespace tessaly
