#include "modules/mongo/driverLog.h"

#include <mongoc/mongoc.h>

#include <string>

#include "modules/logger/logger.h"

namespace mongo {

namespace {

void logThroughMongoLogger(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  logger::Level to;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
    case MONGOC_LOG_LEVEL_WARNING:
      // The store's callers report failed operations themselves; the driver's
      // own complaints are context for those, not failures of the process.
      to = logger::Level::Warning;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      to = logger::Level::Debug;
      break;
    default:
      // Its debug level reports every monitoring round trip: noise at any of our levels.
      return;
  }
  if (!logger::Enabled(to)) return;
  std::string msg = domain ? domain : "mongoc";
  msg += ": ";
  msg += message ? message : "";
  logger::Mongo.Write(to, msg);
}

}  // namespace

void RouteDriverLog() {
  mongoc_log_set_handler(logThroughMongoLogger, nullptr);
  mongoc_log_trace_disable();
}

}  // namespace mongo
