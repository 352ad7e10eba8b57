// Dovecot on a loopback port with a generated configuration, and the SMTP sink.
#include "tests/mail/mail_servers.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "src/integrations/mail/net/imap_client.hpp"
#include "src/integrations/mail/net/mail_stream.hpp"

namespace nivora::test {

namespace fs = std::filesystem;

namespace {

// Probes by really connecting over loopback: a completed handshake means something is listening.
// The connection closes at once with no TLS or IMAP spoken, so a true result says nothing about
// whether logins work yet.
bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// Returns a connected client that is past the greeting and logged in, so callers can send mailbox
// commands straight away. The order is fixed by IMAP: the greeting comes first and must be read
// before the login command. The text of whichever step failed becomes the error.
std::expected<std::unique_ptr<mail::ImapClient>, std::string> login(std::uint16_t port, const MailUser& user) {
  auto stream = mail::TlsStream::open("localhost", port, {});
  if (!stream) return std::unexpected("connect: " + stream.error().detail);
  auto client = std::make_unique<mail::ImapClient>(std::move(*stream));
  if (auto greeting = client->read_greeting(); !greeting) return std::unexpected(greeting.error().text);
  if (auto in = client->login(user.name, user.password); !in) return std::unexpected(in.error().text);
  return client;
}

}  // namespace

// The function-local static runs the setup once, on the first call. A failure is kept as well:
// later calls return the same object with its error set and do not try again, so callers should
// check error before using dovecot.
SharedMailServers& shared_mail_servers() {
  static SharedMailServers* servers = [] {
    // Held by a plain pointer that is never deleted, so the object is still alive when the exit
    // handler below reaches for it.
    auto* made = new SharedMailServers();
    char pattern[] = "/tmp/nivora-dovecot-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array. It
    // creates the folder for its owner only, and the mode is then widened so that the unprivileged
    // accounts Dovecot runs under can pass through.
    made->folder = ::mkdtemp(pattern);
    ::chmod(made->folder.c_str(), 0755);
    auto certificates = fake::make_test_certificates(made->folder);
    if (!certificates) {
      made->error = certificates.error();
      return made;
    }
    made->certificates = *certificates;
    ::chmod(made->certificates.server_key.c_str(), 0644);
    // Has to come before Dovecot::start, because start itself logs in over TLS and needs the test
    // CA to be accepted.
    trust_test_ca(made->certificates);
    auto started = Dovecot::start(made->folder / "dovecot", made->certificates, {kAnna, kBoris, kOlga});
    if (!started) {
      made->error = started.error();
      return made;
    }
    made->dovecot = std::move(*started);
    // The server and its folder go when the test program ends.
    std::atexit([] {
      auto& shared = shared_mail_servers();
      // Stop the server before deleting, as it keeps its mail, state and log under this folder.
      // The error_code form of remove_all then reports failure without throwing out of an exit
      // handler.
      shared.dovecot.reset();
      std::error_code ec;
      fs::remove_all(shared.folder, ec);
    });
    return made;
  }();
  return *servers;
}

// Works through the process environment, replacing values already set. OpenSSL takes its default
// CA file and folder from these two variables, and the folder named here is meant not to exist, so
// that only the test CA counts.
void trust_test_ca(const fake::TestCertificates& certificates) {
  ::setenv("SSL_CERT_FILE", certificates.ca_certificate.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent-nivora-test-certs", 1);
}

// Prepares folders and accounts, writes the password file and the configuration, spawns the
// server, then waits in two stages: first for the port, then for a working login. A returned
// server is therefore ready for use.
std::expected<std::unique_ptr<Dovecot>, std::string> Dovecot::start(const fs::path& folder,
                                                                    const fake::TestCertificates& certificates,
                                                                    const std::vector<MailUser>& users) {
  std::error_code ec;
  for (const char* sub : {"run", "state", "mail", "home"}) fs::create_directories(folder / sub, ec);
  // Mail runs as an unprivileged user: nobody when the tests run as root, else the caller.
  std::string mail_user, mail_group, login_user;
  if (::geteuid() == 0) {
    mail_user = "nobody";
    mail_group = "nogroup";
    login_user = "dovenull";
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) return std::unexpected(std::string("no nobody/nogroup"));
    // Only the folders that mail processes write to change owner; run and state stay with root,
    // who starts the server.
    for (const char* sub : {"mail", "home"}) {
      if (::chown((folder / sub).c_str(), nobody->pw_uid, nogroup->gr_gid) != 0)
        return std::unexpected(std::string("chown"));
    }
  } else {
    // Without root the server cannot switch accounts, so the caller's own user and group fill all
    // the roles.
    const passwd* me = ::getpwuid(::geteuid());
    const group* mine = ::getgrgid(::getegid());
    if (me == nullptr || mine == nullptr) return std::unexpected(std::string("no user"));
    mail_user = me->pw_name;
    mail_group = mine->gr_name;
    login_user = me->pw_name;
  }
  {
    // One line per user, such as olga:{PLAIN}pw. The enclosing block closes the stream, so the
    // file is complete on disk before the server starts.
    std::ofstream passwd(folder / "passwd");
    for (const auto& user : users) passwd << user.name << ":{PLAIN}" << user.password << "\n";
  }
  auto dovecot = std::unique_ptr<Dovecot>(new Dovecot());
  // Chosen before the configuration is written, since the port goes into both the instance name
  // and the imaps listener.
  dovecot->port_ = free_loopback_port();
  const std::string base = folder.string();
  std::ofstream conf(folder / "dovecot.conf");
  // Port 0 switches the plain imap listener off, leaving TLS on the chosen port. The empty chroot
  // settings matter for runs without root, where chroot is not permitted. %u becomes the user
  // name, giving each user a separate maildir and home. The mailbox names are written here in
  // UTF-8 but travel over IMAP in modified UTF-7, which is why messages() decodes the server's
  // list.
  conf << "base_dir = " << base << "/run\n"
       << "state_dir = " << base << "/state\n"
       << "log_path = " << base << "/dovecot.log\n"
       << "instance_name = nivora-test-" << dovecot->port_ << "\n"
       << "protocols = imap\nlisten = 127.0.0.1\nssl = required\n"
       << "ssl_cert = <" << certificates.server_certificate.string() << "\n"
       << "ssl_key = <" << certificates.server_key.string() << "\n"
       << "first_valid_uid = 1\nmail_uid = " << mail_user << "\nmail_gid = " << mail_group << "\n"
       << "default_login_user = " << login_user << "\ndefault_internal_user = " << login_user << "\n"
       << "mail_location = maildir:" << base << "/mail/%u\n"
       << "auth_mechanisms = plain login xoauth2\ndisable_plaintext_auth = no\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << base << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << mail_user << " gid=" << mail_group << " home=" << base
       << "/home/%u\n}\n"
       << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
       << "  inet_listener imaps {\n    port = " << dovecot->port_ << "\n    ssl = yes\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n"
       << "  mailbox Черновики {\n    special_use = \\Drafts\n    auto = create\n  }\n"
       << "  mailbox Отправленные {\n    special_use = \\Sent\n    auto = create\n  }\n"
       << "  mailbox Корзина {\n    special_use = \\Trash\n    auto = create\n  }\n"
       << "  mailbox Архив {\n    auto = create\n  }\n"
       << "}\n";
  // Flushes the configuration to disk before the child process reads it.
  conf.close();
  tools::ChildSpec spec;
  // -F keeps Dovecot in the foreground, so the spawned child stays the master process and the
  // destructor can stop it.
  spec.argv = {"dovecot", "-F", "-c", (folder / "dovecot.conf").string()};
  spec.capture_output = false;
  auto child = tools::ChildProcess::spawn(spec);
  if (!child) return std::unexpected("dovecot: " + child.error());
  // From here on the destructor owns the process, so each error return below also kills the
  // server.
  dovecot->process_ = std::move(*child);
  // The wait for an early exit doubles as the pause between probes: 200 rounds of 50 ms give about
  // 10 seconds. If the server dies, for instance over a bad setting, the loop ends at once with
  // its log as the error.
  for (int i = 0; i < 200 && !port_open(dovecot->port_); ++i) {
    if (dovecot->process_->wait_exit_for(std::chrono::milliseconds(50))) {
      std::ifstream log(folder / "dovecot.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return std::unexpected("dovecot exited: " + text);
    }
  }
  if (!port_open(dovecot->port_)) return std::unexpected(std::string("dovecot did not listen"));
  // Its authentication process starts on the first login and refuses for a moment meanwhile.
  std::string last_error;
  // Up to 100 tries with 100 ms between them, using the first user only. With no users there is
  // nobody to log in as, and an open port is enough.
  for (int attempt = 0; attempt < 100 && !users.empty(); ++attempt) {
    auto client = login(dovecot->port_, users.front());
    if (client) {
      (void)(*client)->logout();
      return dovecot;
    }
    last_error = client.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!users.empty()) return std::unexpected("dovecot refused the first login: " + last_error);
  return dovecot;
}

// Waiting after the kill reaps the process, so it is gone before the caller removes its folder.
// process_ is empty when start failed before the spawn.
Dovecot::~Dovecot() {
  if (process_) {
    process_->kill_tree();
    (void)process_->wait();
  }
}

// Stores a message over a connection of its own and returns the UID the server gave it. The folder
// must already be in wire form, unlike in messages(), which takes the display name.
std::expected<std::uint32_t, std::string> Dovecot::append(const MailUser& user, const std::string& folder_wire,
                                                          const std::string& message, const std::string& flags) {
  auto client = login(port_, user);
  if (!client) return std::unexpected(client.error());
  auto quoted = mail::quote_imap_string(folder_wire);
  auto code = (*client)->append(*quoted, flags, message);
  if (!code) return std::unexpected(code.error().text);
  (void)(*client)->logout();
  // "APPENDUID <validity> <uid>"
  const auto last = code->rfind(' ');
  // For "APPENDUID 1700000000 5" the text after the last space is 5, the new UID.
  return static_cast<std::uint32_t>(std::stoul(code->substr(last + 1)));
}

std::expected<std::vector<Dovecot::Stored>, std::string> Dovecot::messages(const MailUser& user,
                                                                           const std::string& folder_name) {
  auto client = login(port_, user);
  if (!client) return std::unexpected(client.error());
  // The folder by its display name: its wire name comes from the server's list.
  std::string wire = folder_name;
  // A reply such as LIST (\HasNoChildren) "/" INBOX puts the name in the fourth value, index 3. If
  // nothing matches, the name is used as given.
  if (auto listed = (*client)->command("LIST \"\" \"*\"")) {
    for (const auto& response : *listed) {
      if (response.values.size() >= 4 && mail::decode_modified_utf7(response.values[3].text) == folder_name) {
        wire = response.values[3].text;
      }
    }
  }
  auto selected = (*client)->command("SELECT " + *mail::quote_imap_string(wire));
  if (!selected) return std::unexpected(selected.error().text);
  // BODY.PEEK[] reads the whole message without setting \Seen, so looking does not alter the flags
  // being reported. The server labels the result BODY[], the name matched below.
  auto fetched = (*client)->command("UID FETCH 1:* (UID FLAGS BODY.PEEK[])");
  if (!fetched) return std::unexpected(fetched.error().text);
  std::vector<Stored> out;
  for (const auto& response : *fetched) {
    // A reply like "1 FETCH (UID 7 ...)" carries its data as a list in the third value; other
    // untagged replies are skipped.
    if (response.values.size() < 3 || !response.values[2].is_list()) continue;
    Stored stored;
    const auto& items = response.values[2].items;
    // Items alternate between name and value, hence steps of two. Matching by name means the
    // server may send them in any order.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].is_atom("UID")) stored.uid = static_cast<std::uint32_t>(std::stoul(items[i + 1].text));
      if (items[i].is_atom("FLAGS")) {
        // Each flag is followed by a space, so two flags give "\Seen \Flagged " with a trailing
        // one.
        for (const auto& flag : items[i + 1].items) stored.flags += flag.text + " ";
      }
      if (items[i].is_atom("BODY[]")) stored.bytes = items[i + 1].text;
    }
    out.push_back(std::move(stored));
  }
  (void)(*client)->logout();
  return out;
}

// options_ is set before the server exists, because the callback reads it. The callback also holds
// this, so the sink must stay at one address while the server lives.
SmtpSink::SmtpSink(const fake::TestCertificates& certificates, SinkOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<TlsServer>(certificates.server_certificate, certificates.server_key,
                                        [this](TlsPeer& peer) { converse(peer); });
}

// Returns a copy made under the lock, so a test can examine it while further messages arrive.
std::vector<SinkMessage> SmtpSink::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Handles one connection until QUIT or until no more lines come. The message and login state are
// local to the connection; only received_ is shared and needs the mutex.
void SmtpSink::converse(TlsPeer& peer) {
  peer.write("220 sink.test ESMTP ready\r\n");
  SinkMessage message;
  bool authenticated = false;
  while (auto line = peer.read_line()) {
    // The upper-case copy is for recognising commands in any letter case. Values are cut from the
    // original line, since base64 and addresses must keep their case.
    std::string upper = *line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("EHLO")) {
      std::string reply = "250-sink.test\r\n";
      // With no mechanisms configured the AUTH line is left out altogether. A hyphen after 250
      // marks a reply that continues; the last line has a space.
      if (!options_.mechanisms.empty()) {
        reply += "250-AUTH";
        for (const auto& mechanism : options_.mechanisms) reply += " " + mechanism;
        reply += "\r\n";
      }
      peer.write(reply + "250 8BITMIME\r\n");
    } else if (upper.starts_with("AUTH ")) {
      // A scripted reply answers every AUTH command without checking credentials and leaves
      // authenticated unchanged.
      if (options_.auth_reply) {
        peer.write(*options_.auth_reply + "\r\n");
        continue;
      }
      std::string user, password;
      if (upper.starts_with("AUTH PLAIN ")) {
        // 11 is the length of "AUTH PLAIN ". The token is an identity, a zero byte, the user, a
        // zero byte and the password. With an empty identity and user olga the zero bytes sit at 0
        // and 5, so the user is 4 characters from 1 and the password starts at 6.
        const std::string token = base::base64_decode_lenient(line->substr(11));
        const auto first = token.find('\0');
        const auto second = token.find('\0', first + 1);
        user = token.substr(first + 1, second - first - 1);
        password = token.substr(second + 1);
        message.auth = "PLAIN " + user;
      } else if (upper == "AUTH LOGIN") {
        peer.write("334 VXNlcm5hbWU6\r\n");
        user = base::base64_decode_lenient(peer.read_line().value_or(""));
        peer.write("334 UGFzc3dvcmQ6\r\n");
        password = base::base64_decode_lenient(peer.read_line().value_or(""));
        message.auth = "LOGIN " + user;
      } else if (upper.starts_with("AUTH XOAUTH2 ")) {
        const std::string token = base::base64_decode_lenient(line->substr(13));
        // Fields end with byte 1. In user=olga^Aauth=Bearer tok^A^A, where ^A is that byte, the
        // user runs from 5 to 9 and the token from 22 to 25. The bearer token is then compared
        // with the configured password.
        const auto start = token.find("user=") + 5;
        user = token.substr(start, token.find('\x01') - start);
        const auto bearer = token.find("auth=Bearer ") + 12;
        password = token.substr(bearer, token.find('\x01', bearer) - bearer);
        message.auth = "XOAUTH2 " + user;
      }
      if (user == options_.user && password == options_.password) {
        authenticated = true;
        peer.write("235 2.7.0 Authentication successful\r\n");
      } else {
        peer.write("535 5.7.8 Authentication credentials invalid\r\n");
      }
    } else if (upper.starts_with("MAIL FROM:")) {
      if (!authenticated) {
        peer.write("530 5.7.0 Authentication required\r\n");
        continue;
      }
      // Keeps everything after the colon as sent, angle brackets and parameters included.
      message.mail_from = line->substr(10);
      peer.write("250 OK\r\n");
    } else if (upper.starts_with("RCPT TO:")) {
      message.rcpt_to.push_back(line->substr(8));
      peer.write("250 OK\r\n");
    } else if (upper == "DATA") {
      peer.write("354 go ahead\r\n");
      std::string data;
      while (auto body = peer.read_line()) {
        // A lone dot ends the message. Clients double a leading dot in the text, so "..x" arrives
        // for ".x" and one dot is taken off. Line ends are put back because read_line drops them.
        if (*body == ".") break;
        std::string_view text = *body;
        if (text.starts_with(".")) text.remove_prefix(1);
        data.append(text);
        data += "\r\n";
      }
      message.data = std::move(data);
      {
        // Recorded before the 250 reply goes out, so a client that has seen the reply will find
        // the message in received(). The block releases the lock before the network write.
        std::lock_guard lock(mutex_);
        received_.push_back(message);
      }
      peer.write("250 2.0.0 queued\r\n");
    } else if (upper == "QUIT") {
      peer.write("221 bye\r\n");
      return;
    } else {
      peer.write("502 unknown\r\n");
    }
  }
}

}  // namespace nivora::test
