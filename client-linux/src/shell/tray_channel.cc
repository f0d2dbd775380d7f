/*
 * Turns the tray state into a JSON object whose keys are the field names, assigned in the fields'
 * declared order.
 */
#include "shell/tray_channel.h"

namespace tovira {

base::Json TrayStateRecord::toJson() const {
  base::Json record = base::Json::object();
  record["connected"] = connected;
  record["mode"] = mode;
  record["languageCode"] = languageCode;
  record["startOnBoot"] = startOnBoot;
  record["busy"] = busy;
  record["requiredUpdate"] = requiredUpdate;
  record["canRefresh"] = canRefresh;
  return record;
}

} // namespace tovira
