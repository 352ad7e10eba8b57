// The billing side of the fake backend: the balance, the plans, payments whose outcome a test decides,
// refunds, the subscription's cancel, the app feedback and the telemetry paths.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

class FakeBilling {
 public:
  // The script's "billing" section; every member optional:
  //   {"balance": {"credits_balance": 5, "total_granted": 300, ...}, "free_tier": null,
  //    "plans": [{"plan_id", "title", "kind", "price_rub", "monthly_credits", ...}],
  //    "tasks": [usage rows], "refund": {quote}, "payment_page": "https://pay.example.test/checkout"}
  explicit FakeBilling(Json script);

  // Serves GET /usage (with ?days=30&tasks=1 the usage rows), /plans, POST /payments/create,
  // GET /payments/<id>, GET and POST /billing/refund, POST /billing/subscription/cancel,
  // POST /feedback/app and POST /telemetry/events and /telemetry/task, all for a signed-in account.
  // POST /__fake/payments/<id> {"status": "succeeded" | "canceled"} decides a payment; a succeeded one
  // adds its plan's credits to the balance.
  void install(FakeBackend& backend, FakeAuth& auth);

 private:
  FakeResponse handle(const std::string& route, const FakeRequest& request);

  std::mutex mutex_;
  Json balance_;
  Json free_tier_;
  Json plans_;
  Json tasks_;
  Json refund_;
  std::string payment_page_;
  struct Payment {
    std::string plan_id;
    std::string status = "pending";
  };
  std::map<std::string, Payment> payments_;
  int next_id_ = 1;
};

}  // namespace nivora::fake
