/*
 * Packs outgoing items into one byte buffer and a list of offsets into it, then groups them into
 * engine messages. Each add lays down subject and reply, then the payload, and records where they
 * lie; Messages works from those records and the subjects alone. Offsets stay valid when the
 * buffer reallocates, but the items mean nothing without their bytes, so both are taken together.
 */
#include "modules/cluster/PassBatch.h"

#include <unordered_map>
#include <utility>

namespace cluster {

// Returns the subject's offset. The payload must be appended next: Item::Payload expects it right
// after the reply's NUL.
std::size_t PassBatch::addText(std::string_view subject, std::string_view reply) {
  const std::size_t at = bytes_.size();
  for (std::string_view piece : {subject, reply}) {
    bytes_ += piece;
    bytes_.push_back('\0');
  }
  return at;
}

void PassBatch::AddFrame(Kind kind, std::string_view subject, std::string_view reply, const Frame& frame,
                         std::uint64_t owner, std::uint64_t seq, Key page) {
  const std::size_t at = addText(subject, reply);
  // The envelope goes straight in, in one go: the message is the bulk of it, copied once.
  bytes_.reserve(bytes_.size() + 3 + frame.message.size());
  bytes_.push_back('F');
  bytes_.push_back(static_cast<char>(frame.logger));
  bytes_ += frame.message;
  bytes_.push_back('\0');
  // The payload length counts the 'F', the logger byte and the message, not the NUL: a 10-byte
  // message gives 12.
  items_.push_back({kind, at, subject.size(), reply.size(), 2 + frame.message.size(), owner, seq, frame.logger,
                    std::move(page)});
}

void PassBatch::AddProbe(std::string_view subject, std::string_view reply, std::uint64_t owner, std::uint64_t seq) {
  const std::size_t at = addText(subject, reply);
  const std::string payload = Encode(cluster::Probe{});
  bytes_ += payload;
  bytes_.push_back('\0');
  items_.push_back({Kind::Probe, at, subject.size(), reply.size(), payload.size(), owner, seq, RouteLogger::Web, {}});
}

std::vector<std::vector<std::size_t>> PassBatch::Messages(const std::string& bytes, const std::vector<Item>& items,
                                                          std::size_t payloadLimit) {
  std::vector<std::vector<std::size_t>> messages;
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> open;  // subject -> message, bytes
  messages.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.kind == Kind::Probe) {
      // Later frames for this subject must not join a message that goes out before the probe.
      open.erase(item.Subject(bytes));
      messages.push_back({i});
      continue;
    }
    // In a batch, a frame's head is its logger id and length: 3 bytes more than in its own envelope.
    const std::size_t size = item.payloadLen + 3;
    // A 10-byte message has size 15, so its message opens at 16 bytes and a second such frame
    // makes it 31.
    auto [it, fresh] = open.try_emplace(item.Subject(bytes), messages.size(), 1 + size);
    if (!fresh && it->second.second + size <= payloadLimit) {
      messages[it->second.first].push_back(i);
      it->second.second += size;
      continue;
    }
    // Replaces a full message, so a later small frame cannot slip back into it and overtake this
    // one. A frame over the limit by itself still gets a message.
    it->second = {messages.size(), 1 + size};
    messages.push_back({i});
  }
  return messages;
}

std::string PassBatch::TakeBytes() { return std::exchange(bytes_, {}); }
std::vector<PassBatch::Item> PassBatch::TakeItems() { return std::exchange(items_, {}); }

}  // namespace cluster
