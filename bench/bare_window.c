/* The start-up benchmark's peer: the least a GTK 3 + WebKitGTK program needs
 * to show a page in a 1200 x 800 window. Trusts the test certificate for
 * 127.0.0.1 the way the end-to-end build of the shell does.
 * usage: bare_window URL CERT.pem [sandbox]
 * With "sandbox", web content runs in bubblewrap's sandbox, as in the shell.
 * A response the view cannot show is downloaded, and downloads are saved in
 * the XDG download folder under the name the server suggests: the least an
 * embedder writes for them (the download benchmark's peer).
 * With TARVIX_STARTUP_STAMPS set, it stamps its phases as the shell does. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static int stamps = -1;

static void stamp(const char* name) {
  if (stamps < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  int length = snprintf(line, sizeof line, "%s %lld\n", name,
                        (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (length > 0 && (size_t)length < sizeof line && write(stamps, line, (size_t)length) < 0) {
  }
}

static void on_web_process(void) { stamp("web_process"); }

static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  char* path = folder ? g_build_filename(folder, suggested, NULL)
                      : g_build_filename(g_get_home_dir(), "Downloads", suggested, NULL);
  char* uri = g_filename_to_uri(path, NULL, NULL);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  g_free(path);
  return TRUE;
}

static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type) {
  (void)view;
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

static void on_download(WebKitWebContext* context, WebKitDownload* download) {
  (void)context;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), NULL);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event) {
  (void)view;
  if (event == WEBKIT_LOAD_COMMITTED) stamp("load_committed");
  if (event == WEBKIT_LOAD_FINISHED) stamp("load_finished");
}

int main(int argc, char** argv) {
  const char* stamps_path = getenv("TARVIX_STARTUP_STAMPS");
  if (stamps_path && *stamps_path)
    stamps = open(stamps_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  stamp("main");
  if (argc != 3 && argc != 4) return 2;
  gtk_init(NULL, NULL);
  stamp("display");
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc == 4 && strcmp(argv[3], "sandbox") == 0)
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (stamps >= 0)
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_web_process), NULL);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), NULL);
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], NULL);
  if (certificate)
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  stamp("window_created");
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  if (stamps >= 0) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  stamp("load_started");
  gtk_widget_show_all(window);
  stamp("window_shown");
  gtk_main();
  return 0;
}
