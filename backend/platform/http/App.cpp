/*
 * Fills one route table and hands it to the accept loop. Groups put their prefix before each path
 * they register, while the app adds paths as given. All of them share the table by pointer, so
 * what a nested group registers lands in the same app, in call order, even after the group itself
 * is gone.
 */
#include "platform/http/App.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/executors/executors.h"
#include "platform/http/listener.h"
#include "platform/http/pathMatch.h"
#include "platform/http/RouteTable.h"
#include "platform/http/webSocketRoute.h"

namespace http {

Group::Group(std::shared_ptr<RouteTable> table, std::string prefix) : table_(std::move(table)), prefix_(std::move(prefix)) {}

Group Group::Sub(const std::string& prefix) const { return Group(table_, JoinPath(prefix_, prefix)); }

void Group::Get(const std::string& path, Handler handler) const { table_->AddRoute(JoinPath(prefix_, path), std::move(handler)); }

App::App(std::string appName) : name_(std::move(appName)), table_(std::make_shared<RouteTable>()) {}

void App::Use(const std::string& prefix, Handler handler) { table_->AddMiddleware(prefix, std::move(handler)); }

void App::Get(const std::string& path, Handler handler) { table_->AddRoute(path, std::move(handler)); }

Group App::Sub(const std::string& prefix) { return Group(table_, JoinPath("", prefix)); }

void App::WebSocket(const std::string& path, ws::Handler handler, ws::Limits limits) {
  table_->AddRoute(path, WebSocketRoute(std::move(handler), std::move(limits)));
}

void App::Configure(ServerSettings settings) { table_->settings = std::move(settings); }

boost::asio::awaitable<errors::Error> App::Listen(std::string address) {
  // Serve keeps its own copies, so the App need not outlive the listener.
  return Serve(name_, table_, std::move(address));
}

unsigned short App::Port() const { return table_->port; }

void App::StopListening() {
  // The close is posted because the acceptor belongs to the accept loop's I/O context, not to the
  // caller's thread. The lambda keeps the table alive, so the App may be gone when it runs.
  boost::asio::post(executors::Io(), [table = table_] {
    if (table->acceptor == nullptr) return;
    boost::system::error_code ignored;
    table->acceptor->close(ignored);
  });
}

}  // namespace http
