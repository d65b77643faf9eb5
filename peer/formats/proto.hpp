// Frames: a 4-byte big-endian body length, then one JSON value as UTF-8.
// `Frame` is the message record of phone and pairing streams; the reader and
// writer work on any stream half with read_exact / write_all.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "peer/formats/constants.hpp"

namespace kestrun::formats {

using kestrun::Result;

struct Req {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when absent
  bool operator==(const Req&) const = default;
};

struct Res {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  bool operator==(const Res&) const = default;
};

struct Evt {
  std::string event;
  nlohmann::json data;  // null when absent
  bool operator==(const Evt&) const = default;
};

using Frame = std::variant<Req, Res, Evt>;

// The one request a phone sends on a file stream: the shared file `id`, from
// byte `offset` on. In JSON {"kind":"file","id":..,"offset":..}.
struct StreamRequest {
  std::string id;
  std::uint64_t offset = 0;
  bool operator==(const StreamRequest&) const = default;
};

// The desktop's one header on a file stream: accepted (size, sha256, name;
// the bytes follow) or refused (code, message; nothing follows).
struct StreamReplyHeader {
  bool ok = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::string name;
  std::string code;
  std::string message;
  bool operator==(const StreamReplyHeader&) const = default;
};

Result<StreamRequest> decode_stream_request(std::string_view body);
std::string encode_stream_request(const StreamRequest& request);
// {"ok":true,"size":..,"sha256":..,"name":..} or {"ok":false,"code":..,"message":..}.
std::string encode_stream_header(const StreamReplyHeader& header);
Result<StreamReplyHeader> decode_stream_header(std::string_view body);

// A failed read or write: the stream's own failure, the stream ending inside a
// frame, or a frame that breaks the rules (kind InvalidData).
struct StreamError {
  enum class Kind { EndOfStream, Stream, InvalidData };
  Kind kind = Kind::Stream;
  std::string text;
};

inline constexpr std::string_view TOO_LARGE = "frame larger than the limit";

// Compact JSON text of a frame, byte for byte as peers expect it.
std::string encode_frame(const Frame& frame);
// The body must hold exactly one frame object (rules in docs/remote-protocol.md).
Result<Frame> decode_frame(std::string_view body);

// Appends a JSON string literal (quotes, escapes; invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);
// Appends a compact JSON value (objects in key order, shortest doubles).
void append_json_value(std::string& out, const nlohmann::json& value);

// Length prefix + body, or "frame larger than the limit".
Result<std::string, StreamError> frame_bytes(std::string_view body, std::uint32_t limit);
// The body length from a 4-byte prefix, refused above the limit.
Result<std::uint32_t, StreamError> body_length(std::span<const std::uint8_t, 4> prefix,
                                               std::uint32_t limit);

// Stream halves. read_exact either fills the buffer or fails; a stream that
// ends first fails with Kind::EndOfStream. write_all queues every byte or fails.
template <class S>
concept RecvHalf = requires(S& s, std::span<std::uint8_t> buf) {
  { s.read_exact(buf) } -> std::same_as<Result<void, StreamError>>;
};
template <class S>
concept SendHalf = requires(S& s, std::span<const std::uint8_t> buf) {
  { s.write_all(buf) } -> std::same_as<Result<void, StreamError>>;
};

// Writes one frame whose body is `text`. An oversize text writes nothing.
template <SendHalf S>
Result<void, StreamError> write_json_text(S& send, std::string_view text, std::uint32_t limit) {
  if (text.size() > limit)
    return kestrun::fail(StreamError{StreamError::Kind::InvalidData, std::string(TOO_LARGE)});
  auto n = static_cast<std::uint32_t>(text.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = send.write_all(prefix); !r) return r;
  return send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <SendHalf S>
Result<void, StreamError> write_frame(S& send, const Frame& frame) {
  return write_json_text(send, encode_frame(frame), MAX_FRAME);
}

// Reads one frame body. nullopt: the stream ended before a new frame began
// (also after one to three length bytes). The body buffer is reserved only
// after the length passed the limit.
template <RecvHalf S>
Result<std::optional<std::string>, StreamError> read_body(S& recv, std::uint32_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = recv.read_exact(prefix); !r) {
    if (r.error().kind == StreamError::Kind::EndOfStream) return std::optional<std::string>{};
    return kestrun::fail(std::move(r).error());
  }
  auto len = body_length(prefix, limit);
  if (!len) return kestrun::fail(std::move(len).error());
  std::string body(*len, '\0');
  if (auto r =
          recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
      !r)
    return kestrun::fail(std::move(r).error());
  return std::optional<std::string>{std::move(body)};
}

// Reads and decodes one record with `decode` (std::string_view -> Result<T>).
template <class T, RecvHalf S, class Decode>
Result<std::optional<T>, StreamError> read_json(S& recv, std::uint32_t limit, Decode&& decode) {
  auto body = read_body(recv, limit);
  if (!body) return kestrun::fail(std::move(body).error());
  if (!*body) return std::optional<T>{};
  Result<T> rec = decode(std::string_view(**body));
  if (!rec) return kestrun::fail(StreamError{StreamError::Kind::InvalidData, rec.error()});
  return std::optional<T>{std::move(*rec)};
}

template <RecvHalf S>
Result<std::optional<Frame>, StreamError> read_frame(S& recv) {
  return read_json<Frame>(recv, MAX_FRAME, decode_frame);
}

// The same on asynchronous stream halves (endpoint::SendStream / endpoint::RecvStream),
// whose read_exact and write_all are awaited: co_await read_frame(recv).
template <class S>
concept AsyncRecvHalf = requires(S& s, std::span<std::uint8_t> buf) {
  { s.read_exact(buf) } -> std::same_as<boost::asio::awaitable<Result<void, StreamError>>>;
};
template <class S>
concept AsyncSendHalf = requires(S& s, std::span<const std::uint8_t> buf) {
  { s.write_all(buf) } -> std::same_as<boost::asio::awaitable<Result<void, StreamError>>>;
};

template <AsyncSendHalf S>
boost::asio::awaitable<Result<void, StreamError>> write_json_text(S& send, std::string_view text,
                                                                  std::uint32_t limit) {
  if (text.size() > limit)
    co_return kestrun::fail(StreamError{StreamError::Kind::InvalidData, std::string(TOO_LARGE)});
  auto n = static_cast<std::uint32_t>(text.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = co_await send.write_all(prefix); !r) co_return r;
  co_return co_await send.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <AsyncSendHalf S>
boost::asio::awaitable<Result<void, StreamError>> write_frame(S& send, const Frame& frame) {
  co_return co_await write_json_text(send, encode_frame(frame), MAX_FRAME);
}

template <AsyncRecvHalf S>
boost::asio::awaitable<Result<std::optional<std::string>, StreamError>> read_body(
    S& recv, std::uint32_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await recv.read_exact(prefix); !r) {
    if (r.error().kind == StreamError::Kind::EndOfStream) co_return std::optional<std::string>{};
    co_return kestrun::fail(std::move(r).error());
  }
  auto len = body_length(prefix, limit);
  if (!len) co_return kestrun::fail(std::move(len).error());
  std::string body(*len, '\0');
  if (auto r = co_await recv.read_exact(
          std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
      !r)
    co_return kestrun::fail(std::move(r).error());
  co_return std::optional<std::string>{std::move(body)};
}

template <class T, AsyncRecvHalf S, class Decode>
boost::asio::awaitable<Result<std::optional<T>, StreamError>> read_json(S& recv,
                                                                        std::uint32_t limit,
                                                                        Decode decode) {
  auto body = co_await read_body(recv, limit);
  if (!body) co_return kestrun::fail(std::move(body).error());
  if (!*body) co_return std::optional<T>{};
  Result<T> rec = decode(std::string_view(**body));
  if (!rec) co_return kestrun::fail(StreamError{StreamError::Kind::InvalidData, rec.error()});
  co_return std::optional<T>{std::move(*rec)};
}

template <AsyncRecvHalf S>
boost::asio::awaitable<Result<std::optional<Frame>, StreamError>> read_frame(S& recv) {
  co_return co_await read_json<Frame>(recv, MAX_FRAME, decode_frame);
}

}  // namespace kestrun::formats
