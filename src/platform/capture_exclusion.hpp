// Windows that show information over other programs and must stay out of the agent's screen captures.
#pragma once

namespace nivora::platform {

// X11 has no capture-exclusion flag: such a window steps aside (is hidden) while a capture runs and
// comes back after it.
class CaptureExclusion {
 public:
  virtual ~CaptureExclusion() = default;
  // Before the pixels are read: the excluded windows are off the screen when this returns.
  virtual void before_capture() = 0;
  // After: the windows that stepped aside come back (also when the capture failed).
  virtual void after_capture() = 0;
};

// Calls after_capture on every way out of a scope that called before_capture.
class CaptureExclusionScope {
 public:
  explicit CaptureExclusionScope(CaptureExclusion* exclusion) : exclusion_(exclusion) {
    if (exclusion_ != nullptr) exclusion_->before_capture();
  }
  ~CaptureExclusionScope() {
    if (exclusion_ != nullptr) exclusion_->after_capture();
  }
  CaptureExclusionScope(const CaptureExclusionScope&) = delete;
  CaptureExclusionScope& operator=(const CaptureExclusionScope&) = delete;

 private:
  CaptureExclusion* exclusion_;
};

}  // namespace nivora::platform
