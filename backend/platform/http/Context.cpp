/*
 * Answers a handler's questions about one request and builds its response, both held in a
 * ContextState that Context only references. The constructor splits the target once into path and
 * query; later lookups read those parts or the raw header fields. The setters change the response
 * in memory and send nothing, so a handler that runs later can still overwrite the status, body or
 * headers.
 */
#include "platform/http/Context.h"

#include <boost/beast/http/status.hpp>

#include "platform/http/ContextState.h"
#include "platform/http/httpText.h"
#include "platform/http/RouteTable.h"

namespace http {

namespace bhttp = boost::beast::http;

// `method` is read from `req`, not from the moved-from `request`; this works because `req` is
// declared before it.
ContextState::ContextState(Request request, std::string peerIp, unsigned short peerPort,
                           std::shared_ptr<const RouteTable> routes)
    : req(std::move(request)),
      method(req.method_string()),
      ip(std::move(peerIp)),
      port(peerPort),
      table(std::move(routes)) {
  std::string_view target = req.target();
  // Splits at the first '?': "/a?x=1?y" gives path "/a" and query text "x=1?y". With no '?', npos
  // makes substr take the whole target.
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) query = ParseQuery(target.substr(q + 1));
  res.result(bhttp::status::ok);
}

const std::string& Context::Method() const { return s_.method; }

const std::string& Context::Path() const { return s_.path; }

std::string Context::Params(std::string_view name) const { return FirstValue(s_.params, name); }

std::string Context::Query(std::string_view name) const { return FirstValue(s_.query, name); }

std::string Context::Cookies(std::string_view name) const {
  // A request may carry several Cookie fields, so the search runs through them in order.
  for (auto value : FieldValues(s_.req, bhttp::field::cookie)) {
    for (const auto& [k, v] : ParseCookies(value)) {
      if (k == name) return v;
    }
  }
  return "";
}

std::string Context::Get(std::string_view header) const {
  auto it = s_.req.find(header);
  return it == s_.req.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> Context::GetAll(std::string_view header) const {
  std::vector<std::string> out;
  for (auto [it, end] = s_.req.equal_range(header); it != end; ++it) out.emplace_back(it->value());
  return out;
}

std::string Context::Hostname() const {
  // Taken whole, as the proxy in front sent it.
  std::string forwarded = Get("X-Forwarded-Host");
  if (!forwarded.empty()) return forwarded;
  return Get("Host");
}

std::string Context::IP() const { return s_.ip; }

void Context::KeepWhileConnected(std::shared_ptr<void> held) { s_.keptWhileConnected.push_back(std::move(held)); }

void Context::ServeOn(boost::asio::io_context& io) { s_.home = &io; }

bool Context::IsWebSocketUpgrade() const {
  return AnyFieldHasToken(s_.req, bhttp::field::connection, "upgrade") &&
         AnyFieldHasToken(s_.req, bhttp::field::upgrade, "websocket");
}

// Beast throws std::invalid_argument for a code above 999; a negative one wraps to a huge unsigned
// value and throws too.
void Context::Status(int code) { s_.res.result(static_cast<unsigned>(code)); }

void Context::SendStatus(int code) {
  Status(code);
  if (code == 204) {
    s_.res.body().clear();
    return;
  }
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // 426 gives "Upgrade Required"; a code without a known phrase, such as 299, gives "299".
  s_.res.body() = reason.starts_with('<') ? std::to_string(code) : std::string(reason);  // "<unknown-status>"
  s_.res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
}

void Context::Send(int code, std::string body, std::string_view contentType) {
  Status(code);
  s_.res.set(bhttp::field::content_type, contentType);
  s_.res.body() = std::move(body);
}

void Context::Set(std::string_view header, std::string value) { s_.res.set(header, value); }

void Context::Vary(std::string_view field) {
  s_.res.set(bhttp::field::vary, AddVary(s_.res[bhttp::field::vary], field));
}

// Inserted, not set: each cookie needs its own Set-Cookie field, and set would drop the earlier
// ones.
void Context::SetCookie(const Cookie& cookie) { s_.res.insert(bhttp::field::set_cookie, FormatSetCookie(cookie)); }

boost::asio::awaitable<void> Context::Next() { return RunNext(*this); }

}  // namespace http
