#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/Error.h"

namespace logger {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

/// Message bytes, logged as their decimal values in brackets: [10 1 0].
struct Bytes {
  std::string_view data;
};

/// Message text from log values, as the log prints them: joined by single blanks.
void AppendValue(std::string& out, std::string_view v);
void AppendValue(std::string& out, const char* v);
void AppendValue(std::string& out, const std::string& v);
void AppendValue(std::string& out, bool v);
void AppendValue(std::string& out, std::int64_t v);
void AppendValue(std::string& out, std::uint64_t v);
void AppendValue(std::string& out, const errors::Error& v);  ///< its text, or <nil>
void AppendValue(std::string& out, Bytes v);                 ///< [1 2 3]
void AppendValue(std::string& out, const std::vector<std::int64_t>& v);  ///< [3 7 9]

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void AppendValue(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    AppendValue(out, static_cast<std::int64_t>(v));
  else
    AppendValue(out, static_cast<std::uint64_t>(v));
}

/// Appends the values to out, joined by single blanks.
template <class... A>
void AppendJoined(std::string& out, const A&... values) {
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), AppendValue(out, values)), ...);
}

template <class... A>
std::string JoinValues(const A&... values) {
  std::string out;
  AppendJoined(out, values...);
  return out;
}

/// The current level of the shared logger; lines below it are not written.
void SetLevel(Level level);
Level CurrentLevel();
/// Whether a line at level would be written now: for work done only to build such a line.
inline bool Enabled(Level level) { return level >= CurrentLevel(); }

/// A handle on the shared levelled logger that adds the field t=<tag> to each line
/// (no field when the tag is empty).
class Logger {
 public:
  explicit constexpr Logger(std::string_view tag) : tag_(tag) {}

  template <class... A> void Debug(const A&... v) const { Log(Level::Debug, v...); }
  template <class... A> void Info(const A&... v) const { Log(Level::Info, v...); }
  template <class... A> void Warning(const A&... v) const { Log(Level::Warning, v...); }
  template <class... A> void Error(const A&... v) const { Log(Level::Error, v...); }
  /// Writes the line and ends the process with exit status 1.
  template <class... A> [[noreturn]] void Fatal(const A&... v) const {
    Write(Level::Fatal, JoinValues(v...));
    ExitFatal();
  }

  template <class... A> void Log(Level level, const A&... v) const {
    if (!Enabled(level)) return;
    // The message is built in the thread's own buffer, which keeps its capacity between lines.
    std::string& msg = MessageBuffer();
    msg.clear();
    AppendJoined(msg, v...);
    Write(level, msg);
  }

  /// Writes one line with an already joined message (the level is checked by the caller).
  void Write(Level level, std::string_view msg) const;

  std::string_view Tag() const { return tag_; }

  /// The calling thread's buffer for building a message.
  static std::string& MessageBuffer();

 private:
  [[noreturn]] static void ExitFatal();
  std::string_view tag_;
};

/// The shared logger itself: its lines carry no field.
extern const Logger Base;
/// The six tagged loggers: constants, usable from static initialisation on; the level is SetLevel's.
extern const Logger Mongo;      ///< t=mongo
extern const Logger Web;        ///< t=web
extern const Logger WebVoice;   ///< t=webVoice
extern const Logger WebMobile;  ///< t=webMobile
extern const Logger Minecraft;  ///< t=minecraft
extern const Logger Cluster;    ///< t=cluster: the links between relay nodes

/// The plain log: "YYYY/MM/DD hh:mm:ss message" on standard error, no level, no fields.
void Plain(std::string_view message);

/// Writes whatever the log output still holds, waiting 2 s at most for a standard error that
/// takes nothing; called before the process ends on purpose or replaces itself.
void Flush();

/// Appends the log's metrics in the Prometheus text format: the lines written, by level, and
/// the lines dropped because standard error took nothing.
void WriteMetrics(std::string& out);

/// For a thread that runs an event loop: its lines are kept until the end of each pass of the
/// loop (EndOfPass) and then written together, so that a busy thread writes once per pass, not
/// once per line. The lines of one thread keep their order; every line stays whole.
void CollectLinesOfThisThread();
void EndOfPass();

}  // namespace logger
