// The sidebar's list at page start with 1,000 stored chats of 50 messages: the chat heads as the store gives
// them from its heads file (a new store, as after a start, and the same store again) against the reference of
// reading every chat file and taking its head. Wall and processor time of each, the median of several rounds.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/conversations/chat_store.hpp"

namespace fs = std::filesystem;
using nivora::conversations::ChatStore;
using nivora::conversations::chat_head;

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 50;
constexpr int kRounds = 9;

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

// The reply the page gets, serialised as the command layer sends it.
std::size_t reply_bytes(const std::vector<nlohmann::json>& heads) {
  return nlohmann::json(heads).dump().size();
}

void line(const char* what, Times times, Times reference) {
  std::printf("%-58s %8.2f ms wall %8.2f ms processor | ratio to reading every file %5.3f wall %5.3f processor\n",
              what, times.wall_ms, times.cpu_ms, times.wall_ms / reference.wall_ms, times.cpu_ms / reference.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-chat-heads-bench";
  fs::remove_all(folder);
  auto source = [folder] { return std::optional<fs::path>(folder); };
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  {
    ChatStore writer(source);
    for (int i = 0; i < kChats; ++i) {
      const std::string text = chat(i);
      bytes += text.size();
      ids.push_back("chat-" + std::to_string(i));
      must(writer.write_chat(ids.back(), text).has_value(), "chat_store_write");
    }
    std::reverse(ids.begin(), ids.end());
    must(writer.write_index(ids).has_value(), "chat_store_index");
  }

  std::size_t reference_bytes = 0;
  const Times reference = median_of(kRounds, [] {}, [&] {
    ChatStore store(source);
    auto texts = store.load();
    must(texts && *texts, "chat_store_load");
    std::vector<nlohmann::json> heads;
    for (const auto& text : **texts) {
      if (auto head = chat_head(text)) heads.push_back(std::move(*head));
    }
    reference_bytes = reply_bytes(heads);
  });

  // The first start after the heads file went: every file read, the heads file written (here on this thread).
  const Times rebuilt = median_of(kRounds, [&] { fs::remove(folder / "heads.cache"); }, [&] {
    ChatStore store(source);
    auto heads = store.heads();
    must(heads && reply_bytes(*heads) == reference_bytes, "chat_store_heads (rebuilt)");
  });

  std::size_t cold_bytes = 0;
  const Times cold = median_of(kRounds, [] {}, [&] {
    ChatStore store(source);
    auto heads = store.heads();
    must(heads.has_value(), "chat_store_heads");
    cold_bytes = reply_bytes(*heads);
  });
  must(cold_bytes == reference_bytes, "the same reply");

  ChatStore warm_store(source);
  must(warm_store.heads().has_value(), "chat_store_heads");
  const Times warm = median_of(kRounds, [] {}, [&] {
    auto heads = warm_store.heads();
    must(heads && reply_bytes(*heads) == reference_bytes, "chat_store_heads (warm)");
  });

  std::error_code ec;
  std::printf("chat heads of %d stored chats of %d messages (%.1f MB of chat files, heads file %.0f kB, reply %.0f kB); "
              "median of %d rounds\n",
              kChats, kMessages, static_cast<double>(bytes) / 1e6,
              static_cast<double>(fs::file_size(folder / "heads.cache", ec)) / 1e3,
              static_cast<double>(reference_bytes) / 1e3, kRounds);
  std::printf("%-58s %8.2f ms wall %8.2f ms processor\n", "reference: every chat file read, its head taken", reference.wall_ms,
              reference.cpu_ms);
  line("chat_store_heads at a start (new store, heads file)", cold, reference);
  line("chat_store_heads again (same store)", warm, reference);
  line("chat_store_heads with the heads file gone (rebuilt)", rebuilt, reference);
  fs::remove_all(folder);
  return 0;
}
