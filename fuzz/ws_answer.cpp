// The codex probe against a peer that completes the opening handshake and then sends the
// input as its raw stream: frames of any kind, length and fragmentation, answers of any
// shape. The exchange ends within its limits and whatever it takes becomes the probe's answer.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/sources/codex_ws.hpp"

namespace {

using namespace std::chrono_literals;
namespace codex_ws = quarnel_core::sources::codex_ws;

// Binds a loopback TCP socket to port 0 so the kernel picks a free port, then reads that port back
// into `port` with getsockname; any failure aborts.
int listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  // Waits at most 2000 ms, and a timeout and a poll error both count as not ready.
  return ::poll(&p, 1, 2000) == 1;
}

void send_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A peer that has closed ends the sending silently; MSG_NOSIGNAL keeps that from raising
    // SIGPIPE.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Builds the handshake's Sec-WebSocket-Accept: the header is found case-insensitively, leading
// spaces are trimmed, the key is joined with the fixed GUID, then hashed with SHA-1 and
// base64-encoded. With no header it returns an empty string.
std::string accept_value(std::string_view request) {
  std::string lower(request);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view name = "sec-websocket-key:";
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) return {};
  std::string_view key = request.substr(at + name.size());
  key = key.substr(0, key.find("\r\n"));
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 of the 20-byte digest is 4 * 7 = 28 characters, plus the NUL that EVP_EncodeBlock
  // writes.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  ::EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(out);
}

// One connection: the handshake's answer, the stream, the end of what it sends, then it reads
// until the client goes.
void serve(int lfd, std::string_view stream) {
  if (!ready(lfd, POLLIN)) return;
  const quarnel_base::UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return;
  const int c = conn.get();
  std::string request;
  char buf[4096];
  // Reads until the blank line, 16384 bytes or 2 seconds of silence, whichever comes first; the
  // reply goes out even if the request is incomplete.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && ready(c, POLLIN)) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  send_all(c,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
               accept_value(request) + "\r\n\r\n");
  send_all(c, stream);
  ::shutdown(c, SHUT_WR);
  // Drains until the client closes or stays silent for 2 seconds, so the thread ends with the
  // client's side of the exchange.
  while (ready(c, POLLIN) && ::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint16_t port = 0;
  // Created once and shared by every input; each run accepts one connection on it.
  static const int lfd = listener(port);
  const std::string_view stream = quarnel_fuzz::text_of(data, size);
  std::thread peer(serve, lfd, stream);
  const codex_ws::Limits limits{500ms, 500ms, 1000ms};
  const auto started = std::chrono::steady_clock::now();
  const auto result = codex_ws::read_limits_one(port, limits);
  // Allows the exchange limit plus 500 ms of slack.
  quarnel_fuzz::expect(std::chrono::steady_clock::now() - started < limits.exchange + 500ms,
                       "the exchange outlived its limit");
  if (result) quarnel_fuzz::dumps(codex_ws::shape(*result, port));
  // Joined before returning because `stream` points into the fuzzer's input, which stays valid
  // only during this call.
  peer.join();
  return 0;
}
