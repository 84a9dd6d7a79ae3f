#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/configs/serverConfig/unknownKeys.h"
#include "platform/errors/Error.h"

namespace serverConfig {

/// Reads the whole file at path. On failure the content is empty and the error reads like
/// "open config.yaml: no such file or directory".
errors::Result<std::string> ReadWholeFile(const std::string& path);

/// Writes line to the plain log and ends the process with exit status 1.
[[noreturn]] void ExitWithPlainLine(std::string_view line);

/// A key of a mapping, as YamlReader::Entries hands it to its visitor. The visitor asks Is()
/// for each key it reads, so the reader learns from the visitor itself which keys the mapping
/// knows and whether this one is among them: a key added to a visitor is known at once.
class MappingKey {
 public:
  MappingKey(std::string text, std::string path) : text_(std::move(text)), path_(std::move(path)) {}

  /// Whether this is the key known, matched exactly, letter case included.
  bool Is(std::string_view known) {
    known_.emplace_back(known);
    if (text_ != known) return false;
    taken_ = true;
    return true;
  }

  /// The dotted path from the document's root (servers.web.host), for error texts.
  const std::string& Path() const { return path_; }

 private:
  friend class YamlReader;

  std::string text_;
  std::string path_;
  bool taken_ = false;
  std::vector<std::string> known_;  // every key the visitor asked about, in its order
};

/// Fills records from a YAML document field by field. Every reader leaves its target as it
/// was for a null value and returns an error ("yaml: line N: ...") for a value of the wrong
/// kind. The keys that no visitor takes are kept in UnknownKeys(); they change nothing else.
class YamlReader {
 public:
  /// Parses text into root; refuses text that is not YAML and a key given twice in one mapping.
  errors::Error Load(std::string_view text, YAML::Node& root);

  /// Calls visit(MappingKey&, value), which returns an errors::Error, for each entry of the
  /// document's root mapping in document order, and stops at the first error, which it
  /// returns. name stands for the root in errors; the keys' paths start below it (debug,
  /// servers.web).
  template <class Visit>
  errors::Error Document(const YAML::Node& root, std::string_view name, Visit visit) {
    return visitEntries(root, name, "", visit);
  }

  /// The same for a mapping inside the document; path is its dotted path (servers.web).
  /// A null node has no entries.
  template <class Visit>
  errors::Error Entries(const YAML::Node& node, std::string_view path, Visit visit) {
    return visitEntries(node, path, std::string(path) + '.', visit);
  }

  /// Any scalar as its text.
  errors::Error Text(const YAML::Node& value, std::string_view name, std::string& out);
  /// A plain (unquoted) scalar that YAML 1.1 reads as a boolean: true/false, yes/no, on/off.
  errors::Error Bool(const YAML::Node& value, std::string_view name, bool& out);
  /// A plain scalar holding a signed 64-bit integer: decimal, or 0x/0o/0b with an optional sign.
  errors::Error Int(const YAML::Node& value, std::string_view name, std::int64_t& out);

  /// A plain scalar holding a number (integer or decimal), such as a time in seconds.
  errors::Error Number(const YAML::Node& value, std::string_view name, double& out);

  /// The keys read so far that no visitor took, in document order.
  const std::vector<UnknownKey>& UnknownKeys() const { return unknown_; }

 private:
  template <class Visit>
  errors::Error visitEntries(const YAML::Node& node, std::string_view name, const std::string& prefix, Visit& visit) {
    if (node.IsNull()) return errors::Error();
    if (!node.IsMap()) return wrongKind(node, name, "a mapping");
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {  // a sequence, a mapping or null as a key names no field
        noteUnknownNonScalar(entry.first, prefix);
        continue;
      }
      MappingKey key(entry.first.Scalar(), prefix + entry.first.Scalar());
      if (errors::Error err = visit(key, entry.second)) return err;
      if (!key.taken_) noteUnknown(key, prefix);
    }
    return errors::Error();
  }

  void noteUnknown(const MappingKey& key, std::string_view prefix);
  void noteUnknownNonScalar(const YAML::Node& key, std::string_view prefix);
  static errors::Error wrongKind(const YAML::Node& value, std::string_view name, std::string_view wanted);
  static errors::Error checkUniqueKeys(const YAML::Node& node);
  static errors::Error failure(int line, std::string_view what);

  std::vector<UnknownKey> unknown_;
};

}  // namespace serverConfig
