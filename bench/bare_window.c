/* The start-up benchmark's peer: the least a GTK 3 + WebKitGTK program needs
 * to show a page in a 1200 x 800 window. Trusts the test certificate for
 * 127.0.0.1 the way the end-to-end build of the shell does.
 * usage: bare_window URL CERT.pem [sandbox]
 * With "sandbox", web content runs in bubblewrap's sandbox, as in the shell. */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  gtk_init(NULL, NULL);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc == 4 && strcmp(argv[3], "sandbox") == 0)
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], NULL);
  if (certificate)
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
