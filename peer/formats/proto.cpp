/*
 * Converts frames, stream requests and stream reply headers to and from JSON, and handles the
 * four-byte length that precedes a body. The encoders write names and punctuation by hand and
 * leave the escaping of texts and values to the JSON library. The decoders share one path: a
 * strict parse with a depth limit, a check that the document is an object, a check for repeated
 * names, then typed reads, returning the first error met. A sender passes an encoded body to
 * frame_bytes; a receiver gives the first four bytes to body_length to learn how much to read
 * before decoding.
 */
#include "peer/formats/proto.hpp"

#include <charconv>

#include "core/json/strict_json.hpp"

namespace kestrun::formats {

using kestrun::fail;
using nlohmann::json;

namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices and ec needs no check.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The id and method are required. Missing params and an explicit null both become null, so a
// handler cannot tell them apart.
Result<Frame> decode_req(const kestrun::strict_json::Fields& f) {
  if (auto r = f.check_once({"id", "method", "params"}); !r) return fail(r.error());
  auto id = f.u64("id");
  if (!id) return fail(id.error());
  auto method = f.str("method");
  if (!method) return fail(method.error());
  const json* params = f.find("params");
  return Frame{Req{*id, std::move(*method), params ? *params : json(nullptr)}};
}

Result<Frame> decode_res(const kestrun::strict_json::Fields& f) {
  if (auto r = f.check_once({"id", "ok", "result", "error"}); !r) return fail(r.error());
  auto id = f.u64("id");
  if (!id) return fail(id.error());
  auto ok = f.boolean("ok");
  if (!ok) return fail(ok.error());
  auto error = f.opt_str("error");
  if (!error) return fail(error.error());
  Res res{*id, *ok, std::nullopt, std::move(*error)};
  // A null result counts as absent, so a Res that holds a JSON null comes back without a result
  // after a round trip. The ok flag is not compared with result or error.
  if (const json* r = f.find("result"); r && !r->is_null()) res.result = *r;
  return Frame{std::move(res)};
}

Result<Frame> decode_evt(const kestrun::strict_json::Fields& f) {
  if (auto r = f.check_once({"event", "data"}); !r) return fail(r.error());
  auto event = f.str("event");
  if (!event) return fail(event.error());
  const json* data = f.find("data");
  return Frame{Evt{std::move(*event), data ? *data : json(nullptr)}};
}

}  // namespace

// Invalid UTF-8 becomes the replacement character; with the library's default handler dump would
// throw instead.
void append_json_string(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_json_value(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  out.reserve(128);
  if (const auto* req = std::get_if<Req>(&frame)) {
    out += R"({"t":"req","id":)";
    append_u64(out, req->id);
    out += R"(,"method":)";
    append_json_string(out, req->method);
    out += R"(,"params":)";
    append_json_value(out, req->params);
  } else if (const auto* res = std::get_if<Res>(&frame)) {
    out += R"({"t":"res","id":)";
    append_u64(out, res->id);
    out += res->ok ? R"(,"ok":true)" : R"(,"ok":false)";
    // Absent members are left out rather than written as null, so a bare success is
    // {"t":"res","id":7,"ok":true}.
    if (res->result) {
      out += R"(,"result":)";
      append_json_value(out, *res->result);
    }
    if (res->error) {
      out += R"(,"error":)";
      append_json_string(out, *res->error);
    }
  } else {
    // std::get throws for any other alternative, so a new frame type needs its own branch above
    // this one.
    const auto& evt = std::get<Evt>(frame);
    out += R"({"t":"evt","event":)";
    append_json_string(out, evt.event);
    out += R"(,"data":)";
    append_json_value(out, evt.data);
  }
  out += '}';
  return out;
}

Result<Frame> decode_frame(std::string_view body) {
  auto doc = kestrun::strict_json::parse(body, MAX_JSON_DEPTH);
  if (!doc) return fail(doc.error());
  const json& v = doc->value;
  // The array form (tag first, then the fields) is refused: nothing writes it.
  if (!v.is_object())
    return fail(kestrun::strict_json::invalid_type(v, "internally tagged enum Frame"));
  kestrun::strict_json::Fields f(v, doc->repeated);
  // Only the tag is checked here, because the other names that matter depend on the variant; each
  // decode function checks its own.
  if (auto r = f.check_once({"t"}); !r) return fail(r.error());
  auto tag = f.str("t");
  if (!tag) return fail(tag.error());
  if (*tag == "req") return decode_req(f);
  if (*tag == "res") return decode_res(f);
  if (*tag == "evt") return decode_evt(f);
  return fail("unknown variant `" + *tag + "`, expected one of `req`, `res`, `evt`");
}

Result<StreamRequest> decode_stream_request(std::string_view body) {
  auto doc = kestrun::strict_json::parse(body, MAX_JSON_DEPTH);
  if (!doc) return fail(doc.error());
  const json& v = doc->value;
  if (!v.is_object())
    return fail(kestrun::strict_json::invalid_type(v, "internally tagged enum StreamRequest"));
  kestrun::strict_json::Fields f(v, doc->repeated);
  if (auto r = f.check_once({"kind", "id", "offset"}); !r) return fail(r.error());
  auto kind = f.str("kind");
  if (!kind) return fail(kind.error());
  if (*kind != "file") return fail("unknown variant `" + *kind + "`, expected `file`");
  auto id = f.str("id");
  if (!id) return fail(id.error());
  // The offset is required: a request for the whole file has to say 0.
  auto offset = f.u64("offset");
  if (!offset) return fail(offset.error());
  return StreamRequest{std::move(*id), *offset};
}

std::string encode_stream_request(const StreamRequest& request) {
  std::string out = R"({"kind":"file","id":)";
  append_json_string(out, request.id);
  out += R"(,"offset":)";
  append_u64(out, request.offset);
  out += '}';
  return out;
}

std::string encode_stream_header(const StreamReplyHeader& h) {
  std::string out;
  out.reserve(128);
  // Only the members of the chosen branch are written; decode_stream_header fills in the others.
  if (h.ok) {
    out += R"({"ok":true,"size":)";
    append_u64(out, h.size);
    out += R"(,"sha256":)";
    append_json_string(out, h.sha256);
    out += R"(,"name":)";
    append_json_string(out, h.name);
  } else {
    out += R"({"ok":false,"code":)";
    append_json_string(out, h.code);
    out += R"(,"message":)";
    append_json_string(out, h.message);
  }
  out += '}';
  return out;
}

Result<StreamReplyHeader> decode_stream_header(std::string_view body) {
  auto doc = kestrun::strict_json::parse(body, MAX_JSON_DEPTH);
  if (!doc) return fail(doc.error());
  const json& v = doc->value;
  if (!v.is_object())
    return fail(kestrun::strict_json::invalid_type(v, "struct StreamReplyHeader"));
  kestrun::strict_json::Fields f(v, doc->repeated);
  if (auto r = f.check_once({"ok", "size", "sha256", "name", "code", "message"}); !r)
    return fail(r.error());
  auto ok = f.boolean("ok");
  if (!ok) return fail(ok.error());
  StreamReplyHeader h;
  h.ok = *ok;
  auto size = f.opt_u64("size");
  if (!size) return fail(size.error());
  h.size = size->value_or(0);
  // Each name is paired with the member it fills, and a missing text becomes empty. As a missing
  // size becomes 0, only ok tells whether the file members or the error members carry meaning.
  for (auto [key, field] : {std::pair{"sha256", &h.sha256}, std::pair{"name", &h.name},
                            std::pair{"code", &h.code}, std::pair{"message", &h.message}}) {
    auto text = f.opt_str(key);
    if (!text) return fail(text.error());
    *field = text->value_or("");
  }
  return h;
}

// Puts the length in front, most significant byte first: a 300-byte body starts with 0, 0, 1, 44.
// The limit itself is allowed, and checking it before the cast ensures that the size fits in 32
// bits.
Result<std::string, StreamError> frame_bytes(std::string_view body, std::uint32_t limit) {
  if (body.size() > limit)
    return fail(StreamError{StreamError::Kind::InvalidData, std::string(TOO_LARGE)});
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

Result<std::uint32_t, StreamError> body_length(std::span<const std::uint8_t, 4> p,
                                               std::uint32_t limit) {
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                    std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
  // Checked before the caller reads or reserves anything for the body. A length of zero passes.
  if (n > limit) return fail(StreamError{StreamError::Kind::InvalidData, std::string(TOO_LARGE)});
  return n;
}

}  // namespace kestrun::formats
