// The fake backend's vault: records per account and section, revisions, conflicts, erase and its floor.
#include "tests/backend/fake_vault.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace nivora::fake {

namespace {

// Keeps synchronised records in memory, one section per pair of account and section name, and
// serves them over HTTP and through direct calls. Each section has a single revision counter;
// writes go through apply_locked or seed into store, which keeps the records and the revision
// index in step. Pulls walk that index from the client's last revision. An erase empties the
// section and raises its floor, against which later pushes and pulls are judged. Public methods
// take the mutex themselves, and the private helpers expect it to be held already.
constexpr std::int64_t kMaxPage = 1000;

// Finds key=number in a raw query string. Parsing stops at the first character that is not a
// digit, so "limit=20&since=7" gives 20 for limit; an empty or overflowing number gives the
// fallback.
std::int64_t query_number(const std::string& query, std::string_view key, std::int64_t fallback) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = query.find(needle, at)) != std::string::npos) {
    // A match counts only at the start or right after '&', so looking for "since" skips "xsince=5"
    // and searches on.
    if (at == 0 || query[at - 1] == '&') {
      std::int64_t value = 0;
      const char* begin = query.data() + at + needle.size();
      const char* end = query.data() + query.size();
      auto parsed = std::from_chars(begin, end, value);
      return parsed.ec == std::errc() ? value : fallback;
    }
    at += needle.size();
  }
  return fallback;
}

std::string query_text(const std::string& query, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  const auto at = query.find(needle);
  if (at == std::string::npos || (at != 0 && query[at - 1] != '&')) return {};
  const auto end = query.find('&', at);
  std::string raw =
      query.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Undoes URL encoding: "a%40b+c" becomes "a@b c". The bound makes sure two characters follow
    // the percent sign; a shorter tail is copied as it stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

}  // namespace

// The first use of a pair creates an empty section with rev and floor 0. The reference stays valid
// while other sections are added, since map nodes do not move.
FakeVault::Section& FakeVault::section(const std::string& email, const std::string& name) {
  return sections_[{email, name}];
}

void FakeVault::store(Section& section, const std::string& id, Json record) {
  auto old = section.records.find(id);
  // The id's old index entry must go first, or a pull would meet the id under both revisions and
  // send the same record twice. The record passed in must already carry its new rev.
  if (old != section.records.end()) section.by_rev.erase(old->second.value("rev", std::int64_t{0}));
  section.by_rev[record.value("rev", std::int64_t{0})] = id;
  section.records[id] = std::move(record);
}

// Decides one change. The order of checks matters: "gone" comes before "conflict", so an edit of a
// deleted record is told about the deletion even when its base is also out of date.
Json FakeVault::apply_locked(Section& section, const Json& change) {
  Json result;
  const std::string id = change.value("id", "");
  result["id"] = id;
  if (id.empty() || !change.value("kind", Json()).is_string()) {
    result["status"] = "invalid";
    return result;
  }
  const bool deletion = change.value("deleted", false);
  const std::int64_t base = change.value("baseRev", std::int64_t{0});
  auto current = section.records.find(id);
  const bool exists = current != section.records.end();
  const bool deleted = exists && current->second.value("deleted", false);
  // Say an erase set the floor to 5. A write to an erased id with base 4 is gone, while base 0
  // gets past this check. Ids stay in the erased set even after being created anew, so an old base
  // 4 is still refused then.
  const bool erased_under = section.erased.contains(id) && base > 0 && base <= section.floor;
  if (!deletion && (erased_under || deleted)) {
    result["status"] = "gone";
    return result;
  }
  // With the stored record at rev 7, base 6 conflicts and base 7 goes through. Base 0 on an
  // existing id conflicts too, since revisions start at 1.
  if (exists && base < current->second.value("rev", std::int64_t{0})) {
    result["status"] = "conflict";
    result["record"] = current->second;
    return result;
  }
  // Deleting an unknown id still stores a tombstone under a new rev, so that other devices pull
  // the deletion. Repeating a delete on a tombstone reports its existing rev and uses up no new
  // one.
  if (deletion && (!exists || deleted)) {
    if (!exists) {
      Json tombstone = {{"id", id},        {"kind", change["kind"]}, {"updatedAt", change.value("updatedAt", Json(0))},
                        {"deleted", true}, {"data", nullptr},        {"rev", ++section.rev}};
      store(section, id, std::move(tombstone));
    }
    result["status"] = "applied";
    result["rev"] = section.records[id]["rev"];
    return result;
  }
  Json record;
  record["id"] = id;
  record["kind"] = change["kind"];
  // Kept as sent: the page's times are milliseconds, far past what an int holds.
  record["updatedAt"] = change.value("updatedAt", Json(0));
  record["deleted"] = deletion;
  record["data"] = deletion ? Json(nullptr) : change.value("data", Json::object());
  // The counter is shared by all ids of the section, so revision order is write order, which is
  // what pulls page by.
  record["rev"] = ++section.rev;
  store(section, id, std::move(record));
  result["status"] = "applied";
  result["rev"] = section.rev;
  return result;
}

Json FakeVault::apply(const std::string& email, const std::string& name, const Json& change) {
  std::lock_guard lock(mutex_);
  return apply_locked(section(email, name), change);
}

// The lock is held for the whole batch, so no other write lands between its changes. They apply in
// order and see each other: two changes creating the same new id with base 0 give "applied", then
// "conflict".
Json FakeVault::batch(const std::string& email, const std::string& name, const Json& body) {
  std::lock_guard lock(mutex_);
  Section& s = section(email, name);
  Json reply;
  // A client that has not seen the last erase gets nothing applied, not even valid changes. A body
  // without an integer floor skips this check.
  if (body.is_object() && body.contains("floor") && body["floor"].is_number_integer() &&
      body["floor"].get<std::int64_t>() < s.floor) {
    reply["erased"] = true;
    reply["results"] = Json::array();
    return reply;
  }
  Json results = Json::array();
  if (body.is_object() && body.value("changes", Json()).is_array()) {
    for (const auto& change : body["changes"])
      results.push_back(change.is_object() ? apply_locked(s, change) : Json{{"id", ""}, {"status", "invalid"}});
  }
  reply["results"] = std::move(results);
  return reply;
}

Json FakeVault::changes(const std::string& email, const std::string& name, std::int64_t since, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Section& s = section(email, name);
  // With the floor at 5, a pull since 3 is reset and reads from 0, because the client may hold
  // records that the erase removed. A since of 0 is a first pull with nothing to discard.
  const bool reset = since > 0 && since < s.floor;
  const std::int64_t from = reset ? 0 : since;
  const std::int64_t page = std::clamp<std::int64_t>(limit, 1, kMaxPage);
  Json records = Json::array();
  // Starts at the first revision strictly after the given one, so the last record a client has
  // seen is not sent again.
  auto it = s.by_rev.upper_bound(from);
  for (; it != s.by_rev.end() && static_cast<std::int64_t>(records.size()) < page; ++it)
    records.push_back(s.records.at(it->second));
  const bool more = it != s.by_rev.end();
  Json reply;
  reply["records"] = std::move(records);
  // This is the section's newest revision, which may lie beyond the last record of the page while
  // more is true.
  reply["rev"] = s.rev;
  reply["more"] = more;
  reply["reset"] = reset;
  reply["floor"] = s.floor;
  return reply;
}

void FakeVault::erase(const std::string& email, const std::string& name) {
  std::lock_guard lock(mutex_);
  Section& s = section(email, name);
  // The ids, tombstones included, must be collected before the clear. The erase then takes a
  // revision itself: from rev 4, both rev and floor become 5.
  for (const auto& [id, record] : s.records) s.erased.insert(id);
  s.records.clear();
  s.by_rev.clear();
  s.floor = ++s.rev;
}

void FakeVault::seed(const std::string& email, const std::string& name, const Json& records) {
  std::lock_guard lock(mutex_);
  Section& s = section(email, name);
  for (const auto& record : records) {
    if (!record.is_object() || !record.value("id", Json()).is_string()) continue;
    Json stored = record;
    stored["deleted"] = record.value("deleted", false);
    if (!stored.contains("data")) stored["data"] = nullptr;
    if (!stored.contains("updatedAt")) stored["updatedAt"] = 1;
    // Any rev in the input is overwritten, and no conflict or erase check applies: seeding an
    // existing id simply replaces it.
    stored["rev"] = ++s.rev;
    store(s, record["id"].get<std::string>(), std::move(stored));
  }
}

void FakeVault::install(FakeBackend& backend, FakeAuth& auth) {
  const std::vector<std::pair<std::string, std::string>> prefixes = {{"/vault/v1/notes", "notes"},
                                                                     {"/vault/v1/calendar", "calendar"},
                                                                     {"/finance/v1", "finance"},
                                                                     {"/memory/v1", "memory"}};
  for (const auto& [prefix, name] : prefixes) {
    // The name is captured by copy because the prefix table is gone once install returns. Handlers
    // must not hold the mutex when calling the public methods, which lock it again.
    backend.route("GET", prefix + "/changes", [this, &auth, name](const FakeRequest& request) {
      const auto email = auth.account_of(request);
      if (!email) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
      return FakeResponse::json(200, changes(*email, name, query_number(request.query, "since", 0),
                                             query_number(request.query, "limit", 500)));
    });
    backend.route("POST", prefix + "/batch", [this, &auth, name](const FakeRequest& request) {
      const auto email = auth.account_of(request);
      if (!email) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
      const Json body = request.json();
      if (!body.is_object() || !body.value("changes", Json()).is_array())
        return FakeResponse::error(400, "bad_request", "Нужен список changes");
      return FakeResponse::json(200, batch(*email, name, body));
    });
    backend.route("POST", prefix + "/erase", [this, &auth, name](const FakeRequest& request) {
      const auto email = auth.account_of(request);
      if (!email) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
      if (request.json().value("confirm", "") != "erase")
        return FakeResponse::error(400, "bad_request", "Нужно подтверждение");
      erase(*email, name);
      return FakeResponse::json(200, Json{{"erased", true}});
    });
  }
  backend.route("GET", "/finance/v1/rates", [&auth](const FakeRequest& request) {
    if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
    return FakeResponse::json(200, Json{{"date", "2026-01-15"},
                                        {"base", "RUB"},
                                        {"rates", {{"RUB", 1}, {"USD", 90.5}, {"EUR", 98.25}, {"CNY", 12.4}}}});
  });
  backend.route("GET", "/__fake/vault", [this](const FakeRequest& request) {
    std::lock_guard lock(mutex_);
    // Uses find rather than section(), so looking at an unknown account does not create an empty
    // section for it. Tombstones are listed as well.
    const auto found = sections_.find({query_text(request.query, "email"), query_text(request.query, "section")});
    Json records = Json::array();
    if (found != sections_.end()) {
      for (const auto& [id, record] : found->second.records) records.push_back(record);
    }
    return FakeResponse::json(200, Json{{"records", records}});
  });
}

}  // namespace nivora::fake
