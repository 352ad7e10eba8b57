// look_at_screen: the capture (the control overlay steps aside for it), the width ladder under the
// byte budget, the question, click points in screen points, and a second, zoomed reading when one
// picture pixel covers more than one screen point.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"
#include "src/computer/screenshots.hpp"
#include "src/vision/vision.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/snapshots.hpp"
#include "tools/trace.hpp"

namespace nivora::vision {

namespace {

namespace tv = tools::vision;

// The size of the zoomed region in screen points. refine_region writes the same two numbers again
// as integers in its JSON, so change them together.
constexpr double kRefineWidth = 480;
constexpr double kRefineHeight = 320;

// The outcome of one capture and one question. `targets` are already in screen points, while
// `shot` keeps the scale and origin they were computed with.
struct ScreenReading {
  computer::ScaledScreenshot shot;
  std::string path;
  std::string answer;
  Json targets = Json::array();
  Json model;
  std::string captured;
  Json context;
};

double round1(double v) {
  return std::round(v * 10) / 10;
}

// Picture pixels become screen points: with a scale of 1.5 and an origin of 100, x = 200 gives 200
// × 1.5 + 100 = 400. A target without two numeric coordinates is dropped and the rest of the
// answer stays usable.
std::optional<Json> target_to_click_point(const Json& target, const computer::ScaledScreenshot& shot) {
  if (!target.is_object()) return std::nullopt;
  const auto x = target.find("x");
  const auto y = target.find("y");
  if (x == target.end() || y == target.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  const double px = x->get<double>();
  const double py = y->get<double>();
  // Checked in picture pixels, before scaling. The far edges are included, so x equal to the width
  // still passes.
  if (px < 0 || py < 0 || px > shot.width || py > shot.height) return std::nullopt;
  const auto label = target.find("label");
  return Json{{"label", label != target.end() && label->is_string() ? label->get<std::string>() : std::string()},
              {"click_x", round1(px * shot.point_scale + shot.origin_x)},
              {"click_y", round1(py * shot.point_scale + shot.origin_y)}};
}

std::expected<ScreenReading, base::Failure> screen_vision_request(
    const computer::Services& services, tv::VisionGateway& gateway, const Json& args, const std::string& question,
    const tools::CancelToken* cancel, const std::string& task_id, const std::string& call_id, std::size_t budget) {
  auto capture = computer::capture_screenshot_target(services, args);
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto shot = computer::scale_screenshot(*capture, 1024.0);
  if (!shot) return std::unexpected(std::move(shot.error()));
  // Only steps narrower than the current picture are tried: a 700-pixel one over the budget skips
  // 800 and goes to 640, then 480. Each step scales the original capture again, so losses do not
  // add up.
  for (const std::uint32_t step : {800u, 640u, 480u}) {
    if (shot->png.size() <= budget) break;
    if (step >= shot->width) continue;
    tools::trace_note_line("vision", std::to_string(shot->png.size()) + " байт при ширине " +
                                         std::to_string(shot->width) + " — уменьшаю до " + std::to_string(step));
    shot = computer::scale_screenshot(*capture, static_cast<double>(step));
    if (!shot) return std::unexpected(std::move(shot.error()));
  }
  // The loop does not test the size after its last step, so a picture still too large at 480
  // pixels is caught here, before anything is written or sent.
  if (shot->png.size() > budget) {
    return std::unexpected(base::too_large("Снимок слишком большой даже после уменьшения (" +
                                           std::to_string(shot->png.size() / 1024) +
                                           " КБ). Сними отдельное окно (window_id) или область (region)"));
  }
  // The picture is saved before the model is asked, so the file is there even when the call fails.
  auto path = tools::new_screenshot_path("vision");
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(shot->png.data()), shot->png.size());
  if (auto written = tools::write_whole_file(*path, bytes); !written)
    return std::unexpected(std::move(written.error()));

  tv::EncodedImage image{std::string(bytes), "image/png", shot->width, shot->height};
  auto reply = tv::vision_gateway_call(gateway, image, question, {}, cancel, task_id, call_id);
  if (!reply) return std::unexpected(std::move(reply.error()));

  ScreenReading reading;
  reading.path = *path;
  reading.answer = tv::vision_answer_json(*reply);
  if (reply->is_object()) {
    if (const auto targets = reply->find("targets"); targets != reply->end() && targets->is_array()) {
      for (const auto& target : *targets) {
        if (auto point = target_to_click_point(target, *shot)) reading.targets.push_back(std::move(*point));
      }
    }
    if (const auto model = reply->find("model"); model != reply->end()) reading.model = *model;
  }
  reading.captured = capture->label;
  reading.context = capture->context;
  // Moved last, because the targets above are converted with the size, scale and origin of this
  // same picture.
  reading.shot = std::move(*shot);
  return reading;
}

Json screenshot_object(const ScreenReading& reading) {
  Json out = computer::screenshot_result_json(reading.shot, reading.captured, reading.context);
  out["path"] = reading.path;
  return out;
}

std::optional<Json> refine_region(const ScreenReading& reading) {
  const auto& shot = reading.shot;
  // Besides being coarse, the picture must be larger than the region both ways. Otherwise the
  // upper bound in the clamps below would drop under the lower one, which is undefined for
  // std::clamp.
  if (!(shot.point_scale > 1.0) || !(shot.size_width > kRefineWidth) || !(shot.size_height > kRefineHeight)) {
    return std::nullopt;
  }
  if (reading.targets.empty()) return std::nullopt;
  const Json& first = reading.targets[0];
  if (!first["click_x"].is_number() || !first["click_y"].is_number()) return std::nullopt;
  // Centres the region on the target and keeps it inside the picture. With origin 0 and a width of
  // 1440, a click at 1000 gives 1000 - 240 = 760, and one at 1400 gives 1160, cut to 1440 - 480 =
  // 960.
  const double x = std::clamp(first["click_x"].get<double>() - kRefineWidth / 2, shot.origin_x,
                              shot.origin_x + shot.size_width - kRefineWidth);
  const double y = std::clamp(first["click_y"].get<double>() - kRefineHeight / 2, shot.origin_y,
                              shot.origin_y + shot.size_height - kRefineHeight);
  return Json{{"x", round1(x)}, {"y", round1(y)}, {"width", 480}, {"height", 320}};
}

void precision_note(Json& result, const computer::ScaledScreenshot& shot, const Json& region) {
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.1f", round1(shot.point_scale));
  result["precision"] = "1 пиксель снимка = " + std::string(scale) +
                        " точки экрана. Для клика по строке, ссылке или мелкой кнопке этого мало: ошибка распознавания "
                        "умножается на это же число. Переспроси look_at_screen с region из refine_region и кликай по "
                        "координатам оттуда.";
  result["refine_region"] = region;
}

}  // namespace

// Reads the screen once and returns that when the picture is fine enough or has no target. A
// single target gets a second reading of the area around it; several get a note with the region to
// ask about next.
std::expected<ValueWithImages, base::Failure> look_at_screen(
    const computer::Services& services, tv::VisionGateway& gateway, const Json& args, const std::string& question,
    const tools::CancelToken* cancel, const std::string& task_id, const std::string& call_id, std::size_t budget) {
  auto first = screen_vision_request(services, gateway, args, question, cancel, task_id, call_id, budget);
  if (!first) return std::unexpected(std::move(first.error()));
  Json result = {{"answer", first->answer},
                 {"targets", first->targets},
                 {"coordinates", "click_x и click_y — точки экрана, передавай их в mouse_click как есть"},
                 {"model", first->model},
                 {"image_bytes", first->shot.png.size()},
                 {"screenshot", screenshot_object(*first)}};
  ValueWithImages outcome{Json(), {first->path}};
  const auto region = refine_region(*first);
  if (!region) {
    outcome.value = std::move(result);
    return outcome;
  }
  // The zoomed question asks for one target only, so its answer would replace the whole list and
  // lose the others.
  if (first->targets.size() >= 2) {
    precision_note(result, first->shot, *region);
    outcome.value = std::move(result);
    return outcome;
  }

  // Exactly one target is left here: refine_region gives no region for an empty list, and two or
  // more returned above.
  const Json& target = first->targets[0];
  const std::string label(
      base::trim_unicode_space(target["label"].is_string() ? target["label"].get_ref<const std::string&>() : ""));
  const std::string zoom_question =
      label.empty()
          ? "Это увеличенный фрагмент экрана вокруг цели предыдущего чтения. Верни ровно один target — точный "
            "центр объекта в середине фрагмента. Если объекта здесь нет, верни пустой список targets."
          : "Это увеличенный фрагмент экрана вокруг цели. Найди на нём «" + label +
                "» и верни ровно один target — точный центр этого объекта. Если его здесь нет, верни пустой "
                "список targets.";
  // The arguments are built anew with only the region, so a window chosen in the first call does
  // not apply. The suffix gives the second request a call id of its own.
  auto zoomed = screen_vision_request(services, gateway, Json{{"region", *region}}, zoom_question, cancel, task_id,
                                      call_id + ":aim", budget);
  // A failed second reading does not fail the tool: the first answer stands, with the precision
  // note added.
  if (!zoomed) {
    tools::trace_note_line("vision", "прицел не удался: " + zoomed.error());
    precision_note(result, first->shot, *region);
  } else if (zoomed->targets.empty()) {
    precision_note(result, first->shot, *region);
  } else {
    // Only the targets are replaced. `answer`, `model`, `image_bytes` and `screenshot` still
    // describe the first reading, and the second picture is described under `aim`.
    result["targets"] = zoomed->targets;
    result["aim"] = Json{{"refined", true},
                         {"region", *region},
                         {"was_points_per_pixel", round1(first->shot.point_scale)},
                         {"now_points_per_pixel", round1(zoomed->shot.point_scale)},
                         {"note", "Координаты уточнены вторым, прицельным снимком этой области — кликай по ним."},
                         {"screenshot", screenshot_object(*zoomed)}};
    outcome.images.push_back(zoomed->path);
  }
  outcome.value = std::move(result);
  return outcome;
}

}  // namespace nivora::vision
