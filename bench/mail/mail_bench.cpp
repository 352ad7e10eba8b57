// Mail benchmark: against a loopback Dovecot holding 10,000 messages in one folder, the email_search of
// the newest 50 and the email_read of a 5 MB message with attachments, each timed as the whole tool
// call, against Python's imaplib doing the same IMAP exchange in the same run. Prints the ratios and
// the process's peak memory.
//   nivora_mail_bench <work folder> <imaplib script> [rounds]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "src/integrations/connections/connections.hpp"
#include "src/integrations/mail/engine/session.hpp"
#include "src/integrations/mail/net/imap_client.hpp"
#include "src/mail_tools/mail_tools.hpp"
#include "tests/mail/mail_servers.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string small_message(int i) {
  return "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) + "@example.test>\r\n"
         "To: anna@example.test\r\nSubject: Письмо номер " + std::to_string(i) +
         "\r\nDate: Tue, 1 Oct 2024 09:05:07 +0300\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Короткий текст письма для проверки выжимки номер " + std::to_string(i) + ".\r\n";
}

std::string big_message() {
  std::mt19937 random(7);
  std::string attachment;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) attachment.push_back(static_cast<char>(random() & 0xFF));
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i + 2 < attachment.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(attachment[i]) << 16) | (static_cast<unsigned char>(attachment[i + 1]) << 8) |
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
         text + "--zz\r\nContent-Type: application/octet-stream; name=data.bin\r\nContent-Disposition: attachment; "
         "filename=data.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n--zz--\r\n";
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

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
    // One session for the seeding: 9,999 APPENDs.
    auto stream = nivora::mail::TlsStream::open("localhost", (*dovecot)->port(), {});
    if (!stream) return std::fprintf(stderr, "seed connect: %s\n", stream.error().detail.c_str()), 1;
    nivora::mail::ImapClient seeder(std::move(*stream));
    if (!seeder.read_greeting() || !seeder.login(user.name, user.password)) return std::fprintf(stderr, "seed login\n"), 1;
    for (int i = 0; i < 9999; ++i) {
      if (auto stored = seeder.append("\"INBOX\"", "", small_message(i)); !stored) {
        return std::fprintf(stderr, "append: %s\n", stored.error().text.c_str()), 1;
      }
    }
    (void)seeder.logout();
  }
  auto big_uid = (*dovecot)->append(user, "INBOX", big_message());
  if (!big_uid) return 1;

  nivora::connections::ConnectionServices services;
  services.secrets = std::make_shared<nivora::platform::FakeSecretStore>();
  auto saved = nivora::connections::imap_connect_body(
      services, {"custom", user.name, user.password, "localhost", (*dovecot)->port(), "localhost", 1});
  if (!saved) return std::fprintf(stderr, "connect: %s\n", saved.error().c_str()), 1;

  // The session is kept between calls (300 s): the first call's login and folder list are not timed,
  // as imaplib's login is not.
  (void)nivora::mail_tools::mail_tool_dispatch(services, "email_folders", Json::object());
  double search_ms = 0, read_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto found = nivora::mail_tools::mail_tool_dispatch(services, "email_search", Json{{"limit", 50}});
    search_ms += ms_since(start);
    if (!found || found->value["messages"].size() != 50) return std::fprintf(stderr, "search failed\n"), 1;
    start = std::chrono::steady_clock::now();
    auto read = nivora::mail_tools::mail_tool_dispatch(services, "email_read", Json{{"id", std::to_string(*big_uid)}});
    read_ms += ms_since(start);
    if (!read || read->value["attachments"].size() != 1) return std::fprintf(stderr, "read failed\n"), 1;
  }
  search_ms /= rounds;
  read_ms /= rounds;

  const std::string command = "python3 " + script + " localhost " + std::to_string((*dovecot)->port()) + " " + user.name +
                              " " + user.password + " " + certificates->ca_certificate.string() + " " +
                              std::to_string(*big_uid) + " " + std::to_string(rounds);
  FILE* pipe = ::popen(command.c_str(), "r");
  double ref_search = 0, ref_read = 0;
  if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &ref_search, &ref_read) != 2) {
    return std::fprintf(stderr, "imaplib reference failed\n"), 1;
  }
  ::pclose(pipe);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("email_search newest 50: %.1f ms, imaplib %.1f ms, ratio %.2f\n", search_ms, ref_search, search_ms / ref_search);
  std::printf("email_read 5 MB message: %.1f ms, imaplib %.1f ms (fetch only), ratio %.2f\n", read_ms, ref_read,
              read_ms / ref_read);
  std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
  nivora::mail::mail_logout_all();
  return 0;
}
