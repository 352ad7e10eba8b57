// The sidebar's list at page start with many stored chats of 50 messages: the chat_store_heads call as the
// page makes it (the store's heads from its heads file, made into the reply text the page receives) against
// the reference of reading every chat file and taking its head, at several numbers of chats side by side.
// The counts are measured in turns, round by round, so that a shared machine's changing load falls on each
// alike. Wall and processor time of each, the median of the rounds, and the time per chat: a call at a start
// should cost the same per chat at 20,000 chats as at 1,000.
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
#include "src/core/command_layer.hpp"

namespace fs = std::filesystem;
using nivora::conversations::chat_head;
using nivora::conversations::ChatStore;

namespace {

constexpr int kMessages = 50;
// What "flat" means here: a call at a start costs at most this much more per chat at a larger count than at
// the smallest.
constexpr double kFlatGoal = 1.10;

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

// A chat id of the form the page gives its chats (a random UUID), made from the chat's number.
std::string chat_id(int index) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012x", static_cast<unsigned>(index * 2654435761u),
                index & 0xffff, index % 0xfff, (index * 7) % 0xfff, static_cast<unsigned>(index) * 40503u);
  return id;
}

std::string chat(int index) {
  static const char* const words[] = {"отчёт",   "таблица", "счёт",     "договор", "письмо", "сумма", "квартал",
                                      "продажи", "клиент",  "поставка", "оплата",  "акт",    "склад", "проект"};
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
  const nlohmann::json chat = {{"id", chat_id(index)},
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

// What the page receives for the chat_store_heads command: the command's body (the store's heads as raw
// JSON) in the reply's envelope, as every window's bridge sends it.
std::string heads_call(ChatStore& store) {
  auto heads = store.heads();
  must(heads.has_value(), "chat_store_heads");
  return nivora::reply_envelope(nivora::raw_json(*heads));
}

std::string envelope_of(const std::string& list) {
  return R"({"ok":true,"value":)" + list + "}";
}

struct Figures {
  int chats = 0;
  fs::path folder;
  double megabytes = 0;
  double heads_kb = 0;
  std::string expected;  // the reply of reading every chat file
  Times reference{}, cold{}, warm{}, rebuilt{};
};

// `count` chats in `folder`: the chat files as the store writes them (written here directly, the store's
// durable write per file would only make the set-up slow), the index through the store.
Figures make_chats(const fs::path& folder, int count) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  Figures figures;
  figures.chats = count;
  figures.folder = folder;
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string text = chat(i);
    bytes += text.size();
    ids.push_back(chat_id(i));
    std::ofstream out(folder / (ids.back() + ".json"), std::ios::binary);
    out << text;
    must(static_cast<bool>(out), "writing a chat file");
  }
  std::reverse(ids.begin(), ids.end());
  ChatStore writer([folder] { return std::optional<fs::path>(folder); });
  must(writer.write_index(ids).has_value(), "chat_store_index");
  figures.megabytes = static_cast<double>(bytes) / 1e6;
  return figures;
}

// Reading every chat file, and the store with its heads file gone: seconds a round at large counts, so
// each count in its own rounds.
void measure_reads(Figures& figures, int rounds) {
  auto source = [folder = figures.folder] { return std::optional<fs::path>(folder); };
  figures.reference = median_of(
      rounds, [] {},
      [&] {
        ChatStore store(source);
        auto texts = store.load();
        must(texts && *texts, "chat_store_load");
        std::vector<nlohmann::json> heads;
        for (const auto& text : **texts) {
          if (auto head = chat_head(text)) heads.push_back(std::move(*head));
        }
        figures.expected = envelope_of(reply_text(heads));
      });
  // The first start after the heads file went: every file read, the heads file written (here on this thread).
  figures.rebuilt = median_of(
      rounds, [&] { fs::remove(figures.folder / "heads.cache"); },
      [&] {
        ChatStore store(source);
        must(heads_call(store) == figures.expected, "chat_store_heads (rebuilt)");
      });
  std::error_code ec;
  figures.heads_kb = static_cast<double>(fs::file_size(figures.folder / "heads.cache", ec)) / 1e3;
}

Times median(std::vector<double> walls, std::vector<double> cpus) {
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// The call at a start (a new store on the heads file) and again (the same store), each count in turn in
// every round.
void measure_calls(std::vector<Figures>& all, int rounds) {
  struct Samples {
    std::vector<double> cold_wall, cold_cpu, warm_wall, warm_cpu;
  };
  std::vector<Samples> samples(all.size());
  std::vector<std::unique_ptr<ChatStore>> warm_stores;
  for (auto& f : all) {
    warm_stores.push_back(std::make_unique<ChatStore>([folder = f.folder] { return std::optional<fs::path>(folder); }));
    must(heads_call(*warm_stores.back()) == f.expected, "chat_store_heads (the same reply)");
  }
  auto timed = [](std::vector<double>& walls, std::vector<double>& cpus, const std::function<std::string()>& work,
                  const std::string& expected) {
    const double wall = clock_ms(CLOCK_MONOTONIC);
    const double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    const std::string reply = work();
    cpus.push_back(clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    walls.push_back(clock_ms(CLOCK_MONOTONIC) - wall);
    must(reply == expected, "chat_store_heads (the same reply)");
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Figures& f = all[k];
      timed(
          samples[k].cold_wall, samples[k].cold_cpu,
          [&] {
            ChatStore store([folder = f.folder] { return std::optional<fs::path>(folder); });
            return heads_call(store);
          },
          f.expected);
      timed(
          samples[k].warm_wall, samples[k].warm_cpu, [&] { return heads_call(*warm_stores[k]); }, f.expected);
    }
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    all[k].cold = median(samples[k].cold_wall, samples[k].cold_cpu);
    all[k].warm = median(samples[k].warm_wall, samples[k].warm_cpu);
  }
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
    all.push_back(make_chats(folder / std::to_string(count), count));
  }
  for (auto& f : all) measure_reads(f, f.chats <= 2000 ? 15 : 5);
  constexpr int kCallRounds = 31;
  measure_calls(all, kCallRounds);
  fs::remove_all(folder);

  std::printf(
      "chat heads of stored chats of %d messages: the reply the page's sidebar starts from "
      "(calls: median of %d rounds, the counts in turn; reading every file: of 5-15)\n",
      kMessages, kCallRounds);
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
  const auto per_chat = [](const Figures& f) { return f.cold.wall_ms / f.chats; };
  // Flat: no larger count costs more than the goal's margin per chat. A lower figure at larger counts is
  // what the fixed part of a call (the heads file's opening, the lookup threads' start) comes to spread out.
  bool flat = true;
  double worst = 0;
  for (std::size_t k = 1; k < all.size(); ++k) {
    const double growth = per_chat(all[k]) / per_chat(all.front());
    std::printf("chat_store_heads at a start per chat, %d chats against %d: ratio %.2f\n", all[k].chats,
                all.front().chats, growth);
    worst = std::max(worst, growth);
    flat = flat && growth <= kFlatGoal;
  }
  if (all.size() > 1) {
    std::printf("goal: chat_store_heads per chat flat from %d to %d chats (each ratio <= %.2f): %s (largest %.2f)\n",
                all.front().chats, all.back().chats, kFlatGoal, flat ? "met" : "NOT MET", worst);
  }
  return 0;
}
