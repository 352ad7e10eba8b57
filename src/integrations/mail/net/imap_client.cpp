// The IMAP client: tags, completions, literals and the SASL exchange.
#include "src/integrations/mail/net/imap_client.hpp"

#include "base/base64.hpp"

namespace nivora::mail {

// Turns calls into tagged command lines on a byte stream and matches the replies back to them, one
// command at a time. A method takes a fresh tag, writes through send() and reads responses until
// the completion with that tag arrives. Errors come in two kinds: those built by fail() set
// broken_, after which send() and read_response() refuse to work, while a NO or BAD leaves the
// connection usable. The greeting has to be read before the first command, or that command would
// collect it as one of its own untagged responses.
std::expected<std::string, std::string> quote_imap_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n') return std::unexpected(std::string("CR or LF in a quoted string"));
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

CommandPart login_argument(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\r' || byte == '\n' || byte >= 0x80) return CommandPart{std::string(text), true};
  }
  // The loop has already sent CR and LF down the literal path, so the quoting can't fail here and
  // its result is dereferenced unchecked. An empty text takes this path too and becomes a pair of
  // quotes.
  return CommandPart{*quote_imap_string(text), false};
}

// The stream must not be null, as reader_ is bound to *stream_ at once. This relies on stream_
// being declared before reader_ in the class, which makes it the first to be initialized.
ImapClient::ImapClient(std::unique_ptr<ByteStream> stream, ResponseLimits limits)
    : stream_(std::move(stream)), reader_(*stream_), limits_(limits) {}

// Breaks the connection as well as building the error, so a plain refusal by the server must not
// go through here.
ImapError ImapClient::fail(std::string text) {
  broken_ = true;
  return ImapError{std::move(text)};
}

std::string ImapClient::next_tag() {
  return "A" + std::to_string(++counter_);
}

std::expected<void, ImapError> ImapClient::send(std::string_view bytes) {
  if (broken_) return std::unexpected(ImapError{"Connection is out of step and was dropped"});
  if (auto written = stream_->write_all(bytes); !written) return std::unexpected(fail(written.error()));
  return {};
}

std::expected<ImapResponse, ImapError> ImapClient::read_response() {
  if (broken_) return std::unexpected(ImapError{"Connection is out of step and was dropped"});
  auto raw = read_raw_response(reader_, limits_, literal_reader_);
  if (!raw) return std::unexpected(fail(raw.error()));
  auto parsed = parse_response(std::move(*raw), limits_);
  // A response that can't be parsed breaks the client just as a failed read does, since it may
  // have been the completion a command is waiting for.
  if (!parsed) return std::unexpected(fail(parsed.error()));
  return std::move(*parsed);
}

std::expected<void, ImapError> ImapClient::read_greeting() {
  auto greeting = read_response();
  if (!greeting) return std::unexpected(greeting.error());
  // PREAUTH means the session is already authenticated. It counts as success, and the caller isn't
  // told which of the two came.
  if (greeting->type != ImapResponse::Type::untagged || (greeting->status != "OK" && greeting->status != "PREAUTH")) {
    return std::unexpected(fail("unexpected greeting: " + greeting->status + " " + greeting->text));
  }
  return {};
}

std::expected<ImapClient::Completion, ImapError> ImapClient::finish(const std::string& tag,
                                                                    std::vector<ImapResponse> untagged) {
  while (true) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (response->type == ImapResponse::Type::tagged) {
      // Only one command is open at a time, so a foreign tag means that commands and replies no
      // longer line up.
      if (response->tag != tag) return std::unexpected(fail("response error: unexpected tag " + response->tag));
      if (response->status == "OK") return Completion{std::move(untagged), std::move(response->code)};
      std::string text = response->status;
      if (!response->code.empty()) text += " [" + response->code + "]";
      if (!response->text.empty()) text += " " + response->text;
      // The refusal has been read to its end, so broken_ stays false and another command can
      // follow. The untagged responses gathered so far are dropped.
      return std::unexpected(ImapError{std::move(text)});
    }
    if (response->type == ImapResponse::Type::continuation) {
      return std::unexpected(fail("response error: unexpected continuation"));
    }
    untagged.push_back(std::move(*response));
  }
}

std::expected<ImapResponse, ImapError> ImapClient::await_continuation(const std::string& tag,
                                                                      std::vector<ImapResponse>& untagged) {
  while (true) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (response->type == ImapResponse::Type::continuation) return std::move(*response);
    if (response->type == ImapResponse::Type::tagged) {
      if (response->tag != tag) return std::unexpected(fail("response error: unexpected tag " + response->tag));
      std::string text = response->status;
      if (!response->code.empty()) text += " [" + response->code + "]";
      if (!response->text.empty()) text += " " + response->text;
      // An OK still fails the call: the server closed the command without asking for the literal,
      // which was therefore never sent.
      if (response->status == "OK") text = "response error: completed without continuation";
      return std::unexpected(ImapError{std::move(text)});
    }
    untagged.push_back(std::move(*response));
  }
}

std::expected<std::vector<ImapResponse>, ImapError> ImapClient::command(std::string_view line) {
  return command(std::vector<CommandPart>{CommandPart{std::string(line), false}});
}

// Text piles up in pending until a literal forces a write. A first command with a quoted user and
// a four-byte password literal writes A1 LOGIN "bob" {4} and CRLF, waits for the "+", then writes
// the four bytes and the final CRLF together. The announced size counts bytes, not characters.
std::expected<std::vector<ImapResponse>, ImapError> ImapClient::command(const std::vector<CommandPart>& parts) {
  const std::string tag = next_tag();
  std::string pending = tag + " ";
  std::vector<ImapResponse> untagged;
  for (const auto& part : parts) {
    if (!part.literal) {
      pending += part.text;
      continue;
    }
    pending += "{" + std::to_string(part.text.size()) + "}\r\n";
    if (auto sent = send(pending); !sent) return std::unexpected(sent.error());
    pending.clear();
    if (auto go = await_continuation(tag, untagged); !go) return std::unexpected(go.error());
    pending = part.text;
  }
  pending += "\r\n";
  if (auto sent = send(pending); !sent) return std::unexpected(sent.error());
  auto done = finish(tag, std::move(untagged));
  if (!done) return std::unexpected(done.error());
  return std::move(done->untagged);
}

std::expected<std::vector<ImapResponse>, ImapError> ImapClient::command(std::string_view line,
                                                                        const std::function<void()>& while_waiting) {
  const std::string tag = next_tag();
  std::string text = tag + " ";
  text += line;
  text += "\r\n";
  if (auto sent = send(text); !sent) return std::unexpected(sent.error());
  // The callback must not run commands on this client: a nested A2 would read the completion of
  // the outer A1, fail on the tag and break the connection.
  if (while_waiting) while_waiting();
  auto done = finish(tag);
  if (!done) return std::unexpected(done.error());
  return std::move(done->untagged);
}

std::expected<std::vector<ImapResponse>, ImapError> ImapClient::command_reading_literals(
    std::string_view line, const LiteralReader& literal_reader) {
  // The destructor clears the slot on every way out, so a later command can't follow a pointer to
  // a reader that no longer exists.
  struct Scope {
    const LiteralReader*& slot;
    ~Scope() { slot = nullptr; }
  } scope{literal_reader_};
  literal_reader_ = &literal_reader;
  return command(line);
}

std::expected<void, ImapError> ImapClient::login(std::string_view user, std::string_view password) {
  auto done =
      command({CommandPart{"LOGIN ", false}, login_argument(user), CommandPart{" ", false}, login_argument(password)});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, ImapError> ImapClient::authenticate(std::string_view mechanism, const Responder& respond) {
  const std::string tag = next_tag();
  if (auto sent = send(tag + " AUTHENTICATE " + std::string(mechanism) + "\r\n"); !sent) {
    return std::unexpected(sent.error());
  }
  while (true) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (response->type == ImapResponse::Type::continuation) {
      // Each "+" is one round of the exchange, and the server decides how many there are. An empty
      // answer goes out as a bare CRLF.
      if (auto sent = send(base::base64_encode(respond(base::base64_decode_lenient(response->text))) + "\r\n"); !sent) {
        return std::unexpected(sent.error());
      }
      continue;
    }
    if (response->type == ImapResponse::Type::untagged) continue;
    if (response->tag != tag) return std::unexpected(fail("response error: unexpected tag " + response->tag));
    if (response->status == "OK") return {};
    std::string text = response->status;
    if (!response->code.empty()) text += " [" + response->code + "]";
    if (!response->text.empty()) text += " " + response->text;
    return std::unexpected(ImapError{std::move(text)});
  }
}

std::expected<void, ImapError> ImapClient::logout() {
  auto done = command("LOGOUT");
  broken_ = true;  // nothing may follow a logout
  if (!done) return std::unexpected(done.error());
  return {};
}

// The mailbox and flags go into the line as they are, so the mailbox must already be quoted and
// the flags come without their parentheses.
std::expected<std::string, ImapError> ImapClient::append(std::string_view quoted_mailbox, std::string_view flags,
                                                         std::string_view message) {
  const std::string tag = next_tag();
  std::vector<ImapResponse> untagged;
  if (auto sent = send(tag + " APPEND " + std::string(quoted_mailbox) + " (" + std::string(flags) + ") {" +
                       std::to_string(message.size()) + "}\r\n");
      !sent) {
    return std::unexpected(sent.error());
  }
  if (auto go = await_continuation(tag, untagged); !go) return std::unexpected(go.error());
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  // This CRLF ends the command and isn't part of the announced size; without it the server would
  // keep waiting for the rest of the line.
  if (auto sent = send("\r\n"); !sent) return std::unexpected(sent.error());
  auto done = finish(tag, std::move(untagged));
  if (!done) return std::unexpected(done.error());
  return std::move(done->code);
}

}  // namespace nivora::mail
