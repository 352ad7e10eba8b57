// Minisign keys and signatures made by Debian's minisign at test time, checked by our verifier.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "src/auto_update/minisign.hpp"
#include "src/conversations/attachments.hpp"
#include "tests/auto_update/update_fixture.hpp"

namespace nivora::auto_update {
namespace {

// Keys and signatures made by the real minisign program go through parsing and verification, first
// untouched in both signature formats, then with one thing wrong at a time. A test makes a key
// pair, signs bytes with it and hands the key text, signature and data to one check, which parses
// the key, parses the signature and verifies, in that order. Each signing reuses the same data and
// signature files under root, so a test keeps the returned text, not the file.
class MinisignTest : public lifecycle::LifecycleTest {
 protected:
  // -W leaves the secret key without a password, so neither this run nor a later signing waits at
  // a prompt. Each name has its own folder, which keeps two pairs of one test apart. The pair
  // holds the public key as text but the secret key as a path, the form -s takes.
  KeyPair make_key(const std::string& name) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    EXPECT_EQ(
        run_program({"minisign", "-G", "-W", "-p", (folder / "key.pub").string(), "-s", (folder / "key.sec").string()}),
        0);
    return KeyPair{read_text(folder / "key.pub"), folder / "key.sec"};
  }
  std::string sign(const KeyPair& pair, const std::string& bytes, const std::string& comment, bool legacy) {
    write_text(root / "data.bin", bytes);
    std::vector<std::string> args{"minisign", "-S",
                                  "-s",       pair.secret_key.string(),
                                  "-m",       (root / "data.bin").string(),
                                  "-x",       (root / "data.sig").string(),
                                  "-t",       comment};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run_program(args), 0);
    return read_text(root / "data.sig");
  }
  // The first stage that fails ends the check and its error comes back unchanged, so a test can
  // tell from the text which stage refused. Success carries the signature's trusted comment.
  std::expected<std::string, std::string> check(const std::string& key_text, const std::string& signature,
                                                const std::string& data) {
    auto parsed_key = parse_public_key(key_text);
    if (!parsed_key) return std::unexpected(parsed_key.error());
    auto parsed_signature = parse_signature(signature);
    if (!parsed_signature) return std::unexpected(parsed_signature.error());
    return verify_minisign(*parsed_key, *parsed_signature, data);
  }
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesHold) {
  const KeyPair pair = make_key("k");
  // Ten bytes of Cyrillic, a newline and 100000 letters: 100011 bytes, with non-ASCII text among
  // them.
  const std::string data = "пакет\n" + std::string(100000, 'z');
  for (const bool legacy : {false, true}) {
    const std::string signature = sign(pair, data, "file:p.tar.gz\tversion:1.7.0", legacy);
    // minisign prehashes unless -l asks for the legacy form, so the parsed flag is the opposite of
    // legacy.
    EXPECT_EQ(parse_signature(signature)->prehashed, !legacy);
    auto comment = check(pair.public_key, signature, data);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "file:p.tar.gz\tversion:1.7.0");
    // The configuration's form of the key and the manifest's base64 form of the signature.
    auto wrapped = check(base::base64_encode(pair.public_key), base::base64_encode(signature), data);
    ASSERT_TRUE(wrapped) << wrapped.error();
  }
}

TEST_F(MinisignTest, TamperingIsRefused) {
  const KeyPair pair = make_key("k");
  const KeyPair other = make_key("other");
  const std::string data = "the package bytes";
  const std::string good = sign(pair, data, "file:p.tar.gz\tversion:1.7.0", false);
  // Splits at newlines, swaps the line at a zero-based index and joins again with a newline after
  // each line. Text after the last newline is dropped, and index must name an existing line.
  auto replace_line = [](std::string text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    lines[index] = line;
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    return joined;
  };
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    const char* error_part;
  };
  // Each row spoils one input and leaves the others good. The changed trusted comment still comes
  // with a matching package signature, so only the signature over the comment can refuse it. The
  // broken key's four base64 characters hold at most three bytes, too few for a key.
  const Case cases[] = {
      {"tampered data", pair.public_key, good, data + "!", "не сходится: пакет"},
      {"other key", other.public_key, good, data, "другим ключом"},
      {"tampered trusted comment", pair.public_key,
       replace_line(good, 2, "trusted comment: file:p.tar.gz\tversion:9.9.9"), data, "комментарий подменён"},
      {"broken signature file", pair.public_key, "untrusted comment: x\nnot base64\n", data, "не в формате"},
      {"broken key", "untrusted comment: x\nRWQ=\n", good, data, "не в формате"},
  };
  for (const auto& c : cases) {
    auto result = check(c.key, c.signature, c.data);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace nivora::auto_update
