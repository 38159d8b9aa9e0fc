#include "platform/httpserver.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Enough for a few scrapers at once; one that stops reading is dropped after the time-out.
constexpr unsigned kConnections = 16;
constexpr unsigned kIdleSeconds = 10;

MHD_Result Queue(MHD_Connection* connection, const HttpServer::Answer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.Body.size(), const_cast<char*>(answer.Body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
  if (answer.Status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Serve(void* cls, MHD_Connection* connection, const char* url, const char* method,
                 const char*, const char*, size_t*, void**) {
  const auto& handler = *static_cast<const HttpServer::Handler*>(cls);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return Queue(connection, {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                              "Only GET and HEAD are served\n"});
  return Queue(connection, handler(url ? url : "/"));
}

std::string Reason(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

HttpServer::~HttpServer() {
  Stop();
}

std::string HttpServer::Start(const std::string& host, int port, Handler handler) {
  Stop();
  const std::string where = host + " port " + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      e != 0 || !found)
    return "cannot look up " + host + ": " + ::gai_strerror(e);
  const int family = found->ai_family;
  // Bound here rather than by the library, so that a port in use says so.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string failure;
  if (fd < 0) {
    failure = Reason("cannot make a socket for " + where, errno);
  } else {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
      failure = Reason("cannot listen on " + where, errno);
    else if (::listen(fd, 16) != 0)
      failure = Reason("cannot listen on " + where, errno);
  }
  ::freeaddrinfo(found);
  if (!failure.empty()) {
    if (fd >= 0) ::close(fd);
    return failure;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  handler_ = std::move(handler);
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  // The library takes the socket and closes it when it stops.
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &Serve, &handler_, MHD_OPTION_LISTEN_SOCKET, fd,
                       MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                       kIdleSeconds, MHD_OPTION_END);
  if (daemon_) return {};
  ::close(fd);
  return "cannot serve HTTP on " + where;
}

void HttpServer::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace platform
