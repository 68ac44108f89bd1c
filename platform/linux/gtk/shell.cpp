// The shell on GTK 3 and WebKitGTK 4.1: one window holding one web view that
// shows the embedded page from app://localhost/, a script message handler
// with reply as the command bridge, and events evaluated in the page.
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/fonts.hpp"
#include "platform/page_assets.hpp"

namespace shell {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kOriginSlash = "app://localhost/";
// Events kept per name while the page does not listen to it yet.
constexpr size_t kMaxQueuedEvents = 256;
// A page lost this often within this time is not started again.
constexpr size_t kPageLossLimit = 3;
constexpr gint64 kPageLossWindowUs = 60 * G_USEC_PER_SEC;

struct Shell {
  Config config;
  Handlers handlers;
  std::thread::id main_thread;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> window_open{false};
  std::atomic<int> exit_code{0};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  // Main thread only.
  std::set<std::string> listened;
  std::map<std::string, std::deque<std::string>> queued;
  // Whether the automation session that runs now was given the view: each
  // session gets it once (a driver connecting again after the page was lost
  // starts a new session on the same view).
  bool automation_view_taken = false;
  // Counts page loads: a late answer for an earlier page is dropped.
  unsigned document = 0;
  // When the page's web process ended lately (monotonic microseconds).
  std::deque<gint64> page_losses;
  // The start-up work runs on its own thread while the page loads; until it
  // has answered, the page's calls wait (held_calls). Main thread only.
  bool started = false;
  // The web view's tiles are painted by the processor (see
  // paint_on_processor_without_gpu); set before the window is built.
  bool tiles_on_processor = false;
};

Shell& the_shell() {
  static Shell s;
  return s;
}

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool on_main_thread() { return std::this_thread::get_id() == the_shell().main_thread; }

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---------------------------------------------------------------- replies
//
// No script context or value is kept past the message handler's return:
// WebKit lets go of its shared script context after some seconds without
// messages, and a value built later in a kept one builds on a dead VM. An
// answer given while the handler runs goes back as the message's reply; the
// handler answers every other call "pending", and its answer travels later
// as a JSON literal to the page's one settling function, with the call's id.

// One page call. Answers exactly once; when dropped unanswered it answers a
// failure so the page's promise never hangs.
struct Pending {
  const int64_t id;
  const unsigned document;  // the page load the call came from
  std::atomic<bool> answered{false};
  // Main thread only; set while the message handler runs.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  Pending(int64_t call_id, unsigned doc) : id(call_id), document(doc) {}
  ~Pending() {
    if (!answered.exchange(true)) deliver(error_text("No reply from the backend."));
  }

  void answer(Reply r) {
    if (answered.exchange(true)) return;
    deliver(std::move(r));
  }

 private:
  void deliver(Reply r);
};

void settle_late(int64_t id, unsigned document, Reply r);

void Pending::deliver(Reply r) {
  if (on_main_thread() && reply) {
    std::string envelope = r.ok ? "{\"ok\":true,\"value\":" + r.json + "}" : "{\"ok\":false,\"error\":" + r.json + "}";
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    reply = nullptr;
    context = nullptr;
    return;
  }
  settle_late(id, document, std::move(r));
}

// ---------------------------------------------------------------- events

void evaluate_event(const std::string& event, const std::string& payload_json) {
  Shell& s = the_shell();
  if (!s.view) return;
  std::string script = "window.__shellEmit(" + json_string(event) + "," + payload_json + ")";
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void settle_late(int64_t id, unsigned document, Reply r) {
  // Only well-formed JSON goes into the page's script.
  if (!nlohmann::json::accept(r.json)) r = error_text("The backend sent a malformed answer.");
  std::string script = "window.__shellSettle({\"id\":" + std::to_string(id) +
                       (r.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + r.json + "})";
  run_on_main([document, script = std::move(script)] {
    Shell& s = the_shell();
    if (!s.view || document != s.document) return;
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void start_listening(const std::string& event) {
  Shell& s = the_shell();
  s.listened.insert(event);
  auto it = s.queued.find(event);
  if (it == s.queued.end()) return;
  std::deque<std::string> waiting = std::move(it->second);
  s.queued.erase(it);
  for (auto& payload : waiting) evaluate_event(event, payload);
}

// ---------------------------------------------------------------- the bridge

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

bool from_app_page() {
  Shell& s = the_shell();
  const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  return uri && g_str_has_prefix(uri, kOriginSlash);
}

// The page numbers its calls from 1 up; anything else is no call of ours.
std::optional<int64_t> call_id(JSCValue* message) {
  JSCValue* v = jsc_value_object_get_property(message, "id");
  std::optional<int64_t> id;
  if (v && jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (d >= 1 && d <= 9007199254740991.0 && d == std::floor(d)) id = int64_t(d);
  }
  if (v) g_object_unref(v);
  return id;
}

// A page call that came before the start-up work had answered.
struct HeldCall {
  std::string name;
  std::string args;
  std::shared_ptr<Pending> pending;
};

// Main thread only.
std::vector<HeldCall>& held_calls() {
  static std::vector<HeldCall> held;
  return held;
}

void invoke_command(const std::string& name, const std::string& args, const std::shared_ptr<Pending>& pending) {
  Shell& s = the_shell();
  if (!s.handlers.on_invoke) return pending->answer(error_text("Command " + name + " not found"));
  s.handlers.on_invoke(name, args, [pending](Reply r) { pending->answer(std::move(r)); });
}

// The start-up work has answered (on the main thread): the calls that waited
// go to the program in the order they came, or, when the start failed, the
// process ends as a failed start does.
void finish_start(const std::string& error) {
  Shell& s = the_shell();
  std::vector<HeldCall> held = std::move(held_calls());
  held_calls().clear();
  if (!error.empty()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
    std::fflush(stderr);
    s.exit_code = 101;
    gtk_main_quit();
    return;
  }
  s.started = true;
  for (HeldCall& call : held) invoke_command(call.name, call.args, call.pending);
}

void composite_for_video();

void dispatch(JSCValue* message, const std::shared_ptr<Pending>& pending) {
  Shell& s = the_shell();
  const std::string kind = string_property(message, "kind");
  if (kind == "listen") {
    start_listening(string_property(message, "event"));
    return pending->answer(ok_json("null"));
  }
  if (kind == "video") {
    composite_for_video();
    return pending->answer(ok_json("null"));
  }
  if (kind != "invoke") return pending->answer(error_text("Unknown message kind."));
  const std::string name = string_property(message, "name");
  std::string args = "{}";
  JSCValue* args_value = jsc_value_object_get_property(message, "args");
  if (args_value) {
    char* json = jsc_value_to_json(args_value, 0);
    args = json ? json : "null";
    g_free(json);
    g_object_unref(args_value);
  }
  if (!s.started) {
    held_calls().push_back(HeldCall{name, std::move(args), pending});
    return;
  }
  invoke_command(name, args, pending);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  Shell& s = the_shell();
  std::optional<int64_t> id;
  if (from_app_page() && jsc_value_is_object(message)) id = call_id(message);
  if (!id) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  auto pending = std::make_shared<Pending>(*id, s.document);
  pending->reply = reply;
  pending->context = jsc_value_get_context(message);
  dispatch(message, pending);
  // Not answered yet: the answer comes later through __shellSettle.
  if (pending->reply) {
    JSCValue* later = jsc_value_new_string(pending->context, "{\"pending\":true}");
    webkit_script_message_reply_return_value(reply, later);
    g_object_unref(later);
    pending->reply = nullptr;
    pending->context = nullptr;
  }
  return TRUE;
}

// ---------------------------------------------------------------- app://

// Answers a request with the stream's bytes, readable only by the page's own
// origin and never cached.
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse_request(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The page's caption font names are web fonts whose files are these paths:
// "/caption-fonts/<name>" is the face the shipped fontconfig mapping gives
// an offered name. The web view's own fontconfig stays the user's.
constexpr std::string_view kCaptionFontPath = "/caption-fonts/";

void serve_caption_font(WebKitURISchemeRequest* request, std::string_view escaped_name) {
  char* name = g_uri_unescape_string(std::string(escaped_name).c_str(), "/");
  if (!name) return refuse_request(request, "Not found.");
  const std::optional<fonts::Face> face = fonts::offered_face(folders::resource_dir(), name);
  g_free(name);
  if (!face) return refuse_request(request, "Not found.");
  GMappedFile* mapped = g_mapped_file_new(face->file.c_str(), FALSE, nullptr);
  if (!mapped) return refuse_request(request, "The caption font file cannot be read.");
  GBytes* bytes = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);
  const gint64 size = gint64(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  const std::string type = g_str_has_suffix(face->file.c_str(), ".otf")   ? "font/otf"
                           : g_str_has_suffix(face->file.c_str(), ".ttf") ? "font/ttf"
                                                                          : "application/octet-stream";
  finish_with_stream(request, stream, size, type);
  g_object_unref(stream);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto refuse = [request](const char* why) { refuse_request(request, why); };
  if (!uri || !g_str_has_prefix(uri, kOriginSlash)) return refuse("Unknown origin.");
  if (path.starts_with(kCaptionFontPath)) return serve_caption_font(request, std::string_view(path).substr(kCaptionFontPath.size()));
  if (path.empty() || path == "/") path = "/index.html";
  const page_assets::Asset* asset = page_assets::find(path);
  if (!asset) return refuse("Not found.");
  auto bytes = page_assets::decompress(*asset);
  if (!bytes) return refuse("Damaged page file.");

  auto* owned = new std::string(std::move(*bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(owned->data(), gssize(owned->size()), nullptr);
  // The stream borrows the bytes; it owns the string that holds them.
  g_object_set_data_full(G_OBJECT(stream), "bytes", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
  finish_with_stream(request, stream, gint64(owned->size()), std::string(asset->content_type));
  g_object_unref(stream);
}

// ---------------------------------------------------------------- navigation

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The page stays on its own origin: links, scripts setting location, new
  // windows and files dropped on the view are all refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kOriginSlash)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new document starts without listeners, and answers to the calls of
  // the one before are not for it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Shell& s = the_shell();
  s.listened.clear();
  ++s.document;
}

// ---------------------------------------------------------------- a lost page

// The folder where the shell notes each loss of the page's web process.
std::string log_folder() {
  char* dir = g_build_filename(g_get_user_state_dir(), the_shell().config.identifier.c_str(), "logs", nullptr);
  std::string out = dir;
  g_free(dir);
  return out;
}

void note_page_loss(const char* why, size_t recent) {
  const std::string folder = log_folder();
  GDateTime* now = g_date_time_new_now_utc();
  char* stamp = g_date_time_format_iso8601(now);
  g_date_time_unref(now);
  char* line = g_strdup_printf("%s the page's web process %s (%zu in the last minute)\n", stamp, why, recent);
  std::fprintf(stderr, "%s", line);
  if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) {
    char* file = g_build_filename(folder.c_str(), "web-process.log", nullptr);
    if (FILE* f = std::fopen(file, "a")) {
      std::fputs(line, f);
      std::fclose(f);
    }
    g_free(file);
  }
  g_free(line);
  g_free(stamp);
}

void show_stopped_page(WebKitWebView* view) {
  char* folder = g_markup_escape_text(log_folder().c_str(), -1);
  char* name = g_markup_escape_text(the_shell().config.product_name.c_str(), -1);
  char* html = g_strdup_printf(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
      "<body style=\"font: 15px sans-serif; margin: 48px; max-width: 640px\">"
      "<h1 style=\"font-size: 20px\">The window stopped working</h1>"
      "<p>Its page ended three times within a minute, so it is not started again. "
      "Close %s and open it again.</p>"
      "<p>What happened is written in the log folder:<br><code>%s</code></p></body></html>",
      name, name, folder);
  webkit_web_view_load_alternate_html(view, html, "app://localhost/stopped", nullptr);
  g_free(html);
  g_free(name);
  g_free(folder);
}

// The web process that shows the page ended (a crash, too little memory):
// the page is loaded again and boots from the backend's state, with a note
// that it was restored. A page lost again and again gets a plain page that
// names the log folder instead of an endless round of reloads.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  Shell& s = the_shell();
  const gint64 now = g_get_monotonic_time();
  s.page_losses.push_back(now);
  while (!s.page_losses.empty() && now - s.page_losses.front() > kPageLossWindowUs) s.page_losses.pop_front();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                          : "was ended";
  note_page_loss(why, s.page_losses.size());
  if (s.page_losses.size() >= kPageLossLimit) return show_stopped_page(view);
  const std::string page = std::string(kOriginSlash) + s.config.window.page + "?restored=1";
  webkit_web_view_load_uri(view, page.c_str());
}

// ---------------------------------------------------------------- the page's boxes
//
// alert() and confirm() of the page show as the desktop's own message
// dialogs under the app's name, not as WebKit's box titled with the page's
// address. A message's first paragraph is the dialog's main text and what
// follows its first blank line the detail under it. Cancel is a
// confirmation's default, so Enter never says yes to something that cannot
// be undone (the page asks before deleting for good).

// In automation mode each box carries what it shows as a property of its X
// window, so window tests can check the words and the default button of the
// box they answer with real keys.
constexpr const char* kTestDialogProperty = "_QUILLMOOR_TEST_DIALOG";

void describe_for_tests(GtkWidget* box, const std::string& primary, const std::string& secondary,
                        const std::vector<std::string>& buttons, const std::string& default_button) {
  if (!the_shell().config.automation) return;
  gtk_widget_realize(box);
  GdkWindow* window = gtk_widget_get_window(box);
  if (!window) return;
  const std::string text = nlohmann::json{{"title", gtk_window_get_title(GTK_WINDOW(box))},
                                          {"text", primary},
                                          {"detail", secondary},
                                          {"buttons", buttons},
                                          {"default", default_button}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  gdk_property_change(window, gdk_atom_intern_static_string(kTestDialogProperty),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(text.data()), gint(text.size()));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  Shell& s = the_shell();
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // prompt() and the leave-page question are never used by the page:
  // WebKit's own boxes stay for them.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const std::string message = webkit_script_dialog_get_message(dialog);
  const size_t gap = message.find("\n\n");
  const std::string primary = message.substr(0, gap);
  const std::string secondary = gap == std::string::npos ? "" : message.substr(gap + 2);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;

  GtkWidget* box = gtk_message_dialog_new(s.window ? GTK_WINDOW(s.window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          primary.c_str());
  if (!secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(box), s.config.window.title.c_str());
  std::vector<std::string> buttons;
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
    buttons.push_back("Cancel");
  }
  gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  buttons.push_back("OK");
  const gint default_response = confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK;
  gtk_dialog_set_default_response(GTK_DIALOG(box), default_response);
  // The page waits for the answer: clicks on it meanwhile would only queue.
  gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  describe_for_tests(box, primary, secondary, buttons, confirm ? "Cancel" : "OK");

  webkit_script_dialog_ref(dialog);
  g_signal_connect_data(
      box, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* answered = static_cast<WebKitScriptDialog*>(data);
        if (webkit_script_dialog_get_dialog_type(answered) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
          webkit_script_dialog_confirm_set_confirmed(answered, response == GTK_RESPONSE_OK);
        webkit_script_dialog_close(answered);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      dialog, [](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
      GConnectFlags(0));
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), default_response));
  return TRUE;
}

// ---------------------------------------------------------------- window

GList* square_icons(unsigned rgb) {
  GList* list = nullptr;
  for (int size : {32, 16, 24, 48, 64, 256}) {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (!icon) continue;
    gdk_pixbuf_fill(icon, (guint32(rgb) << 8) | 0xFFu);
    list = g_list_append(list, icon);
  }
  return list;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  Shell& s = the_shell();
  if (s.handlers.on_close_request && s.handlers.on_close_request(s.config.window.label)) return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
  Shell& s = the_shell();
  s.window_open = false;
  s.window = nullptr;
  s.view = nullptr;
  gtk_main_quit();
}

// A script closing the page (an automation session ending does) asks like
// the window's own close button.
void on_view_close(WebKitWebView*, gpointer) {
  Shell& s = the_shell();
  if (!s.window) return;
  if (s.handlers.on_close_request && s.handlers.on_close_request(s.config.window.label)) return;
  gtk_widget_destroy(s.window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  Shell& s = the_shell();
  if (s.automation_view_taken || !s.view) return nullptr;
  s.automation_view_taken = true;
  return s.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  the_shell().automation_view_taken = false;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillmoor-app");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Keeps the smallest size even where no window manager enforces the hints.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  Shell& s = the_shell();
  const int min_w = s.config.window.min_width, min_h = s.config.window.min_height;
  if (event->width < min_w || event->height < min_h)
    gtk_window_resize(GTK_WINDOW(widget), std::max(event->width, min_w), std::max(event->height, min_h));
  return FALSE;
}

// The window draws without composited rendering until the page is about to
// show its first video, and with it from then on. Without it the window is
// far lighter and the frame editor's live output smoother:
// bench/compositing_bench.py (real window, Xvfb, no graphics card) saw PSS
// of all processes at the idle main screen 230 MiB off against 329 MiB on,
// with the frame editor open 287 against 437 MiB, its live output at 22.5
// frames/s off against 4.8 on. But without it this WebKitGTK
// (2.50) hands every video frame to the web process's main thread and makes
// GStreamer's thread wait until it has been drawn: a pause() in that moment
// waits on GStreamer's thread in turn, and the video and the page freeze for
// good (the look-and-feel window suite, which pauses a video at its first
// frame, froze in 4 of 24 runs under a busy machine). So the page asks for
// compositing (the bridge's "video" message) before it gives any video a
// source; the setting reaches the web process ahead of the message's answer.
// It stays on: a later video must find it on, and every switch rebuilds all
// of the page's layers.
//
// The compositing benchmark also measures each policy held throughout
// ("never", "always" in $QUILLMOOR_TEST_COMPOSITING, under automation only).
std::optional<WebKitHardwareAccelerationPolicy> held_compositing_policy() {
  const char* chosen = the_shell().config.automation ? std::getenv("QUILLMOOR_TEST_COMPOSITING") : nullptr;
  if (!chosen) return std::nullopt;
  if (std::string_view(chosen) == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (std::string_view(chosen) == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  return std::nullopt;
}

// Turns composited rendering on for the rest of the window's life (see
// above); main thread.
void composite_for_video() {
  Shell& s = the_shell();
  if (!s.view || held_compositing_policy()) return;
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

void build_window() {
  Shell& s = the_shell();
  const WindowConfig& wc = s.config.window;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", wc.dark ? TRUE : FALSE, nullptr);

  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (s.config.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge(page_assets::bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(
      settings, held_compositing_policy().value_or(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER));
  // Tiles painted by the processor take canvases painted by it (see
  // paint_on_processor_without_gpu).
  webkit_settings_set_enable_2d_canvas_acceleration(settings, !s.tiles_on_processor);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        s.config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  GList* icons = square_icons(wc.icon_rgb);
  gtk_window_set_icon_list(win, icons);
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // Files dropped on the window are not the page's business.
  gtk_drag_dest_unset(GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), nullptr);
  gtk_widget_show_all(s.window);
  gtk_window_present(win);
  s.window_open = true;
}

}  // namespace

// ---------------------------------------------------------------- public

Reply ok_json(std::string value_json) { return Reply{true, std::move(value_json)}; }
Reply error_json(std::string error_json) { return Reply{false, std::move(error_json)}; }
Reply error_text(const std::string& text) { return Reply{false, json_string(text)}; }

bool automation() { return the_shell().config.automation; }

void run_on_main(std::function<void()> fn) {
  if (!fn) return;
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

void exit(int code) {
  Shell& s = the_shell();
  if (!s.loop_running) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  run_on_main([code] {
    Shell& sh = the_shell();
    sh.exit_code = code;
    if (sh.loop_running) gtk_main_quit();
  });
}

void emit(const std::string& event, const std::string& payload_json) {
  // Only well-formed JSON goes into the page's script.
  if (!nlohmann::json::accept(payload_json)) return;
  run_on_main([event, payload_json] {
    Shell& s = the_shell();
    if (s.listened.count(event)) {
      evaluate_event(event, payload_json);
      return;
    }
    auto& queue = s.queued[event];
    if (queue.size() >= kMaxQueuedEvents) queue.pop_front();
    queue.push_back(payload_json);
  });
}

std::optional<Window> get_window(const std::string& label) {
  Shell& s = the_shell();
  if (!s.window_open || label != s.config.window.label) return std::nullopt;
  return Window{label};
}

namespace {
void with_window(const Window& window, void (*act)(GtkWindow*)) {
  std::string label = window.label;
  run_on_main([label, act] {
    Shell& s = the_shell();
    if (s.window && label == s.config.window.label) act(GTK_WINDOW(s.window));
  });
}
}  // namespace

void unminimize(const Window& window) { with_window(window, [](GtkWindow* w) { gtk_window_deiconify(w); }); }
void show(const Window& window) { with_window(window, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }); }
void set_focus(const Window& window) { with_window(window, [](GtkWindow* w) { gtk_window_present(w); }); }

void ask(const MessageDialog& dialog, std::function<void(bool)> on_answer) {
  run_on_main([dialog, on_answer = std::move(on_answer)] {
    Shell& s = the_shell();
    GtkWidget* box = gtk_message_dialog_new(s.window ? GTK_WINDOW(s.window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    // Not modal: a modal window's grab makes GTK drop the main window's
    // close requests, and each one must reach the program (it may ask again).
    gtk_window_set_modal(GTK_WINDOW(box), FALSE);
    auto* answer = new std::function<void(bool)>(on_answer);
    g_signal_connect_data(
        box, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(bool)>*>(data);
          bool confirmed = response == GTK_RESPONSE_ACCEPT;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (*fn) (*fn)(confirmed);
        }),
        answer, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(box);
  });
}

namespace {

using PathAnswer = std::function<void(std::optional<std::filesystem::path>)>;

// "mp4" -> "*.[mM][pP]4": GTK's patterns match letter case exactly.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += char(g_ascii_tolower(c));
      out += char(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// End-to-end tests answer pickers from the environment, never with a dialog.
bool answer_for_tests(const PathAnswer& on_answer) {
  if (!the_shell().config.automation) return false;
  const char* pick = std::getenv("QUILLMOOR_TEST_PICK");
  std::optional<std::filesystem::path> answer;
  if (pick && *pick) answer = std::filesystem::path(pick);
  PathAnswer fn = on_answer;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>([fn, answer] { fn(answer); }),
                  free_posted);
  return true;
}

void run_chooser(GtkFileChooserNative* chooser, PathAnswer on_answer) {
  auto* answer = new PathAnswer(std::move(on_answer));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<PathAnswer*>(data);
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          if (name) chosen = std::filesystem::path(name);
          g_free(name);
        }
        if (*fn) (*fn)(chosen);
        g_object_unref(d);
      }),
      answer, [](gpointer data, GClosure*) { delete static_cast<PathAnswer*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void pick_file(const std::string& title, const FileFilter& filter, PathAnswer on_answer) {
  run_on_main([title, filter, on_answer = std::move(on_answer)] {
    if (answer_for_tests(on_answer)) return;
    Shell& s = the_shell();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), s.window ? GTK_WINDOW(s.window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
    run_chooser(chooser, on_answer);
  });
}

void pick_folder(const std::string& title, PathAnswer on_answer) {
  run_on_main([title, on_answer = std::move(on_answer)] {
    if (answer_for_tests(on_answer)) return;
    Shell& s = the_shell();
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), s.window ? GTK_WINDOW(s.window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    run_chooser(chooser, on_answer);
  });
}

std::string open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return "";
  // GIO's words for "no default application" name its own registry.
  std::string text = "it cannot be opened";
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
    text = "no program on this computer is set to open it";
  else if (error)
    text = error->message;
  if (error) g_error_free(error);
  return text;
}

std::string open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string result = open_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return result;
}

namespace {

// With no graphics card to draw on (no render node under /dev/dri), WebKit's
// GL is Mesa's software rasteriser, which compiles a shader program for every
// kind of drawing the page uses (blurs, shadows, gradients, text) and keeps
// it: about 70 MiB of a composited web process for the same pixels. There
// the web view's tiles are painted by the processor instead once the window
// composites (from the first video on, see composite_for_video). A machine
// with a card keeps WebKit's own choice, and a value the user set wins. Set
// before GTK starts any thread: the environment is not safe to change while
// another thread reads it. Answers whether the tiles are painted so.
//
// Where they are, the page's canvases are drawn by the processor too
// (build_window). WebKitGTK 2.50 keeps a 2-D canvas on the GPU even then, in
// a GL context of the web process's main thread, while the tiles are painted
// from recordings on painting threads of their own; a canvas picture in
// those recordings is read and let go on a painting thread through the main
// thread's context, whose resource cache is not made for two threads. Its
// bookkeeping then breaks and WebKit stops the web process on its own check
// (the kernel logs a trap, invalid opcode, in libwebkit2gtk-4.1 at +0x381a980
// or +0x381b1ae, the cache's lookup and release): the soak of the look and
// the frame editor lost its page in 3 of 4 runs so. A canvas painted by the
// processor hands the painting threads plain pixels; without a graphics
// card software GL drew it on the processor all the same. The tiles stay on
// the processor: through software GL they cost the 70 MiB above.
bool paint_on_processor_without_gpu() {
  bool render_node = false;
  if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dri)) {
      if (g_str_has_prefix(name, "renderD")) render_node = true;
    }
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  const char* chosen = g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  return chosen && *chosen && std::string_view(chosen) != "0";
}

// Without a session bus (a plain X server) GIO would autolaunch one for the
// first thing that asks: GTK's drag-and-drop portal when the web view is
// built, WebKit's accessibility lookup when the page loads. The launch blocks
// the window's thread (for good when dbus-launch hangs on a busy machine) and
// its daemons outlive the app. The app uses no bus service: an address GIO
// cannot use makes every such lookup fail at once instead. A session that
// has a bus, by variable or at its usual socket, keeps it.
void no_session_bus_autolaunch() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) {
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    const bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    if (present) return;
  }
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
}

}  // namespace

int run(const Config& config, Handlers handlers) {
  const bool tiles_on_processor = paint_on_processor_without_gpu();
  no_session_bus_autolaunch();
  Shell& s = the_shell();
  s.tiles_on_processor = tiles_on_processor;
  s.config = config;
  s.handlers = std::move(handlers);
  s.main_thread = std::this_thread::get_id();
  // The web view sandboxes its web processes and needs no portal here.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to start %s: cannot open the display\n", config.product_name.c_str());
    return 101;
  }
  // GTK's start took the whole locale from the environment. The program
  // writes and reads numbers for ffmpeg, filter graphs and files, which all
  // want a decimal point; texts, dates and sorting keep the user's locale.
  // Switched before the window and the start-up thread exist.
  std::setlocale(LC_NUMERIC, "C");
  build_window();

  // The start-up work (finding the folders, reading the settings and the
  // stores) runs on a thread of its own while the web process loads the
  // page, in place of before it: the page's first calls wait for it
  // (held_calls) and so never meet a half-built program.
  std::thread starter;
  if (s.handlers.on_start) {
    try {
      starter = std::thread([] {
        std::string error = the_shell().handlers.on_start();
        run_on_main([error = std::move(error)] { finish_start(error); });
      });
    } catch (const std::exception&) {
      std::fputs("Failed to setup app: cannot start the start-up thread\n", stderr);
      std::fflush(stderr);
      return 101;
    }
  } else {
    s.started = true;
  }
  const std::string page = std::string(kOriginSlash) + config.window.page;
  webkit_web_view_load_uri(s.view, page.c_str());

  s.loop_running = true;
  gtk_main();
  s.loop_running = false;
  // A window closed before the start-up work ended waits for it here.
  if (starter.joinable()) starter.join();
  if (s.exit_code == 101 && !s.started) return 101;
  if (s.handlers.on_exit) s.handlers.on_exit();
  return s.exit_code;
}

}  // namespace shell
