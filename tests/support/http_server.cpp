/*
 * Runs an httplib server on a thread of its own and logs each request before routing picks a
 * handler. The log, the stopping flag and one condition variable share a mutex: waitForRequests
 * sleeps until the log is long enough, stall until the destructor sets the flag. The constructor
 * returns only once the server is running, so a test can connect straight away.
 */
#include "support/http_server.h"

#include <stdexcept>

namespace quorvane::testing {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib::Headers compares names without regard to case
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(const Routes& routes) {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r{req.method, req.target, req.path, req.headers, req.remote_port};
    {
      std::lock_guard l(mu_);
      log_.push_back(std::move(r));
    }
    changed_.notify_all();
    // Unhandled lets routing go on to the registered handlers; this hook only records.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Idle keep-alive connections hold a server thread until this passes; keep shutdown quick.
  server_.set_keep_alive_timeout(1);
  if (routes) routes(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("HttpServer: did not start within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard l(mu_);
    // Must come before stop and join: the join waits for running handlers, and one sleeping in
    // stall returns early only on this flag. Setting it under the lock keeps a handler that is
    // about to wait from missing the wake-up.
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  thread_.join();
}

std::string HttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard l(mu_);
  return log_;
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, limit, [&] { return log_.size() >= count; });
}

void HttpServer::stall(std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  changed_.wait_for(l, limit, [&] { return stopping_; });
}

}  // namespace quorvane::testing
