// The first column of the first row of a query, read on a plain connection: for rows the commands do not answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/sqlite.hpp"

namespace kalvenor::test {

namespace detail {
template <class Read>
auto first_value(sqlite::Database db, const std::string& sql, Read read) {
  auto stmt = db.query(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return read(*stmt);
}
}  // namespace detail

// "<null>" for SQL NULL.
inline std::string first_text(sqlite::Database db, const std::string& sql) {
  return detail::first_value(std::move(db), sql,
                             [](sqlite::Statement& s) { return s.is_null(0) ? std::string("<null>") : s.text(0); });
}

inline std::int64_t first_int64(sqlite::Database db, const std::string& sql) {
  return detail::first_value(std::move(db), sql, [](sqlite::Statement& s) { return s.int64(0); });
}

}  // namespace kalvenor::test
