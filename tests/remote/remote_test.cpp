// The remote link's connection links, their QR code (read back by a decoder) and keep-awake.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "src/remote/connection_link.hpp"
#include "src/remote/keep_awake.hpp"

namespace nivora::remote {
namespace {

// The tests cover which texts count as connection links, the QR code drawn for such a link, the
// sleep block held for remote control, and the login entry. The QR test goes the whole way round:
// it redraws the SVG as a grey image, lets zbarimg read it and compares the result with the link.
// The keep-awake tests use a fake power service whose counters show how many blocks were taken and
// how many are still held, and they call check() themselves after each change of power.
TEST(ConnectionLink, WhichTextsAreLinks) {
  struct Case {
    std::string text;
    bool messenger;
    bool link;
  };
  const std::string web = std::string(kWebAppPrefix);
  // The length limit is 512 bytes with the 13-byte prefix included: 13 + 499 passes and 13 + 500
  // does not. The prefix is compared exactly, so another scheme, upper-case letters or a missing
  // final slash fail. A web link counts as a connection link but not as a messenger link.
  const Case cases[] = {
      {"https://t.me/", true, true},                            // 13 bytes, only the prefix
      {"https://t.me", false, false},                           // 12 bytes
      {"https://t.me/" + std::string(499, 'a'), true, true},    // 512 bytes
      {"https://t.me/" + std::string(500, 'a'), false, false},  // 513 bytes
      {web + "abc", false, true},
      {"http://t.me/nivora_bot", false, false},
      {"HTTPS://t.me/nivora_bot", false, false},
      {"https://T.ME/nivora_bot", false, false},
      {"https://example.com/app#pc=1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_messenger_link(c.text), c.messenger) << c.text;
    EXPECT_EQ(is_connection_link(c.text), c.link) << c.text;
  }
  // The renderer checks the link itself and returns an error for any other text.
  EXPECT_EQ(render_connection_qr_svg("https://evil.example/x").error(),
            "QR-код рисуется только для ссылки подключения");
}

TEST(ConnectionLink, TheQrCodeIsASquareSvgOfAtLeast200PixelsThatADecoderReadsBack) {
  const std::string link = std::string(kWebAppPrefix) + "K7Q2-PAIR-CODE";
  auto svg = render_connection_qr_svg(link);
  ASSERT_TRUE(svg.has_value());
  EXPECT_TRUE(svg->starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><svg )"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  std::smatch size;
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  ASSERT_TRUE(std::regex_search(*svg, size, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
  EXPECT_EQ(size[1], size[2]);
  EXPECT_GE(std::stoi(size[1]), 200);

  // The decoder reads a grey map drawn from the SVG's own squares.
  const int side = std::stoi(size[1]);
  // The image starts white, one byte per pixel, and only the dark squares are painted in.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
  const std::regex square(R"re(M(\d+),(\d+)h(\d+)v(\d+)H\d+V\d+Z)re");
  int squares = 0;
  // Each path piece gives a corner and a side, and the side serves as both width and height. For
  // example, M8,8h8v8H8V8Z paints columns and rows 8 to 15.
  for (std::sregex_iterator it(svg->begin(), svg->end(), square), end; it != end; ++it, ++squares) {
    const int x0 = std::stoi((*it)[1]);
    const int y0 = std::stoi((*it)[2]);
    const int w = std::stoi((*it)[3]);
    for (int y = y0; y < y0 + w; ++y) {
      for (int x = x0; x < x0 + w; ++x) pixels[static_cast<std::size_t>(y) * side + x] = 0x11;
    }
  }
  // If the SVG's path were written in another form, the pattern would match nothing; the test then
  // stops here and not at a blank image in the decoder.
  ASSERT_GT(squares, 0);
  const auto folder = std::filesystem::temp_directory_path() / ("nivora-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // A binary grey map: width, height and highest value as text, then the raw bytes. The
    // enclosing block closes the file before zbarimg opens it.
    std::ofstream out(folder / "code.pgm", std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  }
  // With --raw only the decoded text is printed, without the name of the code type in front.
  const std::string decode = "zbarimg --raw -q " + (folder / "code.pgm").string();
  FILE* pipe = ::popen(decode.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) decoded += buffer;
  ::pclose(pipe);
  std::filesystem::remove_all(folder);
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  EXPECT_EQ(decoded, link);
}

// Grants or refuses sleep blocks on demand. The blocks count only grows, while live follows the
// blocks that exist now. A block holds a pointer to live, so this object must outlive the blocks
// it gives out.
class FakePower final : public platform::Power {
 public:
  platform::PowerSource source() override { return source_value; }
  std::expected<std::unique_ptr<platform::SleepBlock>, std::string> block_sleep(const std::string& reason) override {
    // The reason is noted before the refusal, so it is recorded for failed requests too.
    last_reason = reason;
    if (refuse) return std::unexpected(std::string("logind: refused"));
    ++blocks;
    struct Block final : platform::SleepBlock {
      explicit Block(int* live) : live_(live) { ++*live_; }
      ~Block() override { --*live_; }
      int* live_;
    };
    return std::make_unique<Block>(&live);
  }
  platform::PowerSource source_value = platform::PowerSource::ac;
  bool refuse = false;
  int blocks = 0;
  int live = 0;
  std::string last_reason;
};

TEST(KeepAwake, HeldOnlyWhileWantedOnMainsPower) {
  auto power = std::make_shared<FakePower>();
  // The wait passed in lasts an hour, which keeps timed checks out of the test's run.
  auto keeper = std::make_shared<KeepAwake>(
      power, [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::hours(1)); });
  KeepAwake& keep = *keeper;
  // An empty wish only asks for the state. The power source is still unknown here, though the fake
  // is on mains power, and becomes known with the first real wish.
  EXPECT_EQ(keep.set_wanted(std::nullopt),
            (nlohmann::json{{"wanted", false}, {"holding", false}, {"power", "unknown"}}));
  EXPECT_EQ(keep.set_wanted(true), (nlohmann::json{{"wanted", true}, {"holding", true}, {"power", "ac"}}));
  EXPECT_EQ(power->last_reason, "NIVORA remote control");
  keep.set_wanted(true);
  EXPECT_EQ(power->blocks, 1) << "a second wish takes no second block";
  power->source_value = platform::PowerSource::battery;
  // On battery the block is let go but the wish stays, so the later check on mains power takes a
  // new block without another set_wanted call.
  keep.check();
  EXPECT_EQ(power->live, 0);
  EXPECT_EQ(keep.set_wanted(std::nullopt)["power"], "battery");
  power->source_value = platform::PowerSource::ac;
  keep.check();
  EXPECT_EQ(power->live, 1);
  EXPECT_EQ(keep.set_wanted(false), (nlohmann::json{{"wanted", false}, {"holding", false}, {"power", "ac"}}));
  EXPECT_EQ(power->live, 0);
}

TEST(KeepAwake, AFailedBlockIsTriedAgainAtTheNextCheck) {
  auto power = std::make_shared<FakePower>();
  power->refuse = true;
  auto keeper = std::make_shared<KeepAwake>(
      power, [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::hours(1)); });
  KeepAwake& keep = *keeper;
  // The refusal leaves holding false but does not cancel the wish, and that is what lets the next
  // check succeed.
  EXPECT_EQ(keep.set_wanted(true)["holding"], false);
  power->refuse = false;
  keep.check();
  EXPECT_EQ(power->live, 1);
}

TEST(LoginStartTest, EnableWritesTheEntryWithTheArgumentAndDisableRemovesIt) {
  const auto folder = std::filesystem::temp_directory_path() / ("nivora-autostart-" + std::to_string(::getpid()));
  // The autostart folder does not exist yet, so enable() has to create it as well as the entry.
  LoginStart login(folder / "autostart" / "com.nivora.app.desktop", "/opt/nivora app/nivora");
  EXPECT_FALSE(login.enabled());
  ASSERT_TRUE(login.enable().has_value());
  EXPECT_TRUE(login.enabled());
  std::ifstream in(folder / "autostart" / "com.nivora.app.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The space in the path calls for quotes around the program alone; the argument stays outside
  // them, or it would be read as part of the path.
  EXPECT_NE(text.find("Exec=\"/opt/nivora app/nivora\" --autostart\n"), std::string::npos);
  ASSERT_TRUE(login.disable().has_value());
  EXPECT_FALSE(login.enabled());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nivora::remote
