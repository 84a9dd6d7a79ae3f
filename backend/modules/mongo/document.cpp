/*
 * Builds MongoDB filter and update documents and reads string fields back out of documents. Each
 * builder fills a fresh heap document through appendString and hands it to the caller in a
 * BsonPtr. Nested parts are stack bson_t values that write into their parent, so the inner one is
 * ended before the parent is appended to again.
 */
#include "modules/mongo/document.h"

#include <cstring>

namespace mongo {

namespace {

// Bytes outside A to Z pass unchanged, whatever the locale, so non-ASCII letters in a key match
// only in the same case.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The length goes along, so value needs no terminating null; key does, as -1 has the library
// measure it.
void appendString(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

}  // namespace

BsonPtr EqualFilter(const char* key, std::string_view value) {
  BsonPtr filter(bson_new());
  appendString(filter.get(), key, value);
  return filter;
}

BsonPtr EitherEqualFilter(const char* first, const char* second, std::string_view value) {
  BsonPtr filter(bson_new());
  bson_t conditions, condition;
  bson_append_array_begin(filter.get(), "$or", -1, &conditions);
  // BSON keys array elements by their index as text, hence "0" here and "1" below.
  bson_append_document_begin(&conditions, "0", -1, &condition);
  appendString(&condition, first, value);
  bson_append_document_end(&conditions, &condition);
  bson_append_document_begin(&conditions, "1", -1, &condition);
  appendString(&condition, second, value);
  bson_append_document_end(&conditions, &condition);
  bson_append_array_end(filter.get(), &conditions);
  return filter;
}

BsonPtr SetUpdate(const char* setKey, std::string_view value, const char* unsetKey) {
  BsonPtr update(bson_new());
  bson_t part;
  bson_append_document_begin(update.get(), "$set", -1, &part);
  appendString(&part, setKey, value);
  bson_append_document_end(update.get(), &part);
  if (unsetKey) {
    bson_append_document_begin(update.get(), "$unset", -1, &part);
    appendString(&part, unsetKey, "");
    bson_append_document_end(update.get(), &part);
  }
  return update;
}

std::string ReadStringField(const bson_t* doc, std::string_view field) {
  std::string value;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return value;
  while (bson_iter_next(&it)) {
    // A match does not end the loop: for field "uuid", {Uuid: "a", UUID: 7} first gives "a", then
    // the number clears it and "" is returned.
    if (!equalIgnoringCase(bson_iter_key(&it), field)) continue;
    // A non-string value reads as "": the backend and the game side write these keys
    // as strings only, and a made-up text form of a foreign value (say a binary uuid)
    // would become a registry key that no game frame ever names.
    value.clear();
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      value.assign(text, length);
    }
  }
  return value;
}

}  // namespace mongo
