#pragma once
// The key table of a controller that takes 8-byte keys, as the key commands
// leave it: "C70002" + FFFFFFFFFFFFFFFF clears it, "C70002" + a code (eight
// bytes, least significant first) deletes one key, "C20003" + records writes
// keys (31-byte records whose bytes 9-16 hold the code, least significant
// first). Payloads come as the workers send them: command, sub, data and the
// stamp. A fake controller feeds it what it receives, so a test can ask which
// keys the controller would hold.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/helpers.h"

namespace orvalis::sync_test {

class HeldKeys {
 public:
  void apply(std::string_view payload) {
    constexpr size_t kHeader = 6, kStamp = 4, kCode = 16, kRecord = 62, kCodeInRecord = 18;
    if (payload.size() < kHeader + kStamp) return;
    const std::string_view command = payload.substr(0, kHeader);
    const std::string_view data = payload.substr(kHeader, payload.size() - kHeader - kStamp);
    std::lock_guard lock(mutex_);
    if (command == "C70002" && data.size() == kCode) {
      if (data == "FFFFFFFFFFFFFFFF") {
        keys_.clear();
      } else {
        keys_.erase(code_of(data));
      }
    } else if (command == "C20003") {
      for (size_t at = 0; at + kRecord <= data.size(); at += kRecord) {
        keys_.insert(code_of(data.substr(at + kCodeInRecord, kCode)));
      }
    }
  }

  std::set<int64_t> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  // Eight bytes, least significant first.
  static int64_t code_of(std::string_view hex) {
    std::string msb_first;
    for (size_t i = hex.size(); i >= 2; i -= 2) msb_first += hex.substr(i - 2, 2);
    return hex_to_int64(msb_first);
  }

  mutable std::mutex mutex_;
  std::set<int64_t> keys_;
};

}  // namespace orvalis::sync_test
