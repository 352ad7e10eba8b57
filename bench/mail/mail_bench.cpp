// Mail benchmark: against a loopback Dovecot holding 10,000 messages in one folder, the email_search of
// the newest 50 and the email_read of a 5 MB message with attachments, each timed as the whole tool
// call, against Python's imaplib doing the same IMAP exchange in the same run, round by round in turn.
// Prints medians with CPU times, the ratios (of the medians, and the median of each round's pair), the
// engine's bare fetch beside imaplib's, and the process's peak memory.
//   nivora_mail_bench <work folder> <imaplib script> [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <vector>

#include "bench/tool_app.hpp"
#include "src/core/app.hpp"
#include "src/integrations/connections/connections.hpp"
#include "src/integrations/connections/credentials.hpp"
#include "src/integrations/mail/engine/imap_commands.hpp"
#include "src/integrations/mail/engine/session.hpp"
#include "src/integrations/mail/net/imap_client.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/mail/mail_servers.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string small_message(int i) {
  return "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
         "@example.test>\r\n"
         "To: anna@example.test\r\nSubject: Письмо номер " +
         std::to_string(i) + "\r\nDate: Tue, 1 Oct 2024 09:05:07 +0300\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Короткий текст письма для проверки выжимки номер " +
         std::to_string(i) + ".\r\n";
}

std::string big_message() {
  std::mt19937 random(7);
  std::string attachment;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) attachment.push_back(static_cast<char>(random() & 0xFF));
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i + 2 < attachment.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(attachment[i]) << 16) |
                       (static_cast<unsigned char>(attachment[i + 1]) << 8) |
                       static_cast<unsigned char>(attachment[i + 2]);
    encoded += kAlphabet[(v >> 18) & 63];
    encoded += kAlphabet[(v >> 12) & 63];
    encoded += kAlphabet[(v >> 6) & 63];
    encoded += kAlphabet[v & 63];
    if (encoded.size() % 78 == 76) encoded += "\r\n";
  }
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "Строка текста большого письма " + std::to_string(i) + "\r\n";
  return "From: Big <big@example.test>\r\nTo: anna@example.test\r\nSubject: Большое письмо\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text +
         "--zz\r\nContent-Type: application/octet-stream; name=data.bin\r\nContent-Disposition: attachment; "
         "filename=data.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         encoded + "\r\n--zz--\r\n";
}

// One session that logs in, selects the inbox and logs out.
std::expected<void, std::string> select_inbox(std::uint16_t port, const nivora::test::MailUser& user) {
  auto stream = nivora::mail::TlsStream::open("localhost", port, {});
  if (!stream) return std::unexpected("seed connect: " + stream.error().detail);
  nivora::mail::ImapClient client(std::move(*stream));
  if (!client.read_greeting() || !client.login(user.name, user.password) || !client.command("SELECT \"INBOX\"")) {
    return std::unexpected(std::string("seed login and select failed"));
  }
  (void)client.logout();
  return {};
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of this whole process (the tool runs on a blocking-pool thread, not the caller's).
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One call's times, and the median of a series of them (load spikes of a shared machine move a mean,
// hardly a median; the imaplib script reports each exchange on its own line and its medians are taken here).
struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

struct Series {
  std::vector<double> wall, cpu;
  void add(const Timing& timing) {
    wall.push_back(timing.wall_ms);
    cpu.push_back(timing.cpu_ms);
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  [[nodiscard]] Timing medians() const { return Timing{median(wall), median(cpu)}; }
};

// The imaplib script as a child that runs one exchange per request line and answers "wall_ms cpu_ms".
class ImaplibReference {
 public:
  ImaplibReference() = default;
  ImaplibReference(const ImaplibReference&) = delete;
  ImaplibReference& operator=(const ImaplibReference&) = delete;
  ~ImaplibReference() { (void)stop(); }

  std::expected<void, std::string> start(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      return std::unexpected(std::string("pipe"));
    pid_ = ::fork();
    if (pid_ < 0) return std::unexpected(std::string("fork"));
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = ::fdopen(to_child[1], "w");
    output_ = ::fdopen(from_child[0], "r");
    char line[64] = {};
    if (input_ == nullptr || output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr ||
        std::string_view(line) != "ready\n") {
      return std::unexpected(std::string("the script did not log in"));
    }
    return {};
  }

  bool run(const char* step, Timing& timing) {
    if (std::fprintf(input_, "%s\n", step) < 0 || std::fflush(input_) != 0) return false;
    return std::fscanf(output_, "%lf %lf", &timing.wall_ms, &timing.cpu_ms) == 2;
  }

  bool stop() {
    if (pid_ <= 0) return true;
    if (input_ != nullptr) std::fclose(input_);
    if (output_ != nullptr) std::fclose(output_);
    input_ = output_ = nullptr;
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nivora_mail_bench <work folder> <imaplib script> [rounds]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const std::string script = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  fs::remove_all(work);
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  auto certificates = nivora::fake::make_test_certificates(work);
  if (!certificates) return std::fprintf(stderr, "certificates: %s\n", certificates.error().c_str()), 1;
  ::chmod(certificates->server_key.c_str(), 0644);
  nivora::test::trust_test_ca(*certificates);
  const nivora::test::MailUser user{"anna@example.test", "bench-password"};
  auto dovecot = nivora::test::Dovecot::start(work / "dovecot", *certificates, {user});
  if (!dovecot) return std::fprintf(stderr, "dovecot: %s\n", dovecot.error().c_str()), 1;

  std::printf("seeding 10000 messages...\n");
  std::fflush(stdout);
  {
    // The first login makes the user's maildir; the 9,999 small messages are then written straight
    // into its new/ folder (owned like the folder), and a second SELECT gives them their UIDs, so that
    // the big message stored next is the newest.
    if (auto selected = select_inbox((*dovecot)->port(), user); !selected) {
      return std::fprintf(stderr, "%s\n", selected.error().c_str()), 1;
    }
    const fs::path fresh = work / "dovecot" / "mail" / user.name / "new";
    struct stat owner {};
    if (::stat(fresh.c_str(), &owner) != 0) return std::fprintf(stderr, "no maildir at %s\n", fresh.c_str()), 1;
    for (int i = 0; i < 9999; ++i) {
      const fs::path file = fresh / ("1700000000." + std::to_string(i) + ".bench");
      std::ofstream(file, std::ios::binary) << small_message(i);
      if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) return std::fprintf(stderr, "chown\n"), 1;
    }
    if (auto selected = select_inbox((*dovecot)->port(), user); !selected) {
      return std::fprintf(stderr, "%s\n", selected.error().c_str()), 1;
    }
  }
  auto big_uid = (*dovecot)->append(user, "INBOX", big_message());
  if (!big_uid) return 1;

  // An App on the fake shell with an in-memory secret store: the calls go through execute_tool as the
  // page sends them, and each is timed to the reply's JSON text, what the page waits for.
  auto context = nivora::test::source_app_context();
  if (!context) return std::fprintf(stderr, "app context: %s\n", context.error().c_str()), 1;
  nivora::platform::FakeShell shell;
  if (!shell.build(shell_config(*context), {}, {})) return std::fprintf(stderr, "shell\n"), 1;
  nivora::PlatformServices platform;
  platform.secrets = std::make_shared<nivora::platform::FakeSecretStore>();
  nivora::App app(std::move(*context), shell, nivora::LaunchFacts{false, {}}, platform);
  nivora::register_tool_runtime(app);
  auto saved = nivora::connections::imap_connect_body(
      nivora::connections::connection_services(app),
      {"custom", user.name, user.password, "localhost", (*dovecot)->port(), "localhost", 1});
  if (!saved) return std::fprintf(stderr, "connect: %s\n", saved.error().message.c_str()), 1;
  int call_number = 0;
  auto execute = [&](const std::string& name, Json args, Timing& timing) -> std::optional<Json> {
    Json request = {{"name", name}, {"args", std::move(args)}, {"call_id", "bench-" + std::to_string(++call_number)}};
    const double cpu_start = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto reply = nivora::bench::execute_tool(app, request);
    // The reply as the window's bridge writes it for the page.
    const std::string text = reply ? reply->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
    timing.wall_ms = ms_since(start);
    timing.cpu_ms = process_cpu_ms() - cpu_start;
    if (!reply || !(*reply)["ok"].get<bool>()) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), text.c_str());
      return std::nullopt;
    }
    return Json::parse(text);
  };

  // The imaplib reference runs beside the engine as a child process that answers one exchange per
  // line; the two sides take turns round by round (which one goes first alternates), so that a change
  // of the machine's load during the run weighs on both alike.
  ImaplibReference reference;
  if (auto started = reference.start({"python3", script, "localhost", std::to_string((*dovecot)->port()), user.name,
                                      user.password, certificates->ca_certificate.string(), std::to_string(*big_uid)});
      !started) {
    return std::fprintf(stderr, "imaplib reference: %s\n", started.error().c_str()), 1;
  }

  // The engine's own client doing only what imaplib's read does (the same UID FETCH over a session of
  // its own, no parsing, no reply): it shows how much of the tool's time is the exchange itself.
  auto fetch_stream = nivora::mail::TlsStream::open("localhost", (*dovecot)->port(), {});
  if (!fetch_stream) return std::fprintf(stderr, "fetch connect: %s\n", fetch_stream.error().detail.c_str()), 1;
  nivora::mail::ImapClient fetch_client(std::move(*fetch_stream));
  if (!fetch_client.read_greeting() || !fetch_client.login(user.name, user.password) ||
      !fetch_client.command("SELECT \"INBOX\"")) {
    return std::fprintf(stderr, "fetch login failed\n"), 1;
  }
  auto engine_fetch = [&](Timing& timing) -> bool {
    const double cpu_start = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto bytes = nivora::mail::imap_fetch_full(fetch_client, *big_uid);
    timing = Timing{ms_since(start), process_cpu_ms() - cpu_start};
    return bytes && bytes->size() > 5'000'000;
  };

  // The session is kept between calls (300 s): the first call's login and folder list are not timed,
  // as imaplib's login is not. Round 0 is untimed on every side, so that the server builds its caches
  // for these messages before anything is measured.
  Timing untimed;
  Series searches, reads, fetches, ref_searches, ref_reads;
  // Each round's engine call over imaplib's, the two run back to back: their median follows the load
  // of the moment more closely than the ratio of the two medians.
  std::vector<double> search_pairs, read_pairs, fetch_pairs;
  if (!execute("email_folders", Json::object(), untimed)) return 1;
  for (int r = 0; r <= rounds; ++r) {
    Timing search_timing, read_timing, fetch_timing, ref_search_timing, ref_read_timing;
    auto engine_search = [&] {
      auto found = execute("email_search", Json{{"limit", 50}}, search_timing);
      return found && (*found)["data"]["messages"].size() == 50;
    };
    auto engine_read = [&] {
      auto opened = execute("email_read", Json{{"id", std::to_string(*big_uid)}}, read_timing);
      return opened && (*opened)["data"]["attachments"].size() == 1;
    };
    bool ok = true;
    if (r % 2 == 0) {
      ok = engine_search() && reference.run("search", ref_search_timing) && engine_read() &&
           reference.run("read", ref_read_timing) && engine_fetch(fetch_timing);
    } else {
      ok = reference.run("search", ref_search_timing) && engine_search() && engine_fetch(fetch_timing) &&
           reference.run("read", ref_read_timing) && engine_read();
    }
    if (!ok) return std::fprintf(stderr, "round %d failed\n", r), 1;
    if (r == 0) continue;
    searches.add(search_timing);
    reads.add(read_timing);
    fetches.add(fetch_timing);
    ref_searches.add(ref_search_timing);
    ref_reads.add(ref_read_timing);
    search_pairs.push_back(search_timing.wall_ms / ref_search_timing.wall_ms);
    read_pairs.push_back(read_timing.wall_ms / ref_read_timing.wall_ms);
    fetch_pairs.push_back(fetch_timing.wall_ms / ref_read_timing.wall_ms);
  }
  (void)fetch_client.logout();
  if (!reference.stop()) return std::fprintf(stderr, "imaplib reference did not end cleanly\n"), 1;
  const Timing search = searches.medians(), read = reads.medians(), fetch = fetches.medians();
  const Timing ref_search = ref_searches.medians(), ref_read = ref_reads.medians();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("medians of %d rounds, the engine and imaplib taking turns\n", rounds);
  std::printf(
      "email_search newest 50: %.1f ms (cpu %.1f ms), imaplib %.1f ms (cpu %.1f ms), ratio %.2f (paired %.2f)\n",
      search.wall_ms, search.cpu_ms, ref_search.wall_ms, ref_search.cpu_ms, search.wall_ms / ref_search.wall_ms,
      Series::median(search_pairs));
  std::printf(
      "email_read 5 MB message (fetch, MIME parse, reply): %.1f ms (cpu %.1f ms), imaplib fetch only %.1f ms "
      "(cpu %.1f ms), ratio %.2f (paired %.2f)\n",
      read.wall_ms, read.cpu_ms, ref_read.wall_ms, ref_read.cpu_ms, read.wall_ms / ref_read.wall_ms,
      Series::median(read_pairs));
  std::printf(
      "engine fetch only (the same UID FETCH, no parsing): %.1f ms (cpu %.1f ms), ratio to imaplib %.2f (paired "
      "%.2f)\n",
      fetch.wall_ms, fetch.cpu_ms, fetch.wall_ms / ref_read.wall_ms, Series::median(fetch_pairs));
  std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
  nivora::mail::mail_logout_all();
  return 0;
}
