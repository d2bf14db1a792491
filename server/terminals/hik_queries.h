#pragma once
// The statements on the Hikvision face and fingerprint tables that both ways
// of serving the family (the vendor library and the HTTP interface) read.
#include <string_view>

namespace orvalis::hik_queries {

inline constexpr std::string_view kFace = "SELECT face,act FROM HIKVISION_FACES WHERE userid=:user AND act=1";
inline constexpr std::string_view kFingers =
    "SELECT finger,fingernum FROM HIKVISION_FINGERS WHERE userid=:user AND act=1";
inline constexpr std::string_view kActiveFaces = "select userid from HIKVISION_FACES where act=1";
inline constexpr std::string_view kSyncFace = "SELECT face FROM HIKVISION_FACES WHERE userid=:user AND act=1";
inline constexpr std::string_view kFingerCounts =
    "SELECT userid, count(finger) FROM HIKVISION_FINGERS WHERE ACT=1 GROUP BY userid";

}  // namespace orvalis::hik_queries
