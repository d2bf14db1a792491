#pragma once
// An operator account of the installation and JSON requests admitted by it,
// for the tests that drive the running program.

#include <cctype>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/digest.h"
#include "core/fb.h"
#include "raw_http.h"

namespace orvalis::testing {

// A password's digest as an account stores it: programs of the installation
// store it in either letter case.
inline std::string stored_digest(std::string_view password, bool lower_case = false) {
  std::string digest = password_digest(password);
  if (lower_case) {
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

struct UzpAccount {
  const char* login;
  const char* password;
  int type;
  bool lower_case_digest = false;
};

// A bare FB_UZP, as the web servers' login checks read it, with `accounts`.
inline void create_uzp(Attachment& db, std::initializer_list<UzpAccount> accounts) {
  db.autocommit("CREATE TABLE FB_UZP (U_LOGIN VARCHAR(50), U_PASS VARCHAR(50), U_TYPE SMALLINT)");
  for (const UzpAccount& a : accounts) {
    db.autocommit("INSERT INTO FB_UZP (U_LOGIN, U_PASS, U_TYPE) VALUES (:l, :p, :t)",
                  {{"l", std::string(a.login)}, {"p", stored_digest(a.password, a.lower_case_digest)}, {"t", a.type}});
  }
}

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
