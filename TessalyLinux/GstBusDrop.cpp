#include "TessalyLinux/GstBusDrop.h"

#include <string>

#include "TessalyCore/Support/Log.h"

namespace tessaly {

void dropBusMessages(GstElement* pipeline, const char* prefix) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          GError* error = nullptr;
          gst_message_parse_error(message, &error, nullptr);
          Log::warn(std::string(static_cast<const char*>(data)) + (error ? error->message : "?"));
          if (error) g_error_free(error);
        }
        // A dropped message is the handler's to release.
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      const_cast<char*>(prefix), nullptr);
  gst_object_unref(bus);
}

}  // namespace tessaly
