// AT-SPI2 spoken directly over a private GDBus connection to the accessibility bus. The toolkits'
// own AT-SPI client library shares global state with the accessibility bridge that GTK loads into
// this very process, so it is not used here; GDBus connections are thread-safe and private. Jobs run
// one at a time on a thread of this service with its own main context, where the replies of many
// requests in flight are collected.
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "src/platform/accessibility.hpp"
#include "tools/panic.hpp"

namespace nivora::platform {
namespace {

// Turns questions about accessible objects into D-Bus calls and the replies into plain structs. A
// caller's run() queues a job and blocks; one worker thread takes the jobs in order, keeps its
// connection between them and hands each job an AtspiBus bound to that connection and to the
// thread's own main context. The methods of AtspiBus build requests that end up in call_many(),
// which sends a whole batch and then iterates the context until the last reply is in. Replies
// arrive only through that context, so the bus is to be used inside the job, on the worker thread.
constexpr std::string_view kPrefix = "org.a11y.atspi.";
// Applies to each call separately. The calls of a batch run side by side, so one silent program
// holds a batch up for about five seconds, not five seconds per request.
constexpr int kCallTimeoutMs = 5000;
// The one relation type that read_fact() keeps from a GetRelationSet reply; targets of other types
// are read and dropped.
constexpr guint32 kRelationLabelledBy = 2;

// AT-SPI's role numbers and their names (the names atspi_role_get_name gives).
std::string_view role_name(guint32 role) {
  // The role number is the index, so the order is fixed: a name inserted or removed in the middle
  // would shift every later role. Role 0 gives "invalid" and role 7 gives "check box".
  static constexpr std::string_view kNames[] = {"invalid",
                                                "accelerator label",
                                                "alert",
                                                "animation",
                                                "arrow",
                                                "calendar",
                                                "canvas",
                                                "check box",
                                                "check menu item",
                                                "color chooser",
                                                "column header",
                                                "combo box",
                                                "date editor",
                                                "desktop icon",
                                                "desktop frame",
                                                "dial",
                                                "dialog",
                                                "directory pane",
                                                "drawing area",
                                                "file chooser",
                                                "filler",
                                                "focus traversable",
                                                "font chooser",
                                                "frame",
                                                "glass pane",
                                                "html container",
                                                "icon",
                                                "image",
                                                "internal frame",
                                                "label",
                                                "layered pane",
                                                "list",
                                                "list item",
                                                "menu",
                                                "menu bar",
                                                "menu item",
                                                "option pane",
                                                "page tab",
                                                "page tab list",
                                                "panel",
                                                "password text",
                                                "popup menu",
                                                "progress bar",
                                                "push button",
                                                "radio button",
                                                "radio menu item",
                                                "root pane",
                                                "row header",
                                                "scroll bar",
                                                "scroll pane",
                                                "separator",
                                                "slider",
                                                "spin button",
                                                "split pane",
                                                "status bar",
                                                "table",
                                                "table cell",
                                                "table column header",
                                                "table row header",
                                                "tearoff menu item",
                                                "terminal",
                                                "text",
                                                "toggle button",
                                                "tool bar",
                                                "tool tip",
                                                "tree",
                                                "tree table",
                                                "unknown",
                                                "viewport",
                                                "window",
                                                "extended",
                                                "header",
                                                "footer",
                                                "paragraph",
                                                "ruler",
                                                "application",
                                                "autocomplete",
                                                "editbar",
                                                "embedded",
                                                "entry",
                                                "chart",
                                                "caption",
                                                "document frame",
                                                "heading",
                                                "page",
                                                "section",
                                                "redundant object",
                                                "form",
                                                "link",
                                                "input method window",
                                                "table row",
                                                "tree item",
                                                "document spreadsheet",
                                                "document presentation",
                                                "document text",
                                                "document web",
                                                "document email",
                                                "comment",
                                                "list box",
                                                "grouping",
                                                "image map",
                                                "notification",
                                                "info bar",
                                                "level bar",
                                                "title bar",
                                                "block quote",
                                                "audio",
                                                "video",
                                                "definition",
                                                "article",
                                                "landmark",
                                                "log",
                                                "marquee",
                                                "math",
                                                "rating",
                                                "timer",
                                                "static",
                                                "math fraction",
                                                "math root",
                                                "subscript",
                                                "superscript",
                                                "description list",
                                                "description term",
                                                "description value",
                                                "footnote",
                                                "content deletion",
                                                "content insertion",
                                                "mark",
                                                "suggestion",
                                                "push button menu",
                                                "switch"};
  // A number past the end of the table, such as a role added by a newer toolkit, reads as
  // "unknown" instead of running out of bounds.
  return role < std::size(kNames) ? kNames[role] : std::string_view("unknown");
}

// Drops one reference, so a Variant must be given a reference of its own and not a borrowed
// pointer. Early returns in the bus methods then release their reply without further code.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Moves the remote error's name from the front of the message to its end:
// "GDBus.Error:org.example.Failed: no" becomes "no (org.example.Failed)". Stripping edits the
// error in place, so it is done on a copy, and the caller still owns and frees the one it passed.
std::string error_text(GError* error) {
  if (error == nullptr) return "неизвестная ошибка шины";
  std::string text;
  gchar* remote = g_dbus_error_get_remote_error(error);
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  text = copy->message != nullptr ? copy->message : "";
  if (remote != nullptr) text += std::string(" (") + remote + ")";
  g_free(remote);
  g_error_free(copy);
  return text;
}

// One request of a batch.
struct Request {
  std::string bus;
  std::string path;
  std::string interface;
  std::string method;
  GVariant* parameters = nullptr;  // floating; consumed by the call
};

// A null value means that the call failed, and `error` then says why. Callers test `value` and not
// the text, which stays empty on success.
struct Result {
  Variant value;
  std::string error;
};

// Borrows the connection and the context, both owned by AtspiAccessibility::loop(). A new instance
// is built on that function's stack for each job, so a job must not keep the reference it gets.
class AtspiBus final : public AccessibilityBus {
 public:
  AtspiBus(GDBusConnection* connection, GMainContext* context) : connection_(connection), context_(context) {}

  // Works in two steps: the registry's root object lists the running applications as its children,
  // then one batch asks for the process id behind each of them. Only a failure of the first step
  // fails the whole call.
  std::expected<std::vector<AccessibleApplication>, std::string> applications() override {
    auto roots = call_one(Request{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                  "org.a11y.atspi.Accessible", "GetChildren", nullptr});
    if (!roots.value) return std::unexpected(roots.error);
    std::vector<AccessibleApplication> applications;
    for (auto& ref : refs_of(roots.value.get())) applications.push_back(AccessibleApplication{std::move(ref), 0});
    std::vector<Request> requests;
    // The question goes to the bus daemon, which knows the process behind each connection, so a
    // program that is hanging does not delay its own pid.
    for (const auto& app : applications) {
      requests.push_back(Request{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", app.root.bus.c_str())});
    }
    auto pids = call_many(std::move(requests));
    for (std::size_t i = 0; i < applications.size(); ++i) {
      // Results come back in request order, so pids[i] belongs to applications[i]. When the lookup
      // fails, for instance because the program has just left, the pid stays 0 and the application
      // stays on the list.
      if (pids[i].value) g_variant_get(pids[i].value.get(), "(u)", &applications[i].pid);
    }
    return applications;
  }

  // The answer is positional: facts[i] belongs to objects[i]. Questions about all the objects
  // travel in one batch per round, so many objects cost about two waits and not one for each fact.
  // A fact that was refused or timed out is left unset and does not fail the call; accessible_id
  // is the exception, handled below.
  std::vector<AccessibleFacts> facts(std::span<const AccessibleRef> objects, unsigned what) override {
    std::vector<AccessibleFacts> facts(objects.size());
    const bool second_round = (what & (fact::actions | fact::extents | fact::value)) != 0;
    // Round two chooses its calls by the interface names, so these are fetched even when the
    // caller did not ask for them, and they then appear in the answer as well.
    if (second_round) what |= fact::interfaces;

    // Round one: what every object answers on its Accessible interface. Each property is asked on its
    // own, as the toolkits' own clients ask: Qt 5 dies on a GetAll of the Accessible interface.
    std::vector<Request> requests;
    // Runs parallel to `requests`: entry k holds the object index and the fact kind of request k,
    // which is how a reply finds its field. Name and role asked of two objects give (0, name), (0,
    // role), (1, name), (1, role).
    std::vector<std::pair<std::size_t, unsigned>> owners;
    // Pushes to both lists in one go, which keeps their indexes in step. Round two uses it again
    // after both lists have been emptied.
    auto add = [&](std::size_t i, unsigned kind, const char* interface, const char* method, GVariant* parameters) {
      requests.push_back(Request{objects[i].bus, objects[i].path, interface, method, parameters});
      owners.emplace_back(i, kind);
    };
    auto property = [&](std::size_t i, unsigned kind, const char* name) {
      add(i, kind, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", name));
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (what & fact::name) property(i, fact::name, "Name");
      if (what & fact::child_count) property(i, fact::child_count, "ChildCount");
      if (what & fact::accessible_id) property(i, fact::accessible_id, "AccessibleId");
      if (what & fact::parent) property(i, fact::parent, "Parent");
      if (what & fact::role) add(i, fact::role, "org.a11y.atspi.Accessible", "GetRole", nullptr);
      if (what & fact::states) add(i, fact::states, "org.a11y.atspi.Accessible", "GetState", nullptr);
      if (what & fact::interfaces) add(i, fact::interfaces, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr);
      if (what & fact::attributes) add(i, fact::attributes, "org.a11y.atspi.Accessible", "GetAttributes", nullptr);
      if (what & fact::index_in_parent) {
        add(i, fact::index_in_parent, "org.a11y.atspi.Accessible", "GetIndexInParent", nullptr);
      }
      if (what & fact::labelled_by) add(i, fact::labelled_by, "org.a11y.atspi.Accessible", "GetRelationSet", nullptr);
    }
    auto results = call_many(std::move(requests));
    for (std::size_t k = 0; k < results.size(); ++k) {
      // The error text is dropped here: one object that has vanished must not spoil the answers of
      // the others.
      if (!results[k].value) continue;
      read_fact(facts[owners[k].first], owners[k].second, results[k].value.get(), what);
    }
    // Programs without automation ids (Qt 5) refuse the property: the object has none.
    if (what & fact::accessible_id) {
      // When the id was asked for, the field is therefore filled for every object, and an empty
      // string stands for no id. An object that did not answer at all gets the empty string too.
      for (auto& f : facts) {
        if (!f.accessible_id) f.accessible_id = std::string();
      }
    }
    if (!second_round) return facts;

    // Round two: what only objects with the matching interface answer.
    requests.clear();
    // Has to be emptied together with `requests`; leftover entries would send round two's replies
    // to the objects and kinds of round one.
    owners.clear();
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // False as well when GetInterfaces failed, so such an object gets no further calls. The
      // names are compared in the short form that read_fact() stores, "Component" and not
      // "org.a11y.atspi.Component".
      const auto has = [&](std::string_view name) {
        return facts[i].interfaces && std::ranges::find(*facts[i].interfaces, name) != facts[i].interfaces->end();
      };
      if ((what & fact::extents) && has("Component")) {
        add(i, fact::extents, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u));
      }
      if ((what & fact::actions) && has("Action"))
        add(i, fact::actions, "org.a11y.atspi.Action", "GetActions", nullptr);
      if (what & fact::value) {
        // An object with both interfaces is asked only for its text, so each object has at most
        // one request that fills `value`. The text is cut by the end offset kValueChars, which
        // keeps a long document from being sent whole.
        if (has("Text")) {
          add(i, fact::value, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, kValueChars));
        } else if (has("Value")) {
          add(i, fact::value, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"));
        }
      }
    }
    results = call_many(std::move(requests));
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (!results[k].value) continue;
      read_fact(facts[owners[k].first], owners[k].second, results[k].value.get(), what);
    }
    return facts;
  }

  // Asks for all the objects in one batch. answers[i] belongs to objects[i], and a failure stays
  // with its own object, so the caller can go on with the rest.
  std::vector<std::expected<std::vector<AccessibleRef>, std::string>> children(
      std::span<const AccessibleRef> objects) override {
    std::vector<Request> requests;
    for (const auto& object : objects) {
      requests.push_back(Request{object.bus, object.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr});
    }
    auto results = call_many(std::move(requests));
    std::vector<std::expected<std::vector<AccessibleRef>, std::string>> answers;
    for (auto& result : results) {
      if (!result.value) {
        answers.emplace_back(std::unexpected(result.error));
      } else {
        answers.emplace_back(refs_of(result.value.get()));
      }
    }
    return answers;
  }

  // Has three outcomes: an error when the object or the call fails, none when the object has no
  // Text interface, and otherwise the text, which may be empty. The extra question about
  // interfaces is what separates "has no text" from a failed call. `limit` is passed as GetText's
  // end offset, so it counts characters and not bytes.
  std::expected<std::optional<std::string>, std::string> text(const AccessibleRef& object,
                                                              std::int32_t limit) override {
    auto interfaces = facts(std::span(&object, 1), fact::interfaces);
    if (!interfaces[0].interfaces) return std::unexpected(std::string("объект не ответил"));
    if (std::ranges::find(*interfaces[0].interfaces, "Text") == interfaces[0].interfaces->end()) return std::nullopt;
    auto result =
        call_one(Request{object.bus, object.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, limit)});
    if (!result.value) return std::unexpected(result.error);
    const gchar* text = nullptr;
    // "&s" lends a pointer into the reply, so the text is copied into a string before `result`
    // releases it.
    g_variant_get(result.value.get(), "(&s)", &text);
    return std::string(text != nullptr ? text : "");
  }

  // `index` is the position in the action list that facts() returns, since read_fact() keeps
  // GetActions' order and leaves no entry out.
  std::expected<void, std::string> do_action(const AccessibleRef& object, std::int32_t index) override {
    return call_bool(
        Request{object.bus, object.path, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", index)});
  }

  std::expected<void, std::string> grab_focus(const AccessibleRef& object) override {
    return call_bool(Request{object.bus, object.path, "org.a11y.atspi.Component", "GrabFocus", nullptr});
  }

  std::expected<void, std::string> select_child(const AccessibleRef& parent, std::int32_t index) override {
    return call_bool(
        Request{parent.bus, parent.path, "org.a11y.atspi.Selection", "SelectChild", g_variant_new("(i)", index)});
  }

  // Asks for entry 0 among the selected children, so with a multiple selection only the first one
  // is reported.
  std::expected<std::optional<AccessibleRef>, std::string> selected_child(const AccessibleRef& parent) override {
    auto result = call_one(
        Request{parent.bus, parent.path, "org.a11y.atspi.Selection", "GetSelectedChild", g_variant_new("(i)", 0)});
    if (!result.value) return std::unexpected(result.error);
    // A reply of another shape counts as "nothing selected", not as an error, and so does the null
    // object path tested below. The shape is checked first because g_variant_get needs a matching
    // type.
    if (!g_variant_is_of_type(result.value.get(), G_VARIANT_TYPE("((so))"))) return std::nullopt;
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(result.value.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) == "/org/a11y/atspi/null") return std::nullopt;
    return AccessibleRef{bus, path};
  }

  std::expected<void, std::string> set_text(const AccessibleRef& object, std::string_view text) override {
    // A string_view need not end in a zero byte, which the "s" format relies on, so the text is
    // copied into a string first.
    const std::string copy(text);
    return call_bool(Request{object.bus, object.path, "org.a11y.atspi.EditableText", "SetTextContents",
                             g_variant_new("(s)", copy.c_str())});
  }

  // Success means that the program accepted the property write. The number is not read back, so a
  // control that clamps or rounds it is not noticed here.
  std::expected<void, std::string> set_number(const AccessibleRef& object, double value) override {
    auto result =
        call_one(Request{object.bus, object.path, "org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(value))});
    if (!result.value) return std::unexpected(result.error);
    return {};
  }

 private:
  // Reads the (a(so)) reply of GetChildren for both applications() and children(). An object
  // without children gives an empty list, which differs from the error of a failed call.
  static std::vector<AccessibleRef> refs_of(GVariant* reply) {
    std::vector<AccessibleRef> refs;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) refs.push_back(AccessibleRef{bus, path});
    g_variant_iter_free(iter);
    return refs;
  }

  // Puts one reply into the field that `kind` names. Property replies arrive wrapped in a variant,
  // and a value of an unexpected type is skipped, which leaves the fact unset. Replies of methods
  // are unpacked by that method's own signature, so a new kind needs both a request in facts() and
  // a branch here.
  static void read_fact(AccessibleFacts& facts, unsigned kind, GVariant* reply, unsigned) {
    if (kind == fact::name || kind == fact::child_count || kind == fact::accessible_id || kind == fact::parent) {
      if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return;
      GVariant* value = nullptr;
      // "v" hands out a new reference, given back at the end of this branch. The strings read
      // below point into it and have to be taken over before then.
      g_variant_get(reply, "(v)", &value);
      if (kind == fact::name && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        facts.name = g_variant_get_string(value, nullptr);
      } else if (kind == fact::child_count && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        facts.child_count = g_variant_get_int32(value);
      } else if (kind == fact::accessible_id && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        facts.accessible_id = g_variant_get_string(value, nullptr);
      } else if (kind == fact::parent && g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(value, "(&s&o)", &bus, &path);
        facts.parent = AccessibleRef{bus, path};
      }
      g_variant_unref(value);
      return;
    }
    if (kind == fact::role) {
      guint32 role = 0;
      g_variant_get(reply, "(u)", &role);
      facts.role = std::string(role_name(role));
    } else if (kind == fact::labelled_by) {
      GVariantIter* relations = nullptr;
      g_variant_get(reply, "(a(ua(so)))", &relations);
      std::vector<AccessibleRef> labels;
      guint32 type = 0;
      GVariantIter* targets = nullptr;
      // Each turn allocates a new `targets` iterator, and g_variant_iter_next does not free it, so
      // it is freed inside the loop, also for relation types that are not kept.
      while (g_variant_iter_next(relations, "(ua(so))", &type, &targets)) {
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(targets, "(&s&o)", &bus, &path)) {
          if (type == kRelationLabelledBy) labels.push_back(AccessibleRef{bus, path});
        }
        g_variant_iter_free(targets);
      }
      g_variant_iter_free(relations);
      // Stored even when empty: the object answered and has no label, while an unset field means
      // that no answer came.
      facts.labelled_by = std::move(labels);
    } else if (kind == fact::states) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(au)", &iter);
      std::uint64_t bits = 0;
      guint32 word = 0;
      unsigned index = 0;
      while (g_variant_iter_next(iter, "u", &word)) {
        // The states come as 32-bit words, the low word first. The words 0x100 and 0x2 give
        // 0x200000100, so state 8 is bit 8 and state 33 is bit 33. Further words are skipped,
        // because a shift by 64 or more is undefined for a 64-bit value.
        if (index < 2) bits |= static_cast<std::uint64_t>(word) << (32 * index);
        ++index;
      }
      g_variant_iter_free(iter);
      facts.states = bits;
    } else if (kind == fact::interfaces) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(as)", &iter);
      std::vector<std::string> names;
      const gchar* name = nullptr;
      while (g_variant_iter_next(iter, "&s", &name)) {
        std::string_view text(name);
        // Turns "org.a11y.atspi.Text" into "Text", the form that facts() and text() search for. A
        // name without the prefix is kept whole.
        if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
        names.emplace_back(text);
      }
      g_variant_iter_free(iter);
      facts.interfaces = std::move(names);
    } else if (kind == fact::attributes) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(a{ss})", &iter);
      std::map<std::string, std::string> attributes;
      const gchar* key = nullptr;
      const gchar* value = nullptr;
      while (g_variant_iter_next(iter, "{&s&s}", &key, &value)) attributes[key] = value;
      g_variant_iter_free(iter);
      facts.attributes = std::move(attributes);
    } else if (kind == fact::index_in_parent) {
      gint32 index = -1;
      g_variant_get(reply, "(i)", &index);
      facts.index_in_parent = index;
    } else if (kind == fact::extents) {
      gint32 x = 0, y = 0, width = 0, height = 0;
      g_variant_get(reply, "((iiii))", &x, &y, &width, &height);
      facts.extents = AccessibleExtents{x, y, width, height};
    } else if (kind == fact::actions) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(a(sss))", &iter);
      std::vector<AccessibleAction> actions;
      const gchar* name = nullptr;
      const gchar* description = nullptr;
      const gchar* binding = nullptr;
      while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &binding)) {
        // The description is unpacked only because the format covers the whole triple. No entry
        // may be filtered out here, since the position in this list is the index that do_action()
        // sends.
        actions.push_back(AccessibleAction{name, binding});
      }
      g_variant_iter_free(iter);
      facts.actions = std::move(actions);
    } else if (kind == fact::value) {
      // The shape of the reply tells which question of round two it answers: (s) comes from
      // GetText, (v) from the CurrentValue property.
      if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        facts.value = text;
      } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_DOUBLE)) {
          char buffer[G_ASCII_DTOSTR_BUF_SIZE];
          // Writes a point as the decimal mark whatever the locale, so 0.5 becomes "0.5" and not
          // "0,5". A number of another type than double leaves `value` unset.
          facts.value = g_ascii_dtostr(buffer, sizeof buffer, g_variant_get_double(inner));
        }
        g_variant_unref(inner);
      }
    }
  }

  // Lives on the stack of call_many(), which does not return while `pending` is above zero, so the
  // slots' pointers to it stay valid.
  struct Batch {
    std::vector<Result>* results;
    std::size_t pending = 0;
  };
  // Allocated for each request and deleted by on_reply(). The index is needed because replies
  // arrive in any order.
  struct Slot {
    Batch* batch;
    std::size_t index;
    GDBusConnection* connection;
  };

  // Runs inside g_main_context_iteration() on the thread that waits in call_many(), so the results
  // and the counter need no lock.
  static void on_reply(GObject*, GAsyncResult* outcome, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_finish(slot->connection, outcome, &error);
    Result& result = (*slot->batch->results)[slot->index];
    if (value != nullptr) {
      // The finish call returns a reference that belongs to the caller, and the Variant takes it
      // over without adding another.
      result.value.reset(value);
    } else {
      result.error = error_text(error);
      g_error_free(error);
    }
    // Counts failures and timeouts as well; a reply left out of the count would keep call_many()
    // waiting forever.
    --slot->batch->pending;
    delete slot;
  }

  // Sends all the requests without waiting in between, then iterates the context until every one
  // has been answered. The results keep the order of the requests, whatever order the replies come
  // in. Each call has a time limit, so a hanging program ends up as an error and the loop still
  // finishes. An empty batch returns at once.
  std::vector<Result> call_many(std::vector<Request> requests) {
    std::vector<Result> results(requests.size());
    // `results` already has its full size here and must not grow afterwards, since replies are
    // written into it by index while the loop below runs.
    Batch batch{&results, requests.size()};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // The reply is delivered to the thread's default context at the time of this call, the one
      // that loop() has pushed. Floating parameters are consumed by the call, so a request can be
      // sent only once. The no-auto-start flag keeps a question from launching a service that is
      // not running.
      g_dbus_connection_call(connection_, r.bus.c_str(), r.path.c_str(), r.interface.c_str(), r.method.c_str(),
                             r.parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                             &AtspiBus::on_reply, new Slot{&batch, i, connection_});
    }
    while (batch.pending > 0) g_main_context_iteration(context_, TRUE);
    return results;
  }

  // front() needs no check, because one request always gives one result, be it a value or an
  // error.
  Result call_one(Request request) {
    std::vector<Request> requests;
    requests.push_back(std::move(request));
    return std::move(call_many(std::move(requests)).front());
  }

  // Joins two kinds of failure: the call itself failed, or the program answered with false. `ok`
  // starts as TRUE, so a reply that carries no boolean counts as success.
  std::expected<void, std::string> call_bool(Request request) {
    auto result = call_one(std::move(request));
    if (!result.value) return std::unexpected(result.error);
    gboolean ok = TRUE;
    if (g_variant_is_of_type(result.value.get(), G_VARIANT_TYPE("(b)"))) g_variant_get(result.value.get(), "(b)", &ok);
    if (!ok) return std::unexpected(std::string("программа отказала"));
    return {};
  }

  GDBusConnection* connection_;
  GMainContext* context_;
};

// Owns the worker thread and its queue. The thread starts with the first run(), so a process that
// never asks for accessibility opens no connection. Callers on several threads are served one
// after another in the order they queued, so a slow job delays those behind it.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility() = default;
  // Jobs already queued are still carried out before the join returns, because loop() leaves only
  // once the queue is empty. The thread may never have been started, hence the joinable() test.
  ~AtspiAccessibility() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, or the worker could test its condition just before the change, miss
      // the notification and sleep on while the join waits.
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until the job is done, so a job must not call run() itself: it would wait for the very
  // thread it occupies. The error is either the reason why no bus could be reached or the text of
  // an exception the job threw.
  std::expected<void, std::string> run(const std::function<void(AccessibilityBus&)>& job) override {
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      // Started under the mutex, so two first callers at the same time cannot both start a worker.
      if (!thread_.joinable()) thread_ = tools::spawn_named_thread("nivora-atspi", [this] { loop(); });
      // `job` is captured by reference, which holds because run() does not return before the
      // answer is set. The promise sits behind a shared_ptr because std::function needs something
      // copyable, and a promise is not.
      jobs_.push_back([&job, promise](AccessibilityBus* bus, const std::string& problem) {
        if (bus == nullptr) {
          promise->set_value(std::unexpected(problem));
          return;
        }
        try {
          job(*bus);
          promise->set_value({});
        } catch (const std::exception& e) {
          // The exception is passed to the waiting caller as text; escaping from the job, it would
          // end the worker thread and the process with it.
          promise->set_value(std::unexpected(std::string(e.what())));
        }
      });
    }
    wake_.notify_one();
    return answer.get();
  }

 private:
  using Job = std::function<void(AccessibilityBus*, const std::string&)>;

  // Keeps the connection from one job to the next and opens it only when there is none. When
  // opening fails, only the current job fails, and the next one tries again.
  void loop() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers replies to the context that is the thread's default when a call is made, so
    // this comes before any connection is opened or used.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = nullptr;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Stopping alone is not enough to leave: each job still queued has a caller blocked on its
        // answer.
        if (stopping_ && jobs_.empty()) break;
        // Taken out under the lock but run after it is released, so other threads can go on
        // queueing while a slow job is at work.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::string problem;
      // The bus may have gone away since the last job. A closed connection is dropped here, so
      // that a new one is opened below for this job.
      if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
        g_object_unref(connection);
        connection = nullptr;
      }
      // Said again before every job: whoever turned the status off meanwhile, the tools still read trees.
      if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); session != nullptr) {
        announce_assistive_technology(session);
        g_object_unref(session);
      }
      if (connection == nullptr) connection = open_bus(problem);
      if (connection == nullptr) {
        // The job is called even without a bus, because that call is what fulfils the promise its
        // caller waits on.
        job(nullptr, problem);
        continue;
      }
      AtspiBus bus(connection, context);
      job(&bus, problem);
      // Handles whatever is already waiting in the context without blocking, so events do not pile
      // up there between jobs.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    // The connection is released while its context is still in place, and the context is popped on
    // the thread that pushed it before its last reference goes.
    if (connection != nullptr) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Programs that publish their tree only while assistive technology is said to run (Chromium,
  // Electron, Qt built that way) look at the session's accessibility status and follow its changes:
  // it is switched on when the UI tools are used.
  static void announce_assistive_technology(GDBusConnection* session) {
    // A failure in here is dropped and the job goes on: with a bus address given in the
    // environment, the trees may be readable without this service. If the bus itself cannot be
    // reached, open_bus() reports it.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    // The status is written only when it does not read as true, so a job normally costs one call
    // here and not two.
    if (enabled) return;
    reply =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                    g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  // The accessibility bus: its address from the environment, else from the session bus's launcher.
  static GDBusConnection* open_bus(std::string& problem) {
    std::string address;
    // A variable that is set but empty counts as not set, so the session bus is asked instead.
    // With an address given, the session bus plays no part in finding the accessibility bus.
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') address = given;
    GError* error = nullptr;
    if (address.empty()) {
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (session == nullptr) {
        problem = "нет сеансовой шины D-Bus: " + error_text(error);
        g_error_free(error);
        return nullptr;
      }
      GVariant* reply =
          g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      // Gives back only this function's reference; the session connection is shared within the
      // process. The reply is a separate object and stays usable.
      g_object_unref(session);
      if (reply == nullptr) {
        problem = "шина доступности не запущена: " + error_text(error);
        g_error_free(error);
        return nullptr;
      }
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      address = text != nullptr ? text : "";
      g_variant_unref(reply);
    }
    // Opens a connection that belongs to the caller alone. The message-bus flag makes GDBus
    // register with the daemon and get a unique name, without which the daemon would not route its
    // calls.
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr) {
      problem = "нет подключения к шине доступности: " + error_text(error);
      g_error_free(error);
      return nullptr;
    }
    // Losing the accessibility bus must not end the process. loop() looks for a closed connection
    // before each job and replaces it.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }

  // Guards the queue, the stop flag and the start of the thread. It is not held while a job runs
  // or while the destructor joins.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Neither the thread nor a connection is started here, so a desktop without an accessibility bus
// shows up only as an error from run().
std::shared_ptr<Accessibility> create_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace nivora::platform
