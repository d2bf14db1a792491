/*
 * Compares database passwords with stored texts made by another implementation, in both
 * directions, then checks that passwords of varied length and alphabet survive a round trip. The
 * last test covers a wrong phrase and damaged stored text.
 */
#include "core/passcrypt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvalis {
namespace {

struct StoredPassword {
  std::string phrase;
  std::string password;
  std::string stored;
};

// Lines made by another Blowfish implementation (see the README beside them).
std::vector<StoredPassword> load_fixture() {
  // `ORV_FIXTURES_DIR` has to be defined by the build. If the file is missing the loop reads
  // nothing and no rows come back, which the tests catch by checking the row count first.
  std::ifstream in(std::string(ORV_FIXTURES_DIR) + "/cipher/db_password.tsv");
  std::vector<StoredPassword> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    StoredPassword row;
    // Splitting at tabs keeps blanks inside a field and lets a field be empty.
    std::getline(fields, row.phrase, '\t');
    std::getline(fields, row.password, '\t');
    std::getline(fields, row.stored, '\t');
    rows.push_back(row);
  }
  return rows;
}

TEST(DbPassword, MatchesAnIndependentImplementation) {
  auto rows = load_fixture();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(encrypt_db_password(row.password, row.phrase), row.stored) << row.password;
    EXPECT_EQ(decrypt_db_password(row.stored, row.phrase), row.password) << row.password;
  }
}

TEST(DbPassword, RoundTrips) {
  const std::string phrase = "Ключ7Зима2Лес9";
  const std::string passwords[] = {
      "",
      "x",
      "masterkey",
      "пароль с пробелами и №",
      "a=b/c+d==",
      std::string(300, 'Q') + "Ж",
  };
  for (const auto& password : passwords) {
    std::string stored = encrypt_db_password(password, phrase);
    // The stored text must stay on one line, even for the password of 301 characters.
    EXPECT_EQ(stored.find('\n'), std::string::npos) << password;
    EXPECT_EQ(decrypt_db_password(stored, phrase), password) << password;
  }
}

TEST(DbPassword, InvalidTextOrAnotherPhraseGivesAWrongPassword) {
  const auto rows = load_fixture();
  ASSERT_FALSE(rows.empty());
  const auto& row = rows.front();

  EXPECT_NE(decrypt_db_password(row.stored, "Another14chars"), row.password);
  EXPECT_EQ(decrypt_db_password("", row.phrase), "");

  // Damaged text raises no error: the call returns some string that differs from the password.
  for (const std::string stored : {"!!!not base64!!!", "@#$%^&*", "g", "====", "\xFF\xFE\x01"}) {
    std::string password;
    EXPECT_NO_THROW(password = decrypt_db_password(stored, row.phrase)) << stored;
    EXPECT_NE(password, row.password) << stored;
  }
}

}  // namespace
}  // namespace orvalis
