#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The frames a server writes: unmasked (RFC 6455, section 5.2), a message longer than
// FragmentBytes in fragments of that size, as the connection wrote them before it framed
// messages itself.

/// The payload bytes of one fragment at most.
inline constexpr std::size_t FragmentBytes = 1024;

/// The bytes a binary message of `length` bytes takes on the wire, headers included.
std::size_t FramedSize(std::size_t length);

/// Appends `msg` to `out` as one binary message.
void AppendBinaryMessage(std::string& out, std::string_view msg);

/// A close frame with code 1002 (protocol error) and no reason.
std::string_view ProtocolErrorCloseFrame();

}  // namespace http
