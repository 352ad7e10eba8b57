// Random mutations of IMAP server responses fed to the response reader and parser. It must never
// crash, hang or keep more than its caps allow. `nivora_imap_fuzz N [seed]` runs N mutations.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "src/integrations/mail/engine/imap_commands.hpp"
#include "src/integrations/mail/net/imap_response.hpp"

namespace {

// Mutates well-formed IMAP responses and parses them under small limits, failing the run when a
// parsed value exceeds its cap. The seeds are taken in turn, and one random generator serves the
// whole run, so the same count and seed repeat the same inputs. A crash or a hang shows by itself;
// exceeded caps are looked for after each parse and end the program with 1.
const std::vector<std::string> kSeeds = {
    "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n",
    "* LIST (\\HasNoChildren \\Drafts) \"/\" &BCcENQRABD0EPgQyBDgEOgQ4-\r\n* LIST () \"/\" {5}\r\nINBOX\r\nA1 OK "
    "done\r\n",
    "* 3 FETCH (UID 9 FLAGS (\\Seen \\Flagged) INTERNALDATE \"02-Oct-2024 10:00:00 +0300\" RFC822.SIZE 120 "
    "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 12 1 NIL NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 20 NIL (\"attachment\" (\"filename\" \"a.pdf\")) "
    "NIL NIL) "
    "\"mixed\" (\"boundary\" \"b\") NIL NIL NIL) BODY[HEADER.FIELDS (SUBJECT FROM)] {24}\r\nSubject: hi\r\nFrom: "
    "a@b\r\n\r\n)\r\n",
    "* SEARCH 5 3 9\r\n* STATUS \"INBOX\" (MESSAGES 3 UNSEEN 1)\r\nA2 OK [APPENDUID 7 42] done\r\n",
    "+ dGVzdA==\r\nA3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
    "* 1 FETCH (UID 1 BODY[] {11}\r\nhello world)\r\n* BYE going\r\n",
};

// The bytes that matter to the parser (the array's last element is its terminating NUL).
constexpr char kSpecials[] = "(){}[]\"\\ \r\n*+0";

// Applies one to four random edits, each to the result of the one before.
std::string mutate(std::string text, std::mt19937& random) {
  std::uniform_int_distribution<int> kind(0, 7);
  const int rounds = 1 + static_cast<int>(random() % 4);
  for (int r = 0; r < rounds; ++r) {
    // Below the size, or 0 for empty text, so the insert, resize and substr calls below stay in
    // range.
    const std::size_t at = text.empty() ? 0 : random() % text.size();
    switch (kind(random)) {
      case 0:
        if (!text.empty()) text[at] = static_cast<char>(random() & 0xFF);
        break;
      case 1:
        text.insert(at, 1, kSpecials[random() % (sizeof kSpecials - 1)]);
        break;
      case 2:
        // erase stops at the end of the text when fewer bytes remain.
        if (!text.empty()) text.erase(at, 1 + random() % 8);
        break;
      case 3:
        // Announces a literal of up to 199,999,999 bytes that does not follow, mostly far above
        // max_literal.
        text.insert(at, "{" + std::to_string(random() % 200000000) + "}\r\n");
        break;
      case 4:
        // An offset of 0 empties the text, hence the empty checks in the other edits.
        text.resize(at);
        break;
      case 5:
        // Up to 63 open lists, against a max_depth of 16.
        text.insert(at, std::string(random() % 64, '('));
        break;
      case 6:
        text += text.substr(at);
        break;
      default:
        // Opens a quoted string without closing it.
        text.insert(at, "\"" + std::string(random() % 40, 'x'));
        break;
    }
  }
  return text;
}

// Counts the value itself and everything nested in it: a list of two atoms gives 3.
std::size_t count_values(const nivora::mail::ImapValue& value) {
  std::size_t count = 1;
  for (const auto& item : value.items) count += count_values(item);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 1000;
  std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 20241002u);
  // Low caps, so that short mutated inputs can reach them.
  nivora::mail::ResponseLimits limits;
  limits.max_line = 4096;
  limits.max_literal = 1 << 16;
  limits.max_total = 1 << 18;
  limits.max_depth = 16;
  limits.max_values = 5000;
  std::size_t parsed = 0;
  for (long i = 0; i < iterations; ++i) {
    const std::string input = mutate(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()], random);
    for (const auto& response : nivora::mail::parse_all_responses(input, limits)) {
      // A refused response is a valid outcome for broken input.
      if (!response) continue;
      ++parsed;
      std::size_t values = 0;
      for (const auto& value : response->values) {
        values += count_values(value);
        // 65,536 + 4,096 = 69,632 bytes at most.
        if (value.text.size() > limits.max_literal + limits.max_line) {
          std::fprintf(stderr, "value past its cap at iteration %ld\n", i);
          return 1;
        }
        (void)nivora::mail::parse_body_structure(value);
      }
      // The cap applies to one response, nested values included, so the count restarts with each.
      if (values > limits.max_values) {
        std::fprintf(stderr, "more values than the cap at iteration %ld\n", i);
        return 1;
      }
    }
    (void)nivora::mail::decode_modified_utf7(input.substr(0, 64));
    (void)nivora::mail::internal_date_rfc3339(input.substr(0, 40));
  }
  std::printf("imap fuzz: %ld inputs, %zu responses parsed\n", iterations, parsed);
  return 0;
}
