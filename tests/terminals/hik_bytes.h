#pragma once
// Bytes of the Hikvision library's records as the tests spell them out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The text and the zero that ends it.
inline Bytes text0(std::string_view s) {
  Bytes b = text(s);
  b.push_back(0);
  return b;
}

// A device parameter record (hikdevparams) with its serial number, software
// version and build date, second version and model.
inline Bytes device_params(std::string_view serial, uint32_t version, uint32_t build, uint32_t second,
                           std::string_view model) {
  Bytes p(184, 0);
  const auto put = [&p](size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), p.begin() + ptrdiff_t(at)); };
  put(44, text(serial));
  put(92, le32(version));
  put(96, le32(build));
  put(112, le32(second));
  put(140, text(model));
  return p;
}

// Bytes that a record holds at an offset; every byte not named is zero.
struct Field {
  size_t at;
  Bytes bytes;
};

inline void expect_layout(const Bytes& record, size_t size, const std::vector<Field>& fields, const std::string& what) {
  ASSERT_EQ(record.size(), size) << what;
  Bytes want(size, 0);
  for (const Field& f : fields) {
    ASSERT_LE(f.at + f.bytes.size(), size) << what;
    std::copy(f.bytes.begin(), f.bytes.end(), want.begin() + static_cast<ptrdiff_t>(f.at));
  }
  int shown = 0;
  for (size_t i = 0; i < size && shown < 8; ++i) {
    if (record[i] != want[i]) {
      ADD_FAILURE() << what << ": byte " << i << " is " << int(record[i]) << ", not " << int(want[i]);
      ++shown;
    }
  }
}

}  // namespace orvalis::testing
