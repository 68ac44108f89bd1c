/* The reference of the start-up benchmark: a bare GTK window with a
 * WebKitGTK view of the app's size showing an empty page, nothing else.
 * Prints "loaded <wall clock in microseconds>" once the page has finished
 * loading, then idles until it is terminated.
 *
 * With --automation it lets WebKitWebDriver drive its view, the way the app
 * does with the same flag, so that the benchmark can start both through the
 * same session request and time both to a mark in their page: the app's
 * "boot-reply", this page's "loaded" (set at the end of its load event).
 *
 * It draws as the app's window does: no composited rendering until a video
 * asks for it (none here), and painting by the processor on a machine with
 * no render node. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* The WebDriver "browserName" this window answers to in automation mode. */
#define BARE_BROWSER_NAME "bare-webview"

static const char* const kEmptyPage =
    "<!doctype html><title>empty</title>"
    "<script>addEventListener('load', function () {"
    " setTimeout(function () { performance.mark('loaded'); }); });</script>";

static gboolean view_taken = FALSE;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %" G_GINT64_FORMAT "\n", g_get_real_time());
  fflush(stdout);
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer view) {
  (void)session;
  if (view_taken) return NULL;
  view_taken = TRUE;
  return WEBKIT_WEB_VIEW(view);
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer view) {
  (void)context;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, BARE_BROWSER_NAME);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

/* The app's choice of painter: the processor when no GPU render node is
 * there, unless the user chose. Set before GTK starts any thread. */
static void paint_as_the_app_does(void) {
  gboolean render_node = FALSE;
  GDir* dri = g_dir_open("/dev/dri", 0, NULL);
  if (dri) {
    const char* name;
    while ((name = g_dir_read_name(dri)))
      if (g_str_has_prefix(name, "renderD")) render_node = TRUE;
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  paint_as_the_app_does();
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  WebKitWebContext* context = webkit_web_context_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, NULL));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kEmptyPage, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
