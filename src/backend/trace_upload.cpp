// Upload of one task's trace: gzip, an upload address from the backend, a checked PUT.
#include <zlib.h>

#include "src/backend/commands.hpp"

namespace nivora::backend {

namespace {

// Compresses a trace to gzip, asks the backend where it should go and sends the bytes to that
// address. upload_trace runs the steps in a fixed order: the compressed size goes into the
// request, the address in the reply has to pass check_presigned_url, and only then is the PUT
// sent. A step that fails ends the upload with a BackendError, so the later steps do not run.
bool is_plain_loopback(std::string_view text) {
  if (!text.starts_with("http://")) return false;
  auto parsed = parse_url_parts(text);
  return parsed && parsed->scheme == "http" && (parsed->host == "localhost" || parsed->host == "127.0.0.1");
}

}  // namespace

std::expected<std::string, std::string> gzip_upload_body(std::string_view text) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string(stream.msg != nullptr ? stream.msg : "deflateInit2 failed"));
  }
  // zlib keeps a pointer to this header until deflate has written it, so it must live as long as
  // the stream is in use. The fixed time and os values keep the header independent of the clock
  // and the platform.
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&stream, &header) != Z_OK) {
    deflateEnd(&stream);
    return std::unexpected(std::string("deflateSetHeader failed"));
  }
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call has to finish the job, which is why out is sized from deflateBound beforehand. Z_OK
  // counts as a failure here too: it would mean that output is still waiting for room.
  const int result = deflate(&stream, Z_FINISH);
  if (result != Z_STREAM_END) {
    std::string message = stream.msg != nullptr ? stream.msg : "deflate failed";
    deflateEnd(&stream);
    return std::unexpected(std::move(message));
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::expected<void, BackendError> check_presigned_url(std::string_view upload_url, std::string_view base_url) {
  if (upload_url.starts_with("https://")) return {};
  if (is_plain_loopback(upload_url) && is_plain_loopback(base_url)) return {};
  return std::unexpected(BackendError{"unsafe_upload_url", "Presigned URL должен использовать HTTPS", 0, std::nullopt});
}

std::expected<Json, BackendError> upload_trace(BackendState& state, const std::string& task_id,
                                               const std::string& trace_json) {
  auto compressed = gzip_upload_body(trace_json);
  if (!compressed) return std::unexpected(BackendError{"compression_failed", compressed.error(), 0, std::nullopt});

  Json body = Json::object();
  body["task_id"] = task_id;
  body["size_bytes"] = compressed->size();
  auto reply = state.authorized_request(HttpMethod::post, "/telemetry/trace", body);
  if (!reply) return std::unexpected(reply.error());

  const Json* upload_url = nullptr;
  if (reply->is_object()) {
    auto it = reply->find("upload_url");
    if (it != reply->end() && it->is_string()) upload_url = &*it;
  }
  if (upload_url == nullptr) {
    return std::unexpected(BackendError{"bad_response", "Backend не вернул upload_url", 0, std::nullopt});
  }
  // This reference points into reply, so reply must stay unchanged until put.url has its copy.
  const auto& address = upload_url->get_ref<const std::string&>();
  if (auto checked = check_presigned_url(address, state.base_url()); !checked) return std::unexpected(checked.error());

  // The storage is not the backend: no bearer and no identity headers go there.
  HttpRequest put;
  put.method = HttpMethod::put;
  put.url = address;
  put.body = std::move(*compressed);
  put.content_type = "application/gzip";
  auto stored = state.http_client().send(put);
  if (!stored) return std::unexpected(map_transport_error(stored.error()));
  if (stored->status < 200 || stored->status > 299) {
    return std::unexpected(BackendError{
        "trace_upload_failed",
        "Object Storage вернул " + std::to_string(stored->status) + " " + std::string(reason_phrase(stored->status)),
        stored->status, std::nullopt});
  }
  // reply is known to be an object here, since upload_url was found in it. A missing or non-string
  // object_key gives a JSON null and not an error, because the trace is already stored.
  auto key = reply->find("object_key");
  return key != reply->end() && key->is_string() ? *key : Json();
}

}  // namespace nivora::backend
