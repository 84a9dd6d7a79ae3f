#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Whether text is an IPv4 address in dotted decimal, written the one way a socket writes it:
/// four numbers 0 to 255, no leading zeros, no blanks ("10.0.0.1", not "010.0.0.1" nor "10.1").
bool IsIPv4(std::string_view text);

/// The entries of a comma-separated list, blanks (spaces and tabs) around them dropped and
/// empty entries left out: " a, ,b " gives "a", "b".
std::vector<std::string> SplitList(std::string_view text);

}  // namespace util
