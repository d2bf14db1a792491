#pragma once
// Data built into the program from server/resources.

#include <string_view>

namespace orvalis {

// The list of car makes and models (Windows-1251 text, lines ended by CR LF).
std::string_view car_list_resource();

}  // namespace orvalis
