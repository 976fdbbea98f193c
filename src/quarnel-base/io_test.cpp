#include "quarnel-base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_base {
namespace {

using namespace std::chrono_literals;

// A handler installed without SA_RESTART, so a blocked read or write really fails with EINTR
// when the signal comes; put back as it was when the test ends.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction old_ {};
};

// Signals `target` every millisecond until stopped, so every blocking call it makes meanwhile
// is likely to be interrupted at least once.
class Pester {
 public:
  explicit Pester(pthread_t target)
      : thread_([this, target] {
          while (!stop_) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Pester() {
    stop_ = true;
    thread_.join();
  }
  Pester(const Pester&) = delete;
  Pester& operator=(const Pester&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read.reset(p[0]);
      write.reset(p[1]);
    }
  }
};

TEST(Io, AnInterruptedReadIsMadeAgain) {
  InterruptingSignal handler;
  Pipe pipe;
  ASSERT_TRUE(pipe.read);
  // The data comes only after the reader has been interrupted a few times.
  std::thread late([&] {
    std::this_thread::sleep_for(30ms);
    [[maybe_unused]] const ssize_t w = ::write(pipe.write.get(), "x", 1);
  });
  char c = 0;
  ssize_t n;
  {
    Pester pester(::pthread_self());
    n = retry_eintr([&] { return ::read(pipe.read.get(), &c, 1); });
  }
  late.join();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c, 'x');
}

// More than a pipe holds, so the writes are short and block, and are interrupted meanwhile.
TEST(Io, WriteAllWritesEveryByteThroughShortAndInterruptedWrites) {
  InterruptingSignal handler;
  Pipe pipe;
  ASSERT_TRUE(pipe.read);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = retry_eintr([&] { return ::read(pipe.read.get(), buf, sizeof buf); });
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(100us);  // slower than the writer, so it fills the pipe
    }
  });
  Result<Done, int> written = Err{0};
  {
    Pester pester(::pthread_self());
    written = write_all(pipe.write.get(), bytes);
  }
  pipe.write.reset();
  reader.join();
  EXPECT_TRUE(written) << written.error();
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes came";
}

TEST(Io, WriteAllAndReadFullAtReportTheErrorOfTheCall) {
  testing::TempDir dir;
  const UniqueFd read_only(::open((dir / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  auto written = write_all(read_only.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EBADF);
  char buf[4];
  errno = 0;
  EXPECT_EQ(read_full_at(read_only.get(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST(Io, ReadFullAtStopsOnlyAtTheEnd) {
  testing::TempDir dir;
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  struct Case {
    std::size_t n;
    off_t at;
    std::string want;
  };
  const Case cases[] = {{4, 0, "0123"}, {4, 8, "89"}, {4, 10, ""},
                        {4, 20, ""},    {0, 3, ""},   {10, 0, "0123456789"}};
  for (const auto& c : cases) {
    std::string buf(c.n, '?');
    const ssize_t n = read_full_at(fd.get(), buf.data(), c.n, c.at);
    ASSERT_GE(n, 0) << c.n << "@" << c.at;
    EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(n)), c.want) << c.n << "@" << c.at;
  }
}

}  // namespace
}  // namespace quarnel_base
