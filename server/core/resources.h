#pragma once
// Data built into the program from server/resources.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

// The list of car makes and models (Windows-1251 text, lines ended by CR LF).
std::string_view car_list_resource();

// The shared files of the administration pages (server/resources/web): name
// and contents.
std::vector<std::pair<std::string_view, std::string_view>> web_resources();

// Writes them into the folder `webinc` of `program_folder`, made when
// missing; files of other names there stay. Throws std::filesystem_error.
void install_web_resources(const std::filesystem::path& program_folder);

// The employee page's own pages (server/resources/employee): "head.html",
// the document head both pages share; "login.html", the body of the login
// page; "wtop.html" and "wbottom.html", which open and close the body of a
// result page. Name and contents.
std::vector<std::pair<std::string_view, std::string_view>> employee_page_resources();

}  // namespace orvalis
