/*
 * Reads configuration files and turns YAML nodes into typed values, with error texts that carry
 * the line number. YamlReader::Load must run first: it parses the text and refuses repeated keys,
 * after which visitors call the typed readers on the nodes. Each typed reader parses into a local
 * or checks the kind before it writes, so a refused value leaves the target unchanged. Keys no
 * visitor took gather in unknown_, which is not cleared between documents.
 */
#include "modules/configs/serverConfig/configFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "modules/logger/logger.h"
#include "modules/logger/systemError.h"

namespace serverConfig {

namespace {

// yaml-cpp's tag for a plain scalar that no explicit tag decides; quoted scalars carry "!".
constexpr std::string_view plainTag = "?";
// The long forms of !!bool, !!int and !!float: a value with such an explicit tag is accepted
// beside an untagged plain one.
constexpr std::string_view boolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view intTag = "tag:yaml.org,2002:int";
constexpr std::string_view floatTag = "tag:yaml.org,2002:float";

// yaml-cpp counts lines from 0, people from 1.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// Null values do not get here, since the callers of wrongKind return early for them; what is
// neither mapping nor sequence is therefore a scalar with a text.
std::string describe(const YAML::Node& value) {
  if (value.IsMap()) return "a mapping";
  if (value.IsSequence()) return "a sequence";
  std::string out = "\"";
  out += value.Scalar();
  out += '"';
  return out;
}

// Takes off the sign, then the base prefix, and reads the rest as an unsigned magnitude: "-0x10"
// becomes negative, base 16, "10", so -16. A leading zero alone does not mean octal: "010" is 10.
// out is written only on success.
bool parseInteger(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" has only two characters, keeps base 10 and is refused below because reading stops
  // at the x.
  if (text.size() > 2 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') base = 16;
    if (text[1] == 'o') base = 8;
    if (text[1] == 'b') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Both tests are needed: ec reports a missing digit or more than 64 bits, end reports trailing
  // text as in "12ab".
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (magnitude > maxPositive + (negative ? 1 : 0)) return false;
  // Negating while still unsigned wraps instead of overflowing, so a magnitude of 2^63 gives the
  // smallest int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::string(), errors::Error("open " + path + ": " + logger::SystemErrorText(errno))};
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // The text is built before close, which may overwrite errno.
      errors::Error err("read " + path + ": " + logger::SystemErrorText(errno));
      ::close(fd);
      return {std::string(), std::move(err)};
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(content), errors::Error()};
}

void ExitWithPlainLine(std::string_view line) {
  logger::Plain(line);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so both flushes must come
  // before it or the line could be lost.
  logger::Flush();
  std::fflush(stdout);
  std::_Exit(1);
}

errors::Error YamlReader::Load(std::string_view text, YAML::Node& root) {
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Without a position the line is passed as 0, which failure() leaves out of the text.
    return failure(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
  }
  // yaml-cpp itself accepts a repeated key and keeps both entries, so without this pass the later
  // one would silently win in the visitors.
  return checkUniqueKeys(root);
}

errors::Error YamlReader::Text(const YAML::Node& value, std::string_view name, std::string& out) {
  if (value.IsNull()) return errors::Error();
  if (!value.IsScalar()) return wrongKind(value, name, "a text");
  out = value.Scalar();
  return errors::Error();
}

// A quoted "yes" carries the tag "!" and is refused, though its text would decode.
errors::Error YamlReader::Bool(const YAML::Node& value, std::string_view name, bool& out) {
  if (value.IsNull()) return errors::Error();
  bool parsed = false;
  if (!value.IsScalar() || (value.Tag() != plainTag && value.Tag() != boolTag) ||
      !YAML::convert<bool>::decode(value, parsed))
    return wrongKind(value, name, "a boolean");
  out = parsed;
  return errors::Error();
}

errors::Error YamlReader::Int(const YAML::Node& value, std::string_view name, std::int64_t& out) {
  if (value.IsNull()) return errors::Error();
  std::int64_t parsed = 0;
  if (!value.IsScalar() || (value.Tag() != plainTag && value.Tag() != intTag) || !parseInteger(value.Scalar(), parsed))
    return wrongKind(value, name, "an integer");
  out = parsed;
  return errors::Error();
}

errors::Error YamlReader::Number(const YAML::Node& value, std::string_view name, double& out) {
  if (value.IsNull()) return errors::Error();
  if (!value.IsScalar() || (value.Tag() != plainTag && value.Tag() != intTag && value.Tag() != floatTag))
    return wrongKind(value, name, "a number");
  const std::string& text = value.Scalar();
  double parsed = 0;
  // from_chars ignores the locale. It takes "1.5" and "1e3" but no leading plus and no 0x, unlike
  // Int; it also takes "inf" and "nan", so callers must check the range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return wrongKind(value, name, "a number");
  out = parsed;
  return errors::Error();
}

errors::Error YamlReader::wrongKind(const YAML::Node& value, std::string_view name, std::string_view wanted) {
  std::string what = "cannot unmarshal " + describe(value) + " into ";
  what += name;
  what += " (";
  what += wanted;
  what += ')';
  return failure(lineOf(value), what);
}

// Walks the whole tree depth first. Keys are compared by their text, so 1 and "1" in one mapping
// clash, while the same key in two different mappings is fine.
errors::Error YamlReader::checkUniqueKeys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node)
      if (errors::Error err = checkUniqueKeys(item)) return err;
    return errors::Error();
  }
  if (!node.IsMap()) return errors::Error();
  std::map<std::string, int, std::less<>> firstLine;
  for (const auto& entry : node) {
    if (entry.first.IsScalar()) {
      const int line = lineOf(entry.first);
      // On a clash try_emplace keeps the old entry, so it->second is still the line of the first
      // definition.
      auto [it, fresh] = firstLine.try_emplace(entry.first.Scalar(), line);
      if (!fresh)
        return failure(line, "mapping key \"" + entry.first.Scalar() + "\" already defined at line " +
                                 std::to_string(it->second));
    }
    // A key can itself be a sequence or mapping with a repeated key inside.
    if (errors::Error err = checkUniqueKeys(entry.first)) return err;
    if (errors::Error err = checkUniqueKeys(entry.second)) return err;
  }
  return errors::Error();
}

void YamlReader::noteUnknown(const MappingKey& key, std::string_view prefix) {
  UnknownKey unknown{key.path_, ""};
  // An untaken key has failed every Is() its visitor asked, so known_ lists all the candidates by
  // now. The closest one gets the prefix back: "host" under "servers.web." is suggested as
  // servers.web.host.
  if (auto closest = ClosestKey(key.text_, key.known_)) unknown.Suggestion = std::string(prefix) + *closest;
  unknown_.push_back(std::move(unknown));
}

void YamlReader::noteUnknownNonScalar(const YAML::Node& key, std::string_view prefix) {
  YAML::Emitter text;
  // Flow style writes a sequence or mapping key in its bracketed form, such as [a, b], rather than
  // as an indented block.
  text << YAML::Flow << key;
  unknown_.push_back({std::string(prefix) + text.c_str(), ""});
}

errors::Error YamlReader::failure(int line, std::string_view what) {
  std::string text = "yaml: ";
  if (line > 0) text += "line " + std::to_string(line) + ": ";
  text += what;
  return errors::Error(std::move(text));
}

}  // namespace serverConfig
