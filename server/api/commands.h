#pragma once
// Handlers of the JSON API commands, by subject. The command table that names
// them is in json_api.cpp.

#include <string>
#include <string_view>

#include "api/json_api.h"

namespace orvalis::commands {

// Command names and access keys compare in lower case; only ASCII letters
// change.
std::string ascii_lower(std::string_view text);

// Sessions and access (session_commands.cpp).

// Admits the request by its access key, or by user name and password digest;
// throws ApiError with the refusal.
void check_access(ApiCall& call);
// fb_uzp.u_type of the account with this name and digest (both compared in
// upper case), 0 when there is none.
int account_type(Attachment& db, std::string_view login, std::string_view digest);

void login(ApiCall& call);
void online(ApiCall& call);
void bye(ApiCall& call);

// Task results (task_commands.cpp).
void gettask(ApiCall& call);

}  // namespace orvalis::commands
