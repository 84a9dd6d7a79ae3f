#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cluster/Key.h"
#include "modules/cluster/envelope.h"

namespace cluster {

/// What one pass of an I/O thread sends through the engine, in the order it sent it, handed to
/// the link thread in one post at the end of the pass: the link thread publishes it all, so the
/// I/O threads never take the client's lock (which the link thread holds while it writes the
/// socket) and the link thread wakes once per pass of each I/O thread, not once per frame.
/// Everything a sender sends goes this way, its crossing frames, the disconnection notice of a
/// page that left and its probes alike, so none overtakes what the same sender sent before it.
///
/// Each item's subject, reply subject and payload lie in one buffer, each followed by a NUL (the
/// client takes C strings). One per I/O thread, used on that thread until handed over.
class PassBatch {
 public:
  enum class Kind : std::uint8_t {
    Frame,   ///< a crossing frame ('F' envelope), with an outcome slot of its sender's
    Notice,  ///< a disconnection notice of the backend's own ('F' envelope, owner 0) for `page`
    Probe,   ///< a probe ('Q'): never shares an engine message
  };
  struct Item {
    Kind kind;
    std::size_t at, subjectLen, replyLen, payloadLen;
    std::uint64_t owner, seq;
    RouteLogger logger;
    Key page;  ///< the page a notice is about; empty otherwise

    std::string_view Subject(const std::string& bytes) const { return {bytes.data() + at, subjectLen}; }
    std::string_view Reply(const std::string& bytes) const { return {bytes.data() + at + subjectLen + 1, replyLen}; }
    std::string_view Payload(const std::string& bytes) const {
      return {bytes.data() + at + subjectLen + replyLen + 2, payloadLen};
    }
  };

  /// Appends a frame or a notice: its envelope is built straight into the buffer.
  void AddFrame(Kind kind, std::string_view subject, std::string_view reply, const Frame& frame, std::uint64_t owner,
                std::uint64_t seq, Key page = {});
  /// Appends a probe of subject, answered on reply.
  void AddProbe(std::string_view subject, std::string_view reply, std::uint64_t owner, std::uint64_t seq);

  /// The engine messages the items make, each the indexes of its items, in the order they are to
  /// be published. Frames and notices for one subject share a message while its frames stay
  /// within payloadLimit (counting a batch's head for each); a probe goes alone, and frames for
  /// its subject sent after it start a message after it. Messages for different subjects leave in
  /// the order of each one's first item: what one sender sends to one destination keeps its
  /// order, as on one node; sends to different destinations never had one.
  std::vector<std::vector<std::size_t>> Messages(std::size_t payloadLimit) const {
    return Messages(bytes_, items_, payloadLimit);
  }
  /// The same for a pass's bytes and items once handed over.
  static std::vector<std::vector<std::size_t>> Messages(const std::string& bytes, const std::vector<Item>& items,
                                                        std::size_t payloadLimit);

  bool Empty() const { return items_.empty(); }
  const std::string& Bytes() const { return bytes_; }
  const std::vector<Item>& Items() const { return items_; }
  /// What the pass made, for the link thread; the batch is empty afterwards.
  std::string TakeBytes();
  std::vector<Item> TakeItems();

  bool active = false;  ///< set by the first end-of-pass hook on an I/O thread
  bool urge = false;    ///< an output of this pass waits for a barrier

 private:
  std::size_t addText(std::string_view subject, std::string_view reply);

  std::string bytes_;
  std::vector<Item> items_;
};

}  // namespace cluster
