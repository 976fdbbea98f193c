#pragma once
// A small HTTPS server on 127.0.0.1 for tests, with a throwaway self-signed certificate made
// at start. Clients trust it through ca_file() only. It answers one request per connection
// from a table of canned replies; a path not in the table answers 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarnel-base/unique_fd.hpp"

namespace quarnel_platform::testing {

namespace detail {

// A listening socket on 127.0.0.1 at a port the system chooses, given back in port.
inline quarnel_base::UniqueFd listen_on_loopback(int& port) {
  quarnel_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace detail

// Takes connections and never answers: a peer that leaves every request waiting.
class SilentServer {
 public:
  SilentServer() : fd_(detail::listen_on_loopback(port_)) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  quarnel_base::UniqueFd fd_;
};

class HttpsServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // The announced length when it is not the body's: a longer one makes a cut answer.
    std::optional<std::size_t> content_length;
    std::vector<std::string> headers;  // extra "Name: value" lines
    // Where the server stops answering, holding the connection until the client leaves.
    enum class Stall { NONE, BEFORE_HEAD, AFTER_HEAD } stall = Stall::NONE;
  };

  // Writes its certificate into dir as the clients' trust anchor.
  explicit HttpsServer(const std::filesystem::path& dir) : ca_file_((dir / "test-ca.pem").string()) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = self_signed(key);
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (key == nullptr || cert == nullptr || f == nullptr || PEM_write_X509(f, cert) != 1) {
      throw std::runtime_error("cannot make the test certificate");
    }
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("cannot set up the test TLS server");
    }
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_fd_ = detail::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // How many requests asked for path.
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // The head of the latest request for path, as it arrived.
  std::string last_request(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  static X509* self_signed(EVP_PKEY* key) {
    if (key == nullptr) return nullptr;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) return nullptr;
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) return nullptr;
    return cert;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      quarnel_base::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      timeval limit{5, 0};  // a client that stalls cannot hold the server for ever
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd.get());
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  void answer(SSL* ssl) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    }
    Reply reply{404, "not found", std::nullopt, {}};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      requests_[path] = request;
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    if (reply.stall == Reply::Stall::BEFORE_HEAD) return hold(ssl);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nConnection: close\r\n";
    if (reply.status != 204) {
      out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
    }
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "\r\n";
    if (reply.stall == Reply::Stall::AFTER_HEAD) {
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0) hold(ssl);
      return;
    }
    if (reply.status != 204) out += reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      int n = SSL_write(ssl, out.data() + sent,
                        static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
  }

  // Until the client hangs up or the server stops.
  void hold(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      if (SSL_read(ssl, buf, sizeof buf) <= 0) return;
    }
  }

  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  quarnel_base::UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> requests_;
};

}  // namespace quarnel_platform::testing
