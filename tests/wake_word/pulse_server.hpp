// A PulseAudio server of the test's own, in a temporary runtime folder: a pipe source "mic1" (16 kHz
// mono, fed by writing its FIFO), a null sink "speaker" whose sound a remapped source "mic2" (48 kHz
// stereo) captures in real time, so that a clip played to the speaker reaches mic2 at its own pace.
// The process's PULSE_SERVER points at it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/wake_word/wake_fixture.hpp"

namespace nivora::wake_word::testing {

class PulseServer {
 public:
  // Empty when the server did not start.
  static std::unique_ptr<PulseServer> start() {
    auto server = std::unique_ptr<PulseServer>(new PulseServer());
    server->dir_ = make_temp_dir("pulse");
    if (server->dir_.empty()) return nullptr;
    const fs::path& d = server->dir_;
    server->env_ = "XDG_RUNTIME_DIR=" + quoted(d) + " HOME=" + quoted(d) + " ";
    const std::string socket = (d / "native").string();
    // --daemonize returns once the server is ready.
    const std::string command =
        server->env_ + "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=file:" + quoted(d / "log") +
        " -L 'module-native-protocol-unix auth-anonymous=1 socket=" + socket + "'" +
        " -L 'module-pipe-source source_name=mic1 file=" + (d / "mic1").string() +
        " format=s16le rate=16000 channels=1 source_properties=device.description=Mic-one'" +
        " -L 'module-null-sink sink_name=speaker format=float32le rate=48000 channels=2'" +
        " -L 'module-remap-source master=speaker.monitor source_name=mic2 "
        "source_properties=device.description=Mic-two'" +
        " >/dev/null 2>&1";
    if (!run(command)) return nullptr;
    server->address_ = "unix:" + socket;
    ::setenv("PULSE_SERVER", server->address_.c_str(), 1);
    if (!server->pactl("set-default-source mic1")) return nullptr;
    return server;
  }

  ~PulseServer() {
    run(env_ + "pulseaudio --kill >/dev/null 2>&1");
    ::unsetenv("PULSE_SERVER");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool pactl(const std::string& arguments) const {
    return run("pactl --server=" + address_ + " " + arguments + " >/dev/null 2>&1");
  }
  // Plays a sound file to the speaker in real time; returns when it has been played.
  bool play(const fs::path& file) const { return run("paplay --server=" + address_ + " -d speaker " + quoted(file)); }
  // Writes raw 16 kHz 16-bit mono bytes into mic1's FIFO.
  bool feed_mic1(const fs::path& raw) const { return run("cat " + quoted(raw) + " > " + quoted(dir_ / "mic1")); }
  // Removes mic1 from the server, as unplugging it would.
  bool unplug_mic1() const {
    return run("pactl --server=" + address_ + " unload-module $(pactl --server=" + address_ +
               " list short modules | awk '/module-pipe-source/ {print $1}')");
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  PulseServer() = default;
  fs::path dir_;
  std::string env_;
  std::string address_;
};

}  // namespace nivora::wake_word::testing
