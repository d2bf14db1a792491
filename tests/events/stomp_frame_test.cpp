// The STOMP frames, the broker address and the routing key, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "events/stomp_frame.h"

namespace orvalis {
namespace {

using namespace std::string_literals;

// The key is taken as a signed 64-bit number, so 0xFFFFFFFFFFFFFFFF is written as -1 and
// 0x7FFFFFFFFFFFFFFF stays positive. Dots at the ends of the prefix and suffix are dropped, and an
// empty one adds no dot: "..a.." and "...b..." come out as "a." in front and ".b" behind.
TEST(BrokerRoutingKey, JoinsThePartsWithSingleDotsAndTheKeySigned) {
  struct Case {
    const char* prefix;
    const char* dvs;
    int evnh, evn;
    uint64_t key;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {"acs", "0A1B2C3D4E5F", 0, 2, 1234567, "", "acs.0A1B2C3D4E5F.0.2.1234567"},
      {"", "0A1B2C3D4E5F", 0, 2, 1234567, "", "0A1B2C3D4E5F.0.2.1234567"},
      {"a.", "0A1B2C3D4E5F", 0, 2, 1234567, ".b", "a.0A1B2C3D4E5F.0.2.1234567.b"},
      {"..a..", "0A1B2C3D4E5F", 200, 255, 0, "...b...", "a.0A1B2C3D4E5F.200.255.0.b"},
      {"", "", 0, 0, 0, "", "0.0.0"},
      // Highest bit set: negative here, unsigned in the event message.
      {"acs", "0A1B2C3D4E5F", 0, 4, 0xFFFFFFFFFFFFFFFFull, "", "acs.0A1B2C3D4E5F.0.4.-1"},
      {"acs", "0A1B2C3D4E5F", 0, 4, 0x8000000000000000ull, "x", "acs.0A1B2C3D4E5F.0.4.-9223372036854775808.x"},
      {"acs", "0A1B2C3D4E5F", 0, 4, 0x7FFFFFFFFFFFFFFFull, "", "acs.0A1B2C3D4E5F.0.4.9223372036854775807"},
      // A 6-byte key never reaches the highest bit.
      {"acs", "0A1B2C3D4E5F", 1, 3, 0xFFFFFFFFFFFFull, "", "acs.0A1B2C3D4E5F.1.3.281474976710655"},
  };
  for (const Case& c : cases) {
    // The table holds these two as int and they are narrowed here, so a new row must stay within 0
    // to 255 or it would wrap.
    EXPECT_EQ(broker_routing_key(c.prefix, c.dvs, static_cast<uint8_t>(c.evnh), static_cast<uint8_t>(c.evn), c.key,
                                 c.suffix),
              c.expected)
        << c.prefix << " | " << c.suffix << " | " << c.key;
  }
  EXPECT_EQ(broker_destination("acs.0A1B2C3D4E5F.0.2.1"), "/topic/acs.0A1B2C3D4E5F.0.2.1");
}

TEST(BrokerAddress, IsReadLenientlyWithTheDefaultPort) {
  struct Case {
    const char* setting;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 61613},
      {"127.0.0.1:61614", "127.0.0.1", 61614},
      {"stomp://broker.local:1", "broker.local", 1},
      {"TCP://broker.local:65535/", "broker.local", 65535},
      {"  stomp://127.0.0.1  ", "127.0.0.1", 61613},
      {"[::1]:61620", "::1", 61620},
      {"[::1]", "::1", 61613},
      {"::1", "::1", 61613},
  };
  for (const Case& c : cases) {
    const BrokerAddress a = parse_broker_address(c.setting);
    EXPECT_EQ(a.host, c.host) << c.setting;
    EXPECT_EQ(a.port, c.port) << c.setting;
  }
  // A port must be digits only and lie in 1 to 65535; once a colon announces one it may not be
  // missing. An empty host and a bracket left open or followed by stray text throw as well.
  for (const char* bad : {"", "stomp://", ":61613", "host:", "host:0", "host:65536", "host:12x", "[::1", "[::1]x"}) {
    EXPECT_THROW(parse_broker_address(bad), StompError) << bad;
  }
  // The brackets taken off by parsing come back in text(), since otherwise the port's colon could
  // not be told from those of the address.
  EXPECT_EQ(parse_broker_address("[::1]:5").text(), "[::1]:5");
  EXPECT_EQ(parse_broker_address("h").text(), "h:61613");
}

TEST(StompFrameEncoding, WritesCommandHeadersBodyAndNul) {
  // The s suffix matters: it builds the string from the literal's full length, so the closing NUL
  // is compared too. A frame without a body gets no content-length.
  EXPECT_EQ(encode_stomp_frame({.command = "CONNECT",
                                .headers = {{"accept-version", "1.2"}, {"login", "a:b\\c"}, {"passcode", "p"}}}),
            "CONNECT\naccept-version:1.2\nlogin:a:b\\c\npasscode:p\n\n\0"s)
      << "CONNECT takes its values literally";
  // Outside CONNECT, a colon, backslash, line feed and carriage return in a value become \c, \\,
  // \n and \r. The content-length counts the body's bytes: {"x":1} has 7.
  EXPECT_EQ(encode_stomp_frame({.command = "SEND",
                                .headers = {{"destination", "/topic/a:b\\c\nd\re"}, {"receipt", "1"}},
                                .body = "{\"x\":1}"}),
            "SEND\ndestination:/topic/a\\cb\\\\c\\nd\\re\nreceipt:1\ncontent-length:7\n\n{\"x\":1}\0"s);
  for (const std::string& value : {"a\nb"s, "a\rb"s, "a\0b"s}) {
    EXPECT_THROW(encode_stomp_frame({.command = "CONNECT", .headers = {{"passcode", value}}}), StompError)
        << "a line break would start a header of its own";
  }
}

TEST(StompFrameParsing, TakesFramesInAnyPieces) {
  const std::string bytes =
      "\n\r\n"  // heart-beats before
      "CONNECTED\r\nversion:1.2\nserver:x\\c\n\n\0"
      "\n"
      "RECEIPT\nreceipt-id:7\n\n\0"
      "MESSAGE\ndestination:/topic/a\\cb\ncontent-length:5\n\na\0b\nc\0"
      "ERROR\nmessage:no\n\nwhy\0"s;
  // Pieces of one byte split every line ending and escape between two feeds, while the whole text
  // at once leaves four frames for a single feed.
  for (size_t piece : {size_t{1}, size_t{3}, bytes.size()}) {
    StompParser p;
    std::vector<StompFrame> frames;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      // Everything complete is taken out after each feed; substr shortens the last piece when
      // fewer bytes remain.
      p.feed(std::string_view(bytes).substr(at, piece));
      while (auto f = p.next()) frames.push_back(std::move(*f));
    }
    ASSERT_EQ(frames.size(), 4u) << "pieces of " << piece;
    EXPECT_EQ(frames[0].command, "CONNECTED");
    EXPECT_EQ(frames[0].header("server"), "x\\c") << "CONNECTED takes its values literally";
    EXPECT_EQ(frames[0].header("version"), "1.2");
    EXPECT_EQ(frames[1].header("receipt-id"), "7");
    EXPECT_EQ(frames[2].header("destination"), "/topic/a:b");
    EXPECT_EQ(frames[2].body, "a\0b\nc"s) << "content-length carries a NUL";
    EXPECT_EQ(frames[3].command, "ERROR");
    EXPECT_EQ(frames[3].header("message"), "no");
    EXPECT_EQ(frames[3].body, "why");
  }
}

TEST(StompFrameParsing, RefusesMalformedAndOversizedFrames) {
  const std::string cases[] = {
      "RECEIPT\nno colon\n\n\0"s,
      "RECEIPT\nreceipt-id:a\\tb\n\n\0"s,
      "RECEIPT\nreceipt-id:a\\\n\n\0"s,
      "MESSAGE\ncontent-length:x\n\n\0"s,
      "MESSAGE\ncontent-length:1\n\nab\0"s,
  };
  for (const std::string& bytes : cases) {
    StompParser p;
    // Feeding stands outside the expectation, because the error has to come from next(), not from
    // feed().
    p.feed(bytes);
    EXPECT_THROW(p.next(), StompError) << bytes;
  }
  StompParser small(64);
  // 8 bytes of command line and 100 of header pass the limit of 64 with no line end in sight, so
  // the parser must give up rather than wait for more.
  small.feed("MESSAGE\n" + std::string(100, 'h'));
  EXPECT_THROW(small.next(), StompError) << "a head that never ends";
  StompParser body(64);
  body.feed("MESSAGE\n\n" + std::string(100, 'b'));
  EXPECT_THROW(body.next(), StompError) << "a body that never ends";
  StompParser length(64);
  // Only 31 bytes have arrived, fewer than the limit of 64, so it is the announced length itself
  // that must be refused.
  length.feed("MESSAGE\ncontent-length:100000\n\n");
  EXPECT_THROW(length.next(), StompError) << "a length beyond the limit";
}

}  // namespace
}  // namespace orvalis
