#include "peer/formats/proto.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace kestrun::formats;
using namespace kestrun::formats;
using kestrun::fail;
using kestrun::Ok;
using kestrun::Result;

namespace {

// An in-memory stream half: reads what was written, in order.
struct MemStream {
  std::string data;
  std::size_t pos = 0;

  Result<void, StreamError> read_exact(std::span<std::uint8_t> buf) {
    if (data.size() - pos < buf.size()) {
      pos = data.size();
      return fail(StreamError{StreamError::Kind::EndOfStream, "early eof"});
    }
    std::memcpy(buf.data(), data.data() + pos, buf.size());
    pos += buf.size();
    return Ok{};
  }
  Result<void, StreamError> write_all(std::span<const std::uint8_t> buf) {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return Ok{};
  }
};

std::string framed(std::string_view body) {
  return *frame_bytes(body, MAX_FRAME);
}

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

TEST(ProtoFrame, DecodesAndReencodes) {
  struct Case {
    std::string body;
    std::string encoded;  // what the decoded frame writes back
  };
  const Case cases[] = {
      {R"({"t":"req","id":1,"method":"hello"})",
       R"({"t":"req","id":1,"method":"hello","params":null})"},
      {R"({"t":"evt","event":"x"})", R"({"t":"evt","event":"x","data":null})"},
      {R"({"t":"res","id":1,"ok":true})", R"({"t":"res","id":1,"ok":true})"},
      {R"({"t":"res","id":2,"ok":true,"result":null,"error":null})",
       R"({"t":"res","id":2,"ok":true})"},
      {R"({"id":1,"method":"x","t":"req","extra":1,"extra":[2]})",
       R"({"t":"req","id":1,"method":"x","params":null})"},
      {"{\"t\":\"req\",\"id\":1,\"method\":\"x\"}  \n",
       R"({"t":"req","id":1,"method":"x","params":null})"},
      {R"({"t":"req","id":18446744073709551615,"method":"m","params":{"b":1,"a":2,"a":3}})",
       R"({"t":"req","id":18446744073709551615,"method":"m","params":{"a":3,"b":1}})"},
      {R"({"t":"evt","event":"n","data":[1.5,-3,0.1,1.0,-0,1E2,"é"]})",
       R"({"t":"evt","event":"n","data":[1.5,-3,0.1,1.0,-0.0,100.0,"é"]})"},
  };
  for (const Case& c : cases) {
    auto f = decode_frame(c.body);
    ASSERT_TRUE(f) << c.body << ": " << f.error();
    EXPECT_EQ(encode_frame(*f), c.encoded) << c.body;
  }
}

TEST(ProtoFrame, RefusesBadBodies) {
  struct Case {
    std::string body;
    std::string error;  // substring of the decoder's description
  };
  const Case cases[] = {
      {R"({"t":"ping"})", "unknown variant `ping`"},
      {R"({"id":1,"method":"x"})", "missing field `t`"},
      {R"({"t":"req","t":"req","id":1,"method":"x"})", "duplicate field `t`"},
      {R"({"t":"req","id":1,"id":2,"method":"x"})", "duplicate field `id`"},
      {R"({"t":7})", "invalid type: integer `7`"},
      {R"({"t":"req","id":-1,"method":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"req","id":1.5,"method":"x"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"req","id":"1","method":"x"})", "invalid type: string \"1\", expected u64"},
      {R"({"t":"req","id":1e2,"method":"x"})", "expected u64"},
      {R"({"t":"req","id":18446744073709551616,"method":"x"})", "expected u64"},
      {R"({"t":"req","id":1})", "missing field `method`"},
      {R"({"t":"req","id":1,"method":5})", "expected a string"},
      {R"({"t":"res","id":1,"ok":1})", "expected a boolean"},
      {R"({"t":"res","id":1,"ok":true,"error":5})", "expected a string"},
      {R"({"t":"evt"})", "missing field `event`"},
      {R"({"t":"req","id":1,"method":"x"}x)", "parse error"},
      {R"({"t":"req","id":1,"method":"x"}{})", "parse error"},
      {R"(["req",7,"hello",{}])", "invalid type: sequence"},
      {"", "parse error"},
      {"\xEF\xBB\xBF{\"t\":\"evt\",\"event\":\"x\"}", "byte-order mark"},
      {"{\"t\":\"evt\",\"event\":\"\xff\"}", "parse error"},
  };
  for (const Case& c : cases) {
    auto f = decode_frame(c.body);
    ASSERT_FALSE(f) << c.body;
    EXPECT_NE(f.error().find(c.error), std::string::npos) << c.body << " -> " << f.error();
  }
}

TEST(ProtoFrame, NestingLimitCountsTheFrameObject) {
  // The frame object is level 1, so 126 levels inside "params" make 127.
  auto ok = decode_frame(R"({"t":"req","id":1,"method":"x","params":)" + nested(126) + "}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(encode_frame(*ok), R"({"t":"req","id":1,"method":"x","params":)" + nested(126) + "}");
  auto deep = decode_frame(R"({"t":"req","id":1,"method":"x","params":)" + nested(127) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
}

TEST(ProtoFrame, ExactEncodings) {
  EXPECT_EQ(encode_frame(Req{7, "hello", nlohmann::json::object()}),
            R"({"t":"req","id":7,"method":"hello","params":{}})");
  EXPECT_EQ(encode_frame(Res{5, false, std::nullopt, "tempo esgotado"}),
            R"({"t":"res","id":5,"ok":false,"error":"tempo esgotado"})");
  EXPECT_EQ(encode_frame(Res{6, true, nlohmann::json{{"z", 1}, {"a", nullptr}}, std::nullopt}),
            R"({"t":"res","id":6,"ok":true,"result":{"a":null,"z":1}})");
  // Quote, backslash and controls escaped (lowercase hex); DEL and non-ASCII as bytes.
  EXPECT_EQ(encode_frame(Evt{"a\"b\\c\x01\x1f\n\b\f\r\t\x7f\xc3\xa9/", std::nan("")}),
            "{\"t\":\"evt\",\"event\":\"a\\\"b\\\\c\\u0001\\u001f\\n\\b\\f\\r\\t\x7f\xc3\xa9/\","
            "\"data\":null}");
}

TEST(ProtoStream, FrameOfExactlyTheLimit) {
  const std::string head = R"({"t":"evt","event":"e","data":")";
  const std::string tail = R"("})";
  Evt big{"e", std::string(MAX_FRAME - head.size() - tail.size(), 'x')};
  MemStream s;
  ASSERT_TRUE(write_frame(s, Frame{big}));
  EXPECT_EQ(s.data.size(), 4u + MAX_FRAME);
  EXPECT_EQ(s.data.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  auto back = read_frame(s);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::get<Evt>(**back), big);

  big.data = big.data.get<std::string>() + "x";
  MemStream over;
  auto w = write_frame(over, Frame{big});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StreamError::Kind::InvalidData);
  EXPECT_EQ(w.error().text, "frame larger than the limit");
  EXPECT_TRUE(over.data.empty());
}

TEST(ProtoStream, OversizeLengthIsRefusedBeforeTheBody) {
  MemStream s;
  s.data = std::string("\x02\x00\x00\x01", 4) + "body bytes that must stay unread";
  auto r = read_frame(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::InvalidData);
  EXPECT_EQ(r.error().text, "frame larger than the limit");
  EXPECT_EQ(s.pos, 4u);

  MemStream huge;
  huge.data = std::string("\xff\xff\xff\xff", 4);
  EXPECT_EQ(read_frame(huge).error().text, "frame larger than the limit");
}

TEST(ProtoStream, EndsAndBodies) {
  struct Case {
    std::string bytes;
    enum { NoFrame, Error, Invalid } outcome;
  };
  const Case cases[] = {
      {"", Case::NoFrame},
      {std::string("\x00\x00", 2), Case::NoFrame},
      {std::string("\x00\x00\x00", 3), Case::NoFrame},
      {std::string("\x00\x00\x00\x0a", 4) + "{}", Case::Error},  // ends inside the body
      {std::string("\x00\x00\x00\x00", 4), Case::Invalid},       // no JSON value
      {framed("[1]"), Case::Invalid},
  };
  for (const Case& c : cases) {
    MemStream s{c.bytes};
    auto r = read_frame(s);
    switch (c.outcome) {
      case Case::NoFrame:
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        break;
      case Case::Error:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StreamError::Kind::EndOfStream);
        break;
      case Case::Invalid:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StreamError::Kind::InvalidData);
        break;
    }
  }
}

TEST(ProtoStream, FramesFollowOneAnother) {
  MemStream s;
  ASSERT_TRUE(write_frame(s, Frame{Req{1, "hello", nlohmann::json::object()}}));
  ASSERT_TRUE(write_frame(s, Frame{Res{1, true, nlohmann::json(42), std::nullopt}}));
  auto a = read_frame(s);
  auto b = read_frame(s);
  auto end = read_frame(s);
  ASSERT_TRUE(a && *a && b && *b && end);
  EXPECT_EQ(std::get<Req>(**a).method, "hello");
  EXPECT_EQ(std::get<Res>(**b).result, nlohmann::json(42));
  EXPECT_FALSE(*end);
}
