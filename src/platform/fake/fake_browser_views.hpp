// In-app browser views for tests: operations recorded, page loads fired by the test, scripts answered
// by a function the test gives (or left unanswered).
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "src/platform/browser_views.hpp"

namespace nivora::platform {

// Keeps views by label, with the operations and scripts asked of them, behind one mutex. The spec
// given to create carries the page handlers, which the test later triggers through fire_load and
// fire_failure. Handlers, the evaluator and completion callbacks run on the calling thread after
// the mutex is released, so they may call back into the fake. The public flags make operations
// fail on demand.
class FakeBrowserViews final : public BrowserViews {
 public:
  struct View {
    // Stays as given to create, handlers included; set_bounds changes only the separate rect
    // below.
    BrowserViewSpec spec;
    ViewRect rect;
    bool visible = true;
    std::vector<std::string> urls;  // every address it was given
  };
  // The answer to one evaluation: its JSON text or an error; none leaves the evaluation unanswered.
  using Evaluator = std::function<std::optional<std::expected<std::string, std::string>>(const std::string& label,
                                                                                         const std::string& script)>;

  bool exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return views_.contains(std::string(label));
  }
  std::expected<void, std::string> create(const BrowserViewSpec& spec) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a refused attempt is visible in operations() as well.
    operations_.push_back("create " + spec.label);
    if (fail_create) return std::unexpected(std::string("no room for a view"));
    // The address from the spec is the first entry, and later successful navigations are appended
    // to it.
    View view{spec, spec.rect, true, {spec.url}};
    views_.emplace(spec.label, std::move(view));
    return {};
  }
  std::expected<void, std::string> navigate(std::string_view label, const std::string& url) override {
    std::lock_guard lock(mutex_);
    operations_.push_back("navigate " + std::string(label) + " " + url);
    // Checked before the label, so a refusal wins over "no view", and the list of addresses is
    // left as it was.
    if (fail_navigate) return std::unexpected(std::string("navigation refused"));
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return std::unexpected(std::string("no view"));
    it->second.urls.push_back(url);
    return {};
  }
  std::expected<void, std::string> set_bounds(std::string_view label, const ViewRect& rect) override {
    std::lock_guard lock(mutex_);
    operations_.push_back("bounds " + std::string(label));
    if (fail_view_operations) return std::unexpected(std::string("bounds refused"));
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return std::unexpected(std::string("no view"));
    it->second.rect = rect;
    return {};
  }
  std::expected<void, std::string> show(std::string_view label) override { return set_visible(label, true); }
  std::expected<void, std::string> hide(std::string_view label) override { return set_visible(label, false); }
  std::expected<void, std::string> close(std::string_view label) override {
    std::lock_guard lock(mutex_);
    operations_.push_back("close " + std::string(label));
    if (fail_view_operations) return std::unexpected(std::string("close refused"));
    // Erasing a label that is not there does nothing, so closing an unknown view succeeds.
    views_.erase(std::string(label));
    return {};
  }
  std::expected<void, std::string> evaluate(std::string_view label, const std::string& script,
                                            ScriptDone done) override {
    Evaluator evaluator;
    {
      std::lock_guard lock(mutex_);
      if (!views_.contains(std::string(label))) return std::unexpected(std::string("no view"));
      // Scripts go to their own list rather than to operations(), and only when the view exists.
      scripts_.push_back(script);
      // Copied so that it can run without the mutex; an evaluator that calls navigate or view
      // would otherwise lock the same mutex twice.
      evaluator = evaluator_;
    }
    // With no evaluator the call succeeds but `done` is never called, which lets a test play a
    // page that does not answer.
    if (!evaluator) return {};
    // `done` runs before evaluate returns, so the caller must have its own state ready before
    // calling.
    if (auto answer = evaluator(std::string(label), script)) done(std::move(*answer));
    return {};
  }
  std::expected<void, std::string> settle(std::string_view label, std::function<void()> done) override {
    {
      std::lock_guard lock(mutex_);
      if (!views_.contains(std::string(label))) return std::unexpected(std::string("no view"));
      operations_.push_back("settle " + std::string(label));
    }
    // Runs before `done`, giving a test the moment to load a page or close the view while the
    // caller is still waiting.
    if (on_settle) on_settle(std::string(label));
    done();
    return {};
  }
  std::optional<bool> main_window_minimized() const override { return minimized; }

  // The page of `label` started (false) or finished (true) loading `url`.
  void fire_load(const std::string& label, bool finished, const std::string& url) {
    // A copy of the handler keeps it alive even if it closes its own view, which erases the stored
    // spec.
    PageLoadHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      handler = it->second.spec.on_load;
    }
    if (handler) handler(finished, url);
  }
  // The page of `label` did not load `url`, as the view tells it: the failure, then the finished load.
  void fire_failure(const std::string& label, const std::string& url, const std::string& reason) {
    PageFailHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      handler = it->second.spec.on_fail;
    }
    if (handler) handler(url, reason);
    // The view is looked up again here, so a failure handler that closes it also suppresses the
    // finished load.
    fire_load(label, true, url);
  }
  void set_evaluator(Evaluator evaluator) {
    std::lock_guard lock(mutex_);
    evaluator_ = std::move(evaluator);
  }
  [[nodiscard]] std::optional<View> view(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    // A copy taken under the lock; later operations do not show in it.
    return it->second;
  }
  [[nodiscard]] std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  void clear_operations() {
    std::lock_guard lock(mutex_);
    operations_.clear();
    // Both logs are emptied, while the views and the addresses they were given stay.
    scripts_.clear();
  }

  bool fail_create = false;
  bool fail_navigate = false;
  // Covers set_bounds, show, hide and close; create and navigate have flags of their own, and
  // evaluate and settle look at none.
  bool fail_view_operations = false;
  std::optional<bool> minimized = false;
  // These fields are set without the mutex, so set them before other threads use the fake.
  std::function<void(const std::string& label)> on_settle;

 private:
  std::expected<void, std::string> set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::string(visible ? "show " : "hide ") + std::string(label));
    if (fail_view_operations) return std::unexpected(std::string("visibility refused"));
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return std::unexpected(std::string("no view"));
    it->second.visible = visible;
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::string, View> views_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
  Evaluator evaluator_;
};

}  // namespace nivora::platform
