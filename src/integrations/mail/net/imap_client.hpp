// A small IMAP4rev1 client over one byte stream: greeting, LOGIN, AUTHENTICATE, commands with
// literals, APPEND and LOGOUT. A client whose stream failed or fell out of step is broken for good.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/integrations/mail/net/imap_response.hpp"
#include "src/integrations/mail/net/mail_stream.hpp"

namespace nivora::mail {

// The text of a failed command: the server's "NO [CODE] text" / "BAD ..." for a refusal, the
// system's text with "(os error N)" for a transport failure, "Connection ..." for a closed connection.
struct ImapError {
  std::string text;
};

// One part of a command line: plain text, or a string sent as a synchronizing literal.
struct CommandPart {
  std::string text;
  bool literal = false;
};

class ImapClient {
 public:
  ImapClient(std::unique_ptr<ByteStream> stream, ResponseLimits limits = {});

  [[nodiscard]] std::expected<void, ImapError> read_greeting();
  [[nodiscard]] std::expected<void, ImapError> login(std::string_view user, std::string_view password);
  // The responder gets each decoded challenge and answers the text the client sends in base64.
  using Responder = std::function<std::string(std::string_view challenge)>;
  [[nodiscard]] std::expected<void, ImapError> authenticate(std::string_view mechanism, const Responder& respond);
  [[nodiscard]] std::expected<void, ImapError> logout();

  // Sends "<tag> <line>" and returns the untagged responses up to the tagged OK.
  [[nodiscard]] std::expected<std::vector<ImapResponse>, ImapError> command(std::string_view line);
  [[nodiscard]] std::expected<std::vector<ImapResponse>, ImapError> command(const std::vector<CommandPart>& parts);
  // The same for one line, running `while_waiting` once the command is out and before its reply is read,
  // so that work of the caller's own overlaps the server's.
  [[nodiscard]] std::expected<std::vector<ImapResponse>, ImapError> command(std::string_view line,
                                                                            const std::function<void()>& while_waiting);

  // The same for one line, `literal_reader` working on each large literal of the reply while it is
  // received (a whole message is parsed as it arrives instead of after).
  [[nodiscard]] std::expected<std::vector<ImapResponse>, ImapError> command_reading_literals(
      std::string_view line, const LiteralReader& literal_reader);

  // APPEND with a synchronizing literal; the message bytes go out only after the server's "+".
  // Returns the tagged OK's response code (APPENDUID lives there).
  [[nodiscard]] std::expected<std::string, ImapError> append(std::string_view quoted_mailbox, std::string_view flags,
                                                             std::string_view message);

  [[nodiscard]] bool broken() const { return broken_; }
  [[nodiscard]] const ResponseLimits& limits() const { return limits_; }

 private:
  struct Completion {
    std::vector<ImapResponse> untagged;
    std::string code;
  };
  [[nodiscard]] std::string next_tag();
  [[nodiscard]] std::expected<ImapResponse, ImapError> read_response();
  [[nodiscard]] std::expected<void, ImapError> send(std::string_view bytes);
  // Reads until the tagged completion of `tag`; NO and BAD become errors.
  [[nodiscard]] std::expected<Completion, ImapError> finish(const std::string& tag,
                                                            std::vector<ImapResponse> untagged = {});
  // Reads until a "+" continuation (untagged responses kept); a tagged completion first is an error.
  [[nodiscard]] std::expected<ImapResponse, ImapError> await_continuation(const std::string& tag,
                                                                          std::vector<ImapResponse>& untagged);
  [[nodiscard]] ImapError fail(std::string text);

  std::unique_ptr<ByteStream> stream_;
  BufferedReader reader_;
  ResponseLimits limits_;
  const LiteralReader* literal_reader_ = nullptr;  // set only inside command_reading_literals
  std::uint32_t counter_ = 0;
  bool broken_ = false;
};

// A quoted IMAP string: backslashes and double quotes escaped. Fails for CR or LF.
[[nodiscard]] std::expected<std::string, std::string> quote_imap_string(std::string_view text);
// A login argument as one part: quoted when it is plain ASCII without CR, LF or NUL, a literal otherwise.
[[nodiscard]] CommandPart login_argument(std::string_view text);

}  // namespace nivora::mail
