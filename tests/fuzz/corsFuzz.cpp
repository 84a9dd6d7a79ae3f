// The allowed-origins setting and the choice of the Access-Control-Allow-Origin value.
//
// Input: the setting's text and a request's Origin, each ended by a backslash and one more
// byte (two backslashes stand for one); then whether to ask with one of the listed origins
// instead, and how to change it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzSupport.h"
#include "platform/cors/cors.h"

namespace {

void checkParsed(std::string_view text, const std::vector<std::string>& origins) {
  FUZZ_CHECK(!origins.empty());
  std::string joined;
  for (const auto& origin : origins) {
    FUZZ_CHECK(origin.find_first_of(" ,") == std::string::npos);
    if (&origin != &origins.front()) joined += ',';
    joined += origin;
  }
  // Blanks go first, wherever they stand; nothing else is dropped or changed.
  std::string compact(text);
  std::erase(compact, ' ');
  FUZZ_CHECK(joined == compact);
}

void checkAllowed(const std::vector<std::string>& origins, std::string_view origin) {
  const std::string allowed = cors::AllowedOrigin(origins, origin);
  const bool listed = std::find(origins.begin(), origins.end(), origin) != origins.end();
  FUZZ_CHECK(allowed.empty() || (allowed == origin && listed));
  if (listed) FUZZ_CHECK(allowed == origin);
}

// One of the listed origins, as it is or changed in one of the ways a browser would not send.
std::string nearListedOrigin(FuzzedDataProvider& in, const std::vector<std::string>& origins) {
  std::string origin = origins[in.ConsumeIntegralInRange<std::size_t>(0, origins.size() - 1)];
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return origin;
    case 1: return fuzz::FlipCase(origin);
    case 2: return origin + "/";
    default: return " " + origin;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::TightCopy text(in.ConsumeRandomLengthString(256));
  std::string origin = in.ConsumeRandomLengthString(64);
  const std::vector<std::string> origins = cors::ParseOrigins(text.View());
  checkParsed(text.View(), origins);
  if (in.ConsumeBool()) origin = nearListedOrigin(in, origins);
  checkAllowed(origins, fuzz::TightCopy(origin).View());
  return 0;
}
