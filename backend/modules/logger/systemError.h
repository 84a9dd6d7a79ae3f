#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace logger {

/// The C library's text for errnum with a lower-case first letter, so that it reads well
/// after "open config.yaml: " and the like.
inline std::string SystemErrorText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns either buf or a static text; both are safe across threads.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace logger
