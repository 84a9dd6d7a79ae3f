#pragma once

namespace mongo {

/// Sends the driver's own log messages to logger.Mongo instead of its default
/// handler on standard error: errors and warnings as warnings, informational
/// messages as debug lines; its debug and trace output is dropped.
void RouteDriverLog();

}  // namespace mongo
