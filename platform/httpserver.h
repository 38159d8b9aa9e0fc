// A small HTTP server that answers GET (and HEAD) with what a handler gives for the path: enough
// for a monitoring system to scrape. libmicrohttpd does the HTTP on a thread of its own, which
// sleeps in epoll until a client comes; no request waits for another.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace platform {

class HttpServer {
 public:
  struct Answer {
    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
  };
  // Called on the server's thread, for one request at a time.
  using Handler = std::function<Answer(const std::string& path)>;

  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host (an address or a name; both IPv4 and IPv6) and port (0: one the system
  // chooses). Empty when it serves; otherwise why not, with the address and the system's reason.
  std::string Start(const std::string& host, int port, Handler handler);
  void Stop();
  bool Serving() const { return daemon_ != nullptr; }
  // The port it listens on.
  int Port() const { return port_; }

 private:
  MHD_Daemon* daemon_ = nullptr;
  Handler handler_;
  int port_ = 0;
};

}  // namespace platform
