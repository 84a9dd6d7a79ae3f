#pragma once

#include <string>
#include <string_view>

#include "modules/mongo/handles.h"

namespace mongo {

/// {key: value}, the value as a UTF-8 string so that it only ever matches literally.
BsonPtr EqualFilter(const char* key, std::string_view value);

/// {$or: [{first: value}, {second: value}]}, both values UTF-8 strings.
BsonPtr EitherEqualFilter(const char* first, const char* second, std::string_view value);

/// {$set: {setKey: value}}, plus {$unset: {unsetKey: ""}} in the same update when unsetKey is given.
BsonPtr SetUpdate(const char* setKey, std::string_view value, const char* unsetKey = nullptr);

/// The value of the document key that equals `field` ignoring letter case (the last such key when
/// several do); "" when there is none or its value is not a string.
std::string ReadStringField(const bson_t* doc, std::string_view field);

}  // namespace mongo
