#include "agent/stub_web_server.h"

#include <sys/socket.h>

#include <stdexcept>

stub_web_server::stub_web_server(const std::string& host) : host_(host) {
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let two servers share a port.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({req.target, req.headers});
        // Unhandled passes the request on to the registered routes once it is recorded.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port(host_);
    // bind_to_any_port gives a value of 0 or less when no port could be bound.
    if (port_ <= 0) throw std::runtime_error("stub web server: cannot bind " + host_);
}

stub_web_server::~stub_web_server() {
    // listen_after_bind blocks until stop(), so the join comes after it. When start() never ran,
    // the thread is not joinable and the join is skipped.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void stub_web_server::start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The wait means a client calling right after start() finds the listener up.
    server_.wait_until_ready();
}

std::string stub_web_server::url(const std::string& path, const std::string& host) const {
    return "http://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
}

std::vector<stub_web_server::seen_request> stub_web_server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it while the server thread keeps appending.
    return requests_;
}

void stub_web_server::forget_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::string header_of(const stub_web_server::seen_request& request, const std::string& name, bool* present) {
    const auto it = request.headers.find(name); // httplib::Headers compares names case-blind
    if (present) *present = it != request.headers.end();
    return it == request.headers.end() ? std::string() : it->second;
}
