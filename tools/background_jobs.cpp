// The background jobs of tasks: held orphan collectors by task id, ended by a stop or at exit.
#include "tools/background_jobs.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace nivora::tools {

namespace {

constexpr std::chrono::milliseconds kKillBound{2000};

struct Kept {
  std::string task_id;
  std::unique_ptr<ChildProcess> collector;
};

struct Registry {
  std::mutex mutex;
  std::vector<Kept> kept;
};

// Never destroyed: a collector left at static destruction would be killed by its destructor in an
// order nobody chose; the exit ends them explicitly instead.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

std::size_t end_matching(bool every, std::string_view task_id) {
  std::vector<std::unique_ptr<ChildProcess>> ending;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.kept, [&](Kept& item) {
      if (!every && item.task_id != task_id) return false;
      ending.push_back(std::move(item.collector));
      return true;
    });
  }
  const std::size_t count = ending.size();
  for (auto& collector : ending) ChildProcess::kill_and_reap(std::move(collector), kKillBound);
  return count;
}

}  // namespace

void keep_background_jobs(std::string_view task_id, std::unique_ptr<ChildProcess> collector) {
  if (!collector) return;
  std::vector<std::unique_ptr<ChildProcess>> idle;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.kept, [&](Kept& item) {
      if (item.collector->has_living_descendants()) return false;
      idle.push_back(std::move(item.collector));
      return true;
    });
    r.kept.push_back(Kept{std::string(task_id), std::move(collector)});
  }
  for (auto& done : idle) {
    done->release();
    ChildProcess::reap_in_background(std::move(done));
  }
}

std::size_t end_background_jobs(std::string_view task_id) {
  return end_matching(false, task_id);
}

std::size_t end_all_background_jobs() {
  return end_matching(true, {});
}

}  // namespace nivora::tools
