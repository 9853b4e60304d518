#include "TessalySupportApp/SupportModel.h"

#include "TessalyCore/Support/DeviceIDFormat.h"

namespace tessaly::support {

std::string SupportModel::message() const {
  return "Open " + site_ + " and type these into \u201CConnect with an ID\u201D. Code: " +
         DeviceIDFormat::grouped(code_, 3) + "  Password: " + DeviceIDFormat::grouped(password_, 3);
}

}  // namespace tessaly::support
