// A publication server on loopback for the address publisher's tests: takes
// every request (one per connection), records it and answers `status`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "peer/async/async.hpp"

namespace kestrun_test {

class PublicationServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  explicit PublicationServer(boost::asio::any_io_executor executor)
      : shared_(std::make_shared<Shared>(executor)), status(shared_->status) {
    boost::asio::co_spawn(executor, serve(shared_, requests), boost::asio::detached);
  }
  // Stops taking connections. A request already being answered finishes on
  // the loop's thread after this object is gone: it holds its own share.
  ~PublicationServer() {
    boost::system::error_code ignored;
    shared_->acceptor.close(ignored);
  }
  PublicationServer(const PublicationServer&) = delete;
  PublicationServer& operator=(const PublicationServer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(shared_->acceptor.local_endpoint().port()) +
           "/records";
  }

  // Waits until `count` requests have arrived; what came by then otherwise.
  boost::asio::awaitable<std::vector<Request>> wait_for(std::size_t count) {
    using namespace std::chrono_literals;
    auto [list, version] = requests.current();
    auto got = co_await kestrun::async::timeout(20s, [&]() -> boost::asio::awaitable<bool> {
      while (list.size() < count) {
        auto next = co_await requests.next(version);
        if (!next) co_return false;
        std::tie(list, version) = *next;
      }
      co_return true;
    }());
    EXPECT_TRUE(got && *got) << "requests: " << list.size() << " of " << count;
    co_return list;
  }

  kestrun::async::Watch<std::vector<Request>> requests;

 private:
  using tcp = boost::asio::ip::tcp;

  struct Shared {
    explicit Shared(boost::asio::any_io_executor executor)
        : acceptor(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    tcp::acceptor acceptor;
    std::atomic<unsigned> status{200};
  };
  std::shared_ptr<Shared> shared_;

 public:
  std::atomic<unsigned>& status;

 private:
  // Owns what it uses (the watch is a handle on shared state), so that the
  // server may go while a request is still being answered.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Shared> shared,
                                            kestrun::async::Watch<std::vector<Request>> requests) {
    namespace http = boost::beast::http;
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await shared->acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      boost::beast::tcp_stream stream(std::move(socket));
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [read_error, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
      if (read_error) continue;
      http::response<http::string_body> res{static_cast<http::status>(shared->status.load()), 11};
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple_awaitable);
      // Recorded once answered, so that a waiter sees the publisher's outcome too.
      auto list = requests.current().first;
      list.push_back({std::string(req.method_string()), std::string(req.target()),
                      std::string(req[http::field::content_type]), req.body()});
      requests.set(std::move(list));
    }
  }
};

}  // namespace kestrun_test
