#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace serverConfig {

/// Reads the whole file at path. On failure, error reads like "open config.yaml: no such
/// file or directory".
bool ReadWholeFile(const std::string& path, std::string& content, std::string& error);

/// Writes line to the plain log and ends the process with exit status 1.
[[noreturn]] void ExitWithPlainLine(std::string_view line);

/// Fills records from a YAML document field by field. Every reader leaves its target as it
/// was for a null value and returns false, with Error() set, for a value of the wrong kind.
class YamlReader {
 public:
  /// Parses text into root; refuses text that is not YAML and a key given twice in one mapping.
  bool Load(std::string_view text, YAML::Node& root);

  /// Calls visit(key, value) for each entry of a mapping in document order and stops at the
  /// first false; a null node has no entries. name is the mapping's dotted path, for errors.
  template <class Visit>
  bool Entries(const YAML::Node& node, std::string_view name, Visit visit) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return wrongKind(node, name, "a mapping");
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) continue;  // names no field
      if (!visit(std::string_view(entry.first.Scalar()), entry.second)) return false;
    }
    return true;
  }

  /// Any scalar as its text.
  bool Text(const YAML::Node& value, std::string_view name, std::string& out);
  /// A plain (unquoted) scalar that YAML 1.1 reads as a boolean: true/false, yes/no, on/off.
  bool Bool(const YAML::Node& value, std::string_view name, bool& out);
  /// A plain scalar holding a signed 64-bit integer: decimal, or 0x/0o/0b with an optional sign.
  bool Int(const YAML::Node& value, std::string_view name, std::int64_t& out);

  /// A plain scalar holding a number (integer or decimal), such as a time in seconds.
  bool Number(const YAML::Node& value, std::string_view name, double& out);

  /// Why the last call failed, as "yaml: line N: ...".
  const std::string& Error() const { return error_; }

 private:
  bool wrongKind(const YAML::Node& value, std::string_view name, std::string_view wanted);
  bool checkUniqueKeys(const YAML::Node& node);
  void fail(int line, std::string_view what);

  std::string error_;
};

}  // namespace serverConfig
