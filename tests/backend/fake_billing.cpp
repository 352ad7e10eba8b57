// Billing of the fake backend: one account's balance in memory, payments pending until a test decides.
#include "tests/backend/fake_billing.hpp"

#include <algorithm>

namespace nivora::fake {

namespace {

// Answers a client's account, payment, refund, feedback and telemetry requests from state held in
// one object. The constructor fills that state from a JSON script with fallbacks, and install then
// registers the paths, each bound to a short route name. Account paths pass a token check first;
// after that the routes meet in handle, which works under one mutex because the balance, the
// payments and the id counter are shared between requests. A payment is pending from create on, is
// read back through status, and adds its plan's credits when the decide route marks it succeeded.
const Json kDefaultPlans = Json::array({
    {{"plan_id", "free"},
     {"title", "Бесплатный"},
     {"kind", "subscription"},
     {"price_rub", 0},
     {"monthly_credits", 300}},
    {{"plan_id", "pro"}, {"title", "Про"}, {"kind", "subscription"}, {"price_rub", 990}, {"monthly_credits", 10000}},
    {{"plan_id", "max"}, {"title", "Макс"}, {"kind", "subscription"}, {"price_rub", 2990}, {"monthly_credits", 40000}},
    {{"plan_id", "pack-s"}, {"title", "Пакет 3000"}, {"kind", "topup"}, {"price_rub", 390}, {"monthly_credits", 3000}},
});

// The kinds and platforms the feedback path takes; anything else is a bad request.
bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A body that is not an object, a missing key and a value of another type all come back as an
// empty string, so handle needs no type checks of its own.
std::string text_member(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers and fractions both come back as double. Anything else counts as 0, so a quoted "5" also
// reads as 0.
double number_member(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

// Each member falls back separately, so a script may set just one of them. The script itself must
// be a JSON object, since value() throws on other types.
FakeBilling::FakeBilling(Json script)
    : balance_(script.value("balance", Json{{"credits_balance", 100}, {"total_granted", 100}})),
      free_tier_(script.value("free_tier", Json())),
      plans_(script.value("plans", kDefaultPlans)),
      tasks_(script.value("tasks", Json::array())),
      refund_(script.value("refund", Json{{"available", false}, {"reason", "no_subscription"}})),
      payment_page_(script.value("payment_page", std::string("https://pay.example.test/checkout"))) {}

void FakeBilling::install(FakeBackend& backend, FakeAuth& auth) {
  // Builds the handler for one route name; a bad token gets its 401 before handle is entered or
  // the mutex taken. The handlers keep this and a reference to auth, so both objects must outlive
  // the backend's use of them.
  const auto authorized = [this, &auth](std::string route) {
    return [this, &auth, route = std::move(route)](const FakeRequest& request) {
      if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Токен недействителен");
      return handle(route, request);
    };
  };
  backend.route("GET", "/usage", authorized("usage"));
  backend.route("GET", "/plans", authorized("plans"));
  backend.route("POST", "/payments/create", authorized("create"));
  backend.route("GET", "/payments/*", authorized("status"));
  backend.route("GET", "/billing/refund", authorized("quote"));
  backend.route("POST", "/billing/refund", authorized("refund"));
  backend.route("POST", "/billing/subscription/cancel", authorized("cancel"));
  backend.route("POST", "/feedback/app", authorized("feedback"));
  backend.route("POST", "/telemetry/events", authorized("events"));
  backend.route("POST", "/telemetry/task", authorized("task"));
  // The test's hand on the payment provider: no account token, as it stands for the provider.
  backend.route("POST", "/__fake/payments/*", [this](const FakeRequest& request) { return handle("decide", request); });
}

FakeResponse FakeBilling::handle(const std::string& route, const FakeRequest& request) {
  const Json body = request.json();
  std::lock_guard lock(mutex_);
  if (route == "usage") {
    if (request.query.find("tasks=1") != std::string::npos) return FakeResponse::json(200, {{"tasks", tasks_}});
    return FakeResponse::json(200, {{"balance", balance_}, {"free_tier", free_tier_}});
  }
  if (route == "plans") return FakeResponse::json(200, {{"plans", plans_}});
  if (route == "create") {
    const std::string plan = text_member(body, "plan_id");
    const bool known =
        std::any_of(plans_.begin(), plans_.end(), [&](const Json& item) { return item.value("plan_id", "") == plan; });
    if (!known) return FakeResponse::error(400, "bad_request", "Нет такого тарифа");
    // Payments and feedback draw on the same counter: a payment, a feedback and another payment
    // get pay-1, fb-2 and pay-3.
    const std::string id = "pay-" + std::to_string(next_id_++);
    payments_[id] = Payment{plan};
    return FakeResponse::json(200, {{"payment_id", id}, {"confirmation_url", payment_page_ + "?payment=" + id}});
  }
  if (route == "status" || route == "decide") {
    // The id is what follows the prefix: "/payments/pay-1" loses 10 characters and leaves "pay-1".
    // The prefix must match the registered path, because a wrong length would cut the id in the
    // wrong place.
    const std::string prefix = route == "status" ? "/payments/" : "/__fake/payments/";
    const auto found = payments_.find(request.path.substr(prefix.size()));
    if (found == payments_.end()) return FakeResponse::error(404, "not_found", "Нет такого платежа");
    if (route == "status") return FakeResponse::json(200, {{"status", found->second.status}});
    const std::string status = text_member(body, "status");
    if (!one_of(status, {"succeeded", "canceled"}))
      return FakeResponse::error(400, "bad_request", "status: succeeded или canceled");
    // Credits are added only on the way out of pending, so posting succeeded twice does not pay
    // twice. With the default balance of 100, a succeeded "pro" payment gives 10100 in both
    // totals.
    if (found->second.status == "pending" && status == "succeeded") {
      for (const auto& plan : plans_) {
        if (plan.value("plan_id", "") != found->second.plan_id) continue;
        const double credits = number_member(plan, "monthly_credits");
        balance_["credits_balance"] = number_member(balance_, "credits_balance") + credits;
        balance_["total_granted"] = number_member(balance_, "total_granted") + credits;
        // A scripted credits_available would still show the figure from before the payment, so it
        // is dropped from later usage replies.
        balance_.erase("credits_available");
      }
    }
    found->second.status = status;
    return FakeResponse::json(200, {{"status", status}});
  }
  if (route == "quote") return FakeResponse::json(200, refund_);
  if (route == "refund") {
    // The client must name the amount it was shown. If it expects 400 and the quote says 500, it
    // gets a 409 carrying the current quote, so it can show the new sum.
    if (number_member(body, "expected_amount_rub") != number_member(refund_, "amount_rub")) {
      return FakeResponse::json(409, {{"error",
                                       {{"code", "conflict"},
                                        {"message", "Сумма изменилась"},
                                        {"details", {{"reason", "quote_changed"}, {"quote", refund_}}}}}});
    }
    return FakeResponse::json(200, {{"amount_rub", number_member(refund_, "amount_rub")}});
  }
  if (route == "cancel") return FakeResponse::json(200, Json::object());
  if (route == "feedback") {
    // The length limit counts bytes, not letters: 16000 bytes still pass, which is 8000 Cyrillic
    // letters in UTF-8.
    const std::string message = text_member(body, "message");
    if (!one_of(text_member(body, "kind"), {"suggestion", "complaint", "praise", "other"}) ||
        !one_of(text_member(body, "platform"), {"windows", "macos", "linux", "other"}) || message.empty() ||
        message.size() > 16000) {
      return FakeResponse::error(400, "bad_request", "Отзыв не принят");
    }
    return FakeResponse::json(200, {{"id", "fb-" + std::to_string(next_id_++)}});
  }
  // Telemetry is taken as it comes; the request log shows it to the tests.
  return FakeResponse::json(200, Json::object());
}

}  // namespace nivora::fake
