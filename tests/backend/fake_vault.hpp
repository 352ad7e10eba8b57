// The personal sections on the fake backend: the vault paths of notes, calendar, finance and memory, per
// account, with the backend's replication rules, and the finance rates.
//
// A change conflicts when its baseRev is older than the id's current revision (the reply carries the
// server's record). A write to a deleted id, or to an erased id on a revision from before the erase, is
// "gone"; a client that has seen the erase writes with base 0 and creates the record anew. A push whose
// floor is older than the last erase is answered {"erased": true}; a pull from before it with "reset".
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

class FakeVault {
 public:
  // Serves /vault/v1/{notes,calendar}/*, /finance/v1/*, /memory/v1/* and /finance/v1/rates for signed-in
  // accounts; GET /__fake/vault?email=&section= answers the server's records of one account.
  void install(FakeBackend& backend, FakeAuth& auth);

  // Puts records straight into an account's section, as if another device had pushed them.
  void seed(const std::string& email, const std::string& section, const Json& records);

  // The result of one change, for tests: applies it to the account's section.
  Json apply(const std::string& email, const std::string& section, const Json& change);
  [[nodiscard]] Json changes(const std::string& email, const std::string& section, std::int64_t since,
                             std::int64_t limit);
  void erase(const std::string& email, const std::string& section);
  [[nodiscard]] Json batch(const std::string& email, const std::string& section, const Json& body);

 private:
  struct Section {
    std::map<std::string, Json> records;         // id -> wire record with "rev"
    std::map<std::int64_t, std::string> by_rev;  // rev -> id, so a pull reads its page without sorting
    std::int64_t rev = 0;
    std::int64_t floor = 0;
    std::set<std::string> erased;
  };
  Section& section(const std::string& email, const std::string& name);  // with mutex_ held
  Json apply_locked(Section& section, const Json& change);
  static void store(Section& section, const std::string& id, Json record);

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Section> sections_;
};

}  // namespace nivora::fake
