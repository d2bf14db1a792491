#pragma once
// Moments given as the local wall clock reads them, for tests of what the
// service stamps or schedules in local time.

#include <chrono>
#include <ctime>

namespace orvalis::testing {

inline std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                        int second = 0, int millis = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

}  // namespace orvalis::testing
