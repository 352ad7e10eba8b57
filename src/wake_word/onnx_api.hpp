// The part of ONNX Runtime's C interface that the wake-word runner uses, declared here from the
// library's documented ABI: the exported `OrtGetApiBase`, and the API table as a list of function
// pointers whose positions are fixed once published (the table only ever grows at its end).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nivora::wake_word::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

inline constexpr std::uint32_t kApiVersion = 17;  // ONNX Runtime 1.17 and later
inline constexpr int kLoggingWarning = 2;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;

using Api = void (*const*)();  // the table: one function pointer per position

struct ApiBase {
  Api (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using GetApiBaseFn = const ApiBase* (*)();

// Positions in the table and the signatures at them.
namespace fn {
using GetErrorMessage = const char* (*)(const OrtStatus*);
using CreateEnv = OrtStatus* (*)(int level, const char* log_id, OrtEnv** out);
using CreateSession = OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
using Run = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                           const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                           std::size_t output_count, OrtValue** outputs);
using CreateSessionOptions = OrtStatus* (*)(OrtSessionOptions** out);
using SetIntraOpNumThreads = OrtStatus* (*)(OrtSessionOptions*, int threads);
using CreateTensorWithDataAsOrtValue = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                                      const std::int64_t* shape, std::size_t rank, int element_type,
                                                      OrtValue** out);
using GetTensorMutableData = OrtStatus* (*)(OrtValue*, void** out);
using GetTensorElementType = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out);
using GetTensorShapeElementCount = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
using GetTensorTypeAndShape = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfo = OrtStatus* (*)(int allocator, int mem_type, OrtMemoryInfo** out);
using ReleaseEnv = void (*)(OrtEnv*);
using ReleaseStatus = void (*)(OrtStatus*);
using ReleaseMemoryInfo = void (*)(OrtMemoryInfo*);
using ReleaseSession = void (*)(OrtSession*);
using ReleaseValue = void (*)(OrtValue*);
using ReleaseTensorTypeAndShapeInfo = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptions = void (*)(OrtSessionOptions*);
}  // namespace fn

enum Position : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

template <class F>
F at(Api api, Position position) {
  return reinterpret_cast<F>(api[position]);
}

}  // namespace nivora::wake_word::ort
