#pragma once
// An operator account of the installation and JSON requests admitted by it,
// for the tests that drive the running program.

#include <exception>

#include <nlohmann/json.hpp>

#include "api/digest.h"
#include "core/fb.h"
#include "raw_http.h"

namespace orvalis::testing {

inline void add_operator(Attachment& db) {
  db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('Operator',:p,1)",
                {{"p", password_digest("secret")}});
}

// The answer to `request` on the JSON port, admitted by the operator's
// account; null until the server listens.
inline nlohmann::json send_as_operator(uint16_t json_port, nlohmann::ordered_json request) {
  request["user"] = "Operator";
  request["password"] = password_digest("secret");
  try {
    return nlohmann::json::parse(body_of(::orvalis::testing::exchange(json_port, post(request.dump()))));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace orvalis::testing
