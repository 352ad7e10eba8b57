// The sidebar's list at page start with many stored chats of 50 messages: the chat heads as the store gives
// them from its heads file (a new store, as after a start, and the same store again) against the reference of
// reading every chat file and taking its head, each at several numbers of chats side by side. Wall and
// processor time of each, the median of several rounds, and the time per chat: the heads file's answer should
// cost the same per chat at 20,000 chats as at 1,000.
//
// usage: nivora_chat_heads_bench [folder] [count...]   (counts default to 1000 10000 20000)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/conversations/chat_store.hpp"

namespace fs = std::filesystem;
using nivora::conversations::ChatStore;
using nivora::conversations::chat_head;

namespace {

constexpr int kMessages = 50;
// What "flat" means here: the heads at a start cost at most this much more per chat at the largest count
// than at the smallest.
constexpr double kFlatGoal = 1.15;

struct Times {
  double wall_ms;
  double cpu_ms;
};

double clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The median wall and processor time of `rounds` runs of `work`, after `prepare` (untimed) each time.
Times median_of(int rounds, const std::function<void()>& prepare, const std::function<void()>& work) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const double wall = clock_ms(CLOCK_MONOTONIC);
    const double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    work();
    cpus.push_back(clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    walls.push_back(clock_ms(CLOCK_MONOTONIC) - wall);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

std::string chat(int index) {
  static const char* const words[] = {"отчёт", "таблица", "счёт", "договор", "письмо", "сумма", "квартал",
                                      "продажи", "клиент", "поставка", "оплата", "акт", "склад", "проект"};
  constexpr int kWords = sizeof words / sizeof words[0];
  auto messages = nlohmann::json::array();
  std::string details;
  for (int i = 0; i < 6; ++i) details += "подробности задачи ";
  for (int n = 0; n < kMessages; ++n) {
    messages.push_back({{"id", "m-" + std::to_string(index) + "-" + std::to_string(n)},
                        {"role", n % 2 == 0 ? "user" : "assistant"},
                        {"content", std::string(words[(index + n) % kWords]) + " " + words[(index * 7 + n) % kWords] +
                                        " номер " + std::to_string(index) + "-" + std::to_string(n) + ": " + details},
                        {"createdAt", "2026-01-01T00:00:00.000Z"}});
  }
  const nlohmann::json chat = {{"id", "chat-" + std::to_string(index)},
                               {"title", "Задача " + std::to_string(index) + " " + words[index % kWords]},
                               {"titleSource", "user"},
                               {"createdAt", "2026-01-01T00:00:00.000Z"},
                               {"updatedAt", "2026-01-01T01:00:00.000Z"},
                               {"messages", messages}};
  return chat.dump();
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The list the page gets, as JSON text.
std::string reply_text(const std::vector<nlohmann::json>& heads) {
  return nlohmann::json(heads).dump();
}

struct Figures {
  int chats = 0;
  double megabytes = 0;
  double heads_kb = 0;
  Times reference{}, cold{}, warm{}, rebuilt{};
};

// `count` chats in `folder`: the chat files as the store writes them (written here directly, the store's
// durable write per file would only make the set-up slow), the index through the store.
Figures measure(const fs::path& folder, int count) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto source = [folder] { return std::optional<fs::path>(folder); };
  Figures figures;
  figures.chats = count;
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string text = chat(i);
    bytes += text.size();
    ids.push_back("chat-" + std::to_string(i));
    std::ofstream out(folder / (ids.back() + ".json"), std::ios::binary);
    out << text;
    must(static_cast<bool>(out), "writing a chat file");
  }
  std::reverse(ids.begin(), ids.end());
  {
    ChatStore writer(source);
    must(writer.write_index(ids).has_value(), "chat_store_index");
  }
  figures.megabytes = static_cast<double>(bytes) / 1e6;
  // A small count takes a few milliseconds a round, where a shared machine's noise weighs most: more rounds.
  const int rounds = count <= 2000 ? 31 : 7;

  std::string reference_text;
  figures.reference = median_of(rounds, [] {}, [&] {
    ChatStore store(source);
    auto texts = store.load();
    must(texts && *texts, "chat_store_load");
    std::vector<nlohmann::json> heads;
    for (const auto& text : **texts) {
      if (auto head = chat_head(text)) heads.push_back(std::move(*head));
    }
    reference_text = reply_text(heads);
  });

  // The first start after the heads file went: every file read, the heads file written (here on this thread).
  figures.rebuilt = median_of(rounds, [&] { fs::remove(folder / "heads.cache"); }, [&] {
    ChatStore store(source);
    auto heads = store.heads();
    must(heads && *heads == reference_text, "chat_store_heads (rebuilt)");
  });

  std::string cold_text;
  figures.cold = median_of(rounds, [] {}, [&] {
    ChatStore store(source);
    auto heads = store.heads();
    must(heads.has_value(), "chat_store_heads");
    cold_text = std::move(*heads);
  });
  must(cold_text == reference_text, "the same reply");

  ChatStore warm_store(source);
  must(warm_store.heads().has_value(), "chat_store_heads");
  figures.warm = median_of(rounds, [] {}, [&] {
    auto heads = warm_store.heads();
    must(heads && *heads == reference_text, "chat_store_heads (warm)");
  });
  std::error_code ec;
  figures.heads_kb = static_cast<double>(fs::file_size(folder / "heads.cache", ec)) / 1e3;
  fs::remove_all(folder);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-chat-heads-bench";
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 20000};
  std::vector<Figures> all;
  for (const int count : counts) {
    must(count > 0, "a count of chats");
    all.push_back(measure(folder, count));
  }

  std::printf("chat heads of stored chats of %d messages: the reply the page's sidebar starts from (median of 7-31 rounds)\n",
              kMessages);
  std::printf("%-52s", "stored chats");
  for (const auto& f : all) std::printf(" | %22d", f.chats);
  std::printf("\n%-52s", "chat files, heads file");
  for (const auto& f : all) std::printf(" | %8.1f MB %8.0f kB", f.megabytes, f.heads_kb);
  std::printf("\n");
  auto row = [&](const char* what, Times Figures::*times) {
    std::printf("%-52s", what);
    for (const auto& f : all) {
      const Times t = f.*times;
      std::printf(" | %8.1f ms %6.2f us/chat", t.wall_ms, t.wall_ms * 1e3 / f.chats);
    }
    std::printf("\n");
  };
  row("reference: every chat file read, its head taken", &Figures::reference);
  row("chat_store_heads at a start (new store, heads file)", &Figures::cold);
  row("chat_store_heads again (same store)", &Figures::warm);
  row("chat_store_heads with the heads file gone (rebuilt)", &Figures::rebuilt);
  std::printf("%-52s", "  processor, at a start");
  for (const auto& f : all) std::printf(" | %8.1f ms %6.2f us/chat", f.cold.cpu_ms, f.cold.cpu_ms * 1e3 / f.chats);
  std::printf("\n%-52s", "  ratio at a start to the reference (wall)");
  for (const auto& f : all) std::printf(" | %22.3f", f.cold.wall_ms / f.reference.wall_ms);
  std::printf("\n");
  if (all.size() > 1) {
    const auto per_chat = [](const Figures& f) { return f.cold.wall_ms / f.chats; };
    const double growth = per_chat(all.back()) / per_chat(all.front());
    std::printf("chat_store_heads at a start per chat, %d chats against %d: ratio %.2f (goal: flat, <= %.2f) %s\n",
                all.back().chats, all.front().chats, growth, kFlatGoal, growth <= kFlatGoal ? "met" : "NOT MET");
  }
  return 0;
}
