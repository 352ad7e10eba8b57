// nivora-mail-test-servers: Dovecot and the SMTP sink for end-to-end tests of the app in test mode.
//
//   nivora-mail-test-servers <folder>
//
// Makes a test CA in the folder, starts Dovecot (users anna@example.test / "p\"a\ss word" and
// olga@example.test with the XOAUTH2 token "oauth-token-olga-1") and the sink (accepts anna), stores a
// multipart message with a PDF attachment in anna's INBOX, and prints one JSON line
// {"imap_port", "smtp_port", "ca", "report_uid"}. Every message the sink receives is appended to
// <folder>/sink.jsonl as {"mail_from", "rcpt_to", "data"}. Serves until SIGTERM or SIGINT.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/mail/mail_servers.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nivora-mail-test-servers <folder>\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto certificates = nivora::fake::make_test_certificates(folder);
  if (!certificates) return std::fprintf(stderr, "certificates: %s\n", certificates.error().c_str()), 1;
  ::chmod(certificates->server_key.c_str(), 0644);
  nivora::test::trust_test_ca(*certificates);
  auto dovecot =
      nivora::test::Dovecot::start(folder / "dovecot", *certificates, {nivora::test::kAnna, nivora::test::kOlga});
  if (!dovecot) return std::fprintf(stderr, "dovecot: %s\n", dovecot.error().c_str()), 1;
  nivora::test::SmtpSink sink(*certificates,
                              nivora::test::SinkOptions{nivora::test::kAnna.name, nivora::test::kAnna.password});
  const std::string report =
      "From: Ivan <ivan@example.test>\r\nTo: anna@example.test\r\nSubject: Report\r\nMessage-ID: "
      "<report-e2e@example.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nThe report is attached.\r\n--b1\r\nContent-Type: application/pdf; name=report.pdf\r\n"
      "Content-Disposition: attachment; filename=report.pdf\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n";
  auto uid = (*dovecot)->append(nivora::test::kAnna, "INBOX", report);
  if (!uid) return std::fprintf(stderr, "append: %s\n", uid.error().c_str()), 1;
  std::printf("%s\n", nlohmann::json{{"imap_port", (*dovecot)->port()},
                                     {"smtp_port", sink.port()},
                                     {"ca", certificates->ca_certificate.string()},
                                     {"report_uid", *uid}}
                          .dump()
                          .c_str());
  std::fflush(stdout);

  // The sink's log, written as messages arrive.
  std::atomic<bool> running{true};
  std::thread writer([&] {
    std::size_t written = 0;
    while (running) {
      const auto received = sink.received();
      if (received.size() > written) {
        std::ofstream out(folder / "sink.jsonl", std::ios::app);
        for (; written < received.size(); ++written) {
          const auto& m = received[written];
          out << nlohmann::json{{"mail_from", m.mail_from}, {"rcpt_to", m.rcpt_to}, {"data", m.data}}.dump() << "\n";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int signal = 0;
  sigwait(&signals, &signal);
  running = false;
  writer.join();
  return 0;
}
