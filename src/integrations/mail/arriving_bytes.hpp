// A piece of bytes that is still coming in (a whole message sent as one IMAP literal): a reader may
// work on the part already received while the rest is on its way.
#pragma once

#include <cstddef>
#include <functional>

namespace nivora::mail {

class ArrivingBytes {
 public:
  virtual ~ArrivingBytes() = default;
  // Where the whole piece will lie once received, and its full size; the first `received()` bytes
  // are there already.
  [[nodiscard]] virtual const char* data() const = 0;
  [[nodiscard]] virtual std::size_t size() const = 0;
  [[nodiscard]] virtual std::size_t received() const = 0;
  // Waits for more of the piece; false when nothing more will come (all of it is there, or the
  // stream failed).
  virtual bool receive_more() = 0;
};

// Works on a large literal while it is received. It must not keep `data()` beyond its return; what it
// leaves unreceived is received after it.
using LiteralReader = std::function<void(ArrivingBytes&)>;

}  // namespace nivora::mail
