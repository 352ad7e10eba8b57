// SMTP over implicit TLS with the error descriptions the mail engine words its texts from.
#include "src/integrations/mail/net/smtp_client.hpp"

#include <algorithm>
#include <memory>

#include "base/base64.hpp"
#include "src/integrations/mail/net/imap_client.hpp"
#include "src/integrations/mail/net/mail_stream.hpp"

namespace nivora::mail {

namespace {

// One server reply. `lines` holds the text of each line without code and separator; a `code` of 0
// means that no line has been read yet, which `read_reply` relies on.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += " ";
      out += line;
    }
    return out;
  }
};

// Sorts stream errors by their first word. A timeout arrives as "Connection timed out (os error
// 110)" and so counts as a connection error like a close, while "Broken pipe (os error 32)"
// becomes a network error.
SmtpFailure io_failure(const std::string& error) {
  if (error.starts_with("Connection")) return SmtpFailure{"Connection error: " + error};
  return SmtpFailure{"network error: " + error};
}

class Session {
 public:
  explicit Session(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)), reader_(*stream_) {}

  // Collects lines until one has a space, or nothing, after its code: "250-SIZE" then "250 AUTH
  // PLAIN" gives code 250 with two lines. Every line must repeat the first code.
  std::expected<Reply, SmtpFailure> read_reply() {
    Reply reply;
    while (true) {
      auto line = reader_.read_line(64 * 1024);
      if (!line) return std::unexpected(io_failure(line.error()));
      // Three digits are required up front, so `std::stoi` below can neither throw nor see a sign.
      if (line->size() < 3 ||
          !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(SmtpFailure{"response error"});
      }
      const int code = std::stoi(line->substr(0, 3));
      if (reply.code != 0 && code != reply.code) return std::unexpected(SmtpFailure{"response error"});
      reply.code = code;
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      // The length is tested first, because a bare "250" has no fourth character to look at.
      if (line->size() == 3 || (*line)[3] == ' ') return reply;
      if ((*line)[3] != '-') return std::unexpected(SmtpFailure{"response error"});
    }
  }

  std::expected<void, SmtpFailure> write(std::string_view bytes) {
    if (auto written = stream_->write_all(bytes); !written) return std::unexpected(io_failure(written.error()));
    return {};
  }

  // Sends a line and expects a reply of class 2 or 3 (or exactly `want` when given).
  std::expected<Reply, SmtpFailure> exchange(std::string_view line, int want_class = 2) {
    if (auto sent = write(std::string(line) + "\r\n"); !sent) return std::unexpected(sent.error());
    return expect(want_class);
  }

  // Also used without a command before it: for the greeting and for the verdict after the message
  // body.
  std::expected<Reply, SmtpFailure> expect(int want_class) {
    auto reply = read_reply();
    if (!reply) return reply;
    // Only the first digit counts: 235 and 250 both satisfy class 2, 334 and 354 class 3.
    if (reply->code / 100 == want_class) return reply;
    return std::unexpected(rejection(*reply));
  }

  // Turns a reply into a failure; 5xx alone is marked permanent. A code outside 4xx and 5xx, such
  // as 354 where class 2 was wanted, has its text replaced by "response error: 354 ...".
  static SmtpFailure rejection(const Reply& reply) {
    const bool permanent = reply.code / 100 == 5;
    std::string text = (permanent ? "permanent error (" : "transient error (") + std::to_string(reply.code) + ")";
    if (!reply.lines.empty()) text += ": " + reply.text();
    if (reply.code / 100 != 4 && !permanent)
      text = "response error: " + std::to_string(reply.code) + " " + reply.text();
    return SmtpFailure{std::move(text), permanent};
  }

 private:
  // Must stay declared before `reader_`, which is built from a reference to the stream and keeps
  // it.
  std::unique_ptr<TlsStream> stream_;
  BufferedReader reader_;
};

// Gathers mechanism names in upper case, so that lookups can compare exactly: "auth plain login"
// yields PLAIN and LOGIN.
std::vector<std::string> announced_mechanisms(const Reply& ehlo) {
  std::vector<std::string> out;
  for (const auto& line : ehlo.lines) {
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!upper.starts_with("AUTH ") && !upper.starts_with("AUTH=")) continue;
    std::size_t pos = 5;
    while (pos < upper.size()) {
      // The last name has no space after it; `find` then gives `npos`, which is clamped to the
      // line's length. Repeated spaces give `end == pos` and add nothing.
      const auto end = std::min(upper.find(' ', pos), upper.size());
      if (end > pos) out.push_back(upper.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return out;
}

// A CR or LF would end the command line and let the rest pass as another command; an angle bracket
// would break the enclosing path. The unsigned cast keeps UTF-8 bytes, negative where `char` is
// signed, from counting as control characters.
bool safe_address(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

// Makes the body ready for DATA: line ends become CR LF, leading dots are doubled and the closing
// dot line is added. "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string smtp_dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // The receiver strips one leading dot; undoubled, a line holding only a dot would end the
    // message early.
    if (line_start && c == '.') out.push_back('.');
    if (c == '\n') {
      // The CR of a CR LF pair was already copied below, so only a bare LF gets one added.
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      line_start = true;
      continue;
    }
    if (c == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n')) {
      out += "\r\n";  // a lone CR is a line end on the wire too
      line_start = true;
      continue;
    }
    out.push_back(c);
    line_start = false;
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Runs the whole dialogue on a fresh connection and stops at the first failure; returning destroys
// the session, which closes the socket.
std::expected<void, SmtpFailure> smtp_send(const SmtpSettings& settings, std::string_view message,
                                           const SmtpEnvelope& envelope) {
  if (settings.host.empty() || settings.host.find_first_of(" \r\n\t/") != std::string::npos) {
    return std::unexpected(SmtpFailure{"internal client error: invalid host name", false, true});
  }
  ConnectOptions options{settings.timeout, settings.timeout};
  auto stream = TlsStream::open(settings.host, settings.port, options);
  if (!stream) {
    const auto& failure = stream.error();
    switch (failure.stage) {
      case OpenFailure::Stage::tls:
      case OpenFailure::Stage::roots:
        return std::unexpected(SmtpFailure{"tls error: " + failure.detail});
      case OpenFailure::Stage::resolve_empty:
        return std::unexpected(SmtpFailure{"Connection error: no address for " + settings.host});
      case OpenFailure::Stage::connect:
        return std::unexpected(SmtpFailure{"Connection error: " + failure.detail, false, false, true});
      default:
        return std::unexpected(SmtpFailure{"Connection error: " + failure.detail});
    }
  }
  Session session(std::move(*stream));
  if (auto greeting = session.expect(2); !greeting) return std::unexpected(greeting.error());
  auto ehlo = session.exchange("EHLO " + settings.helo_name);
  if (!ehlo) return std::unexpected(ehlo.error());

  const auto mechanisms = announced_mechanisms(*ehlo);
  auto has = [&](std::string_view name) {
    return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
  };
  if (settings.uses_password) {
    if (has("PLAIN")) {
      // The NULs are built by count, since a "\0" literal would be read as an empty C string.
      const std::string token = std::string(1, '\0') + settings.login + std::string(1, '\0') + settings.secret;
      if (auto done = session.exchange("AUTH PLAIN " + base::base64_encode(token)); !done)
        return std::unexpected(done.error());
    } else if (has("LOGIN")) {
      if (auto step = session.exchange("AUTH LOGIN", 3); !step) return std::unexpected(step.error());
      if (auto step = session.exchange(base::base64_encode(settings.login), 3); !step)
        return std::unexpected(step.error());
      if (auto done = session.exchange(base::base64_encode(settings.secret)); !done)
        return std::unexpected(done.error());
    } else {
      return std::unexpected(SmtpFailure{"internal client error: the server offers no PLAIN or LOGIN authentication"});
    }
  } else {
    if (!has("XOAUTH2")) {
      return std::unexpected(SmtpFailure{"internal client error: the server offers no XOAUTH2 authentication"});
    }
    // The literal is split after `\x01` because the "a" of "auth" is a hex digit and would join
    // the escape.
    const std::string token = "user=" + settings.login + "\x01" + "auth=Bearer " + settings.secret + "\x01\x01";
    // Written without `exchange`, which would turn a 334 into a failure before it could be
    // answered.
    if (auto sent = session.write("AUTH XOAUTH2 " + base::base64_encode(token) + "\r\n"); !sent)
      return std::unexpected(sent.error());
    auto reply = session.read_reply();
    if (!reply) return std::unexpected(reply.error());
    // A refused token comes as a 334 challenge with details; the empty answer lets the server end it.
    if (reply->code == 334) {
      if (auto sent = session.write("\r\n"); !sent) return std::unexpected(sent.error());
      reply = session.read_reply();
      if (!reply) return std::unexpected(reply.error());
    }
    if (reply->code / 100 != 2) return std::unexpected(Session::rejection(*reply));
  }

  if (!safe_address(envelope.from)) return std::unexpected(SmtpFailure{"internal client error: invalid sender"});
  if (auto done = session.exchange("MAIL FROM:<" + envelope.from + ">"); !done) return std::unexpected(done.error());
  // One refused recipient ends the send before DATA, so nobody gets the message.
  for (const auto& to : envelope.to) {
    if (!safe_address(to)) return std::unexpected(SmtpFailure{"internal client error: invalid recipient"});
    if (auto done = session.exchange("RCPT TO:<" + to + ">"); !done) return std::unexpected(done.error());
  }
  if (auto go = session.exchange("DATA", 3); !go) return std::unexpected(go.error());
  // The stuffed body brings its own final CR LF, so it is not sent through `exchange`, which would
  // add another.
  if (auto sent = session.write(smtp_dot_stuff(message)); !sent) return std::unexpected(sent.error());
  if (auto accepted = session.expect(2); !accepted) return std::unexpected(accepted.error());
  (void)session.exchange("QUIT");
  // The message was accepted before QUIT, so a failed QUIT is not reported; a caller might
  // otherwise send it twice.
  return {};
}

}  // namespace nivora::mail
