#include "modules/util/redact.h"

namespace util {

namespace {

bool fits(char c, LogShape shape) {
  const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
  return plain || shape.extraChars.find(c) != std::string_view::npos;
}

void appendMark(std::string& out) {
  // A cut right after a redacted secret reads as one mark, not two.
  if (!out.ends_with(redactedMark)) out += redactedMark;
}

}  // namespace

std::string RedactForLog(std::string_view value, std::string_view secret, LogShape shape) {
  std::string out;
  std::size_t kept = 0;  // characters of the value itself, marks not counted
  for (std::size_t i = 0; i < value.size();) {
    if (!secret.empty() && value.substr(i).starts_with(secret)) {
      appendMark(out);
      i += secret.size();
      continue;
    }
    if (!fits(value[i], shape) || kept == shape.maxLength) {
      appendMark(out);
      break;
    }
    out += value[i];
    ++kept;
    ++i;
  }
  return out;
}

}  // namespace util
