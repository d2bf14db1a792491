#pragma once
// A user of the database server for one test, made with a password of the
// test's choosing and dropped at the end: password changes are tried on it,
// never on the server's administrator. The name carries the test program's
// process id and a count, so tests side by side never share one.

#include <unistd.h>

#include <atomic>
#include <string>

#include "fb_test_db.h"

namespace orvalis::testing {

class FbThrowawayUser {
 public:
  // `database`: any database of the local server, reached as its
  // administrator to make and drop the user.
  FbThrowawayUser(std::string database, const std::string& password)
      : database_(std::move(database)), name_(next_name()) {
    Attachment admin(fb_client(), database_, fb_user(), fb_password());
    admin.autocommit("CREATE USER " + name_ + " PASSWORD '" + password + "'");
  }
  ~FbThrowawayUser() {
    try {
      Attachment admin(fb_client(), database_, fb_user(), fb_password());
      admin.autocommit("DROP USER " + name_);
    } catch (...) {
    }
  }
  FbThrowawayUser(const FbThrowawayUser&) = delete;
  FbThrowawayUser& operator=(const FbThrowawayUser&) = delete;

  const std::string& name() const { return name_; }

  // Whether the server lets the user in to the database with `password`.
  bool logs_in_with(const std::string& password) const {
    try {
      Attachment(fb_client(), database_, name_, password).disconnect();
      return true;
    } catch (const DbError&) {
      return false;
    }
  }

 private:
  static std::string next_name() {
    static std::atomic<int> count{0};
    return "ORVT" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  }

  std::string database_;
  std::string name_;
};

}  // namespace orvalis::testing
